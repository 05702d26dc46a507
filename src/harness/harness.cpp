// quillmar-harness: the real core and its managed state behind a loopback
// HTTP server in place of the window, for browser and command-level tests.
//
//   quillmar-harness [--port N]
//
// First line on standard output: "QUILLMAR_HARNESS http://127.0.0.1:<port> <token>".
#include <glib-unix.h>
#include <libsoup/soup.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "main/answer_text.h"
#include "main/app.h"
#include "main/application_shell.h"
#include "main/page_call.h"
#include "main/shell_operations.h"
#include "page_assets/page_assets.h"
#include "platform/process.h"
#include "support/files.h"
#include "support/process_init.h"
#include "support/random.h"
#include "support/url.h"

namespace quillmar {
namespace {

using nlohmann::json;

// The main window without a window system: one 1920 x 1080 monitor, and a
// frame that the control endpoint moves and resizes.
class HarnessWindow : public Window {
 public:
  // The minimized and fullscreen answers are fixed, so the shell sees an ordinary window whose
  // frame can be moved and sized freely.
  std::optional<bool> is_minimized() override { return false; }
  std::optional<bool> is_fullscreen() override { return false; }
  std::optional<bool> is_visible() override { return visible; }
  std::optional<ScreenRect> outer_frame() override { return frame; }
  std::vector<ScreenRect> monitors() override { return {ScreenRect{0, 0, 1920, 1080}}; }
  // Changes the stored frame and tells nobody. The shell hears of a move or resize through
  // control_window, which calls window_moved_or_resized itself.
  Status set_size(uint64_t width, uint64_t height) override {
    frame.width = width;
    frame.height = height;
    return {};
  }
  Status set_position(int64_t x, int64_t y) override {
    frame.x = x;
    frame.y = y;
    return {};
  }
  Status show() override {
    visible = true;
    return {};
  }
  Status hide() override {
    visible = false;
    return {};
  }
  Status unminimize() override { return {}; }
  Status focus() override { return {}; }

  ScreenRect frame{0, 0, 1100, 760};
  // Hidden until show() is called, so GET /control/window can tell whether the application showed
  // its window.
  bool visible = false;
};

// What the window and desktop would do, answered from queues and recorded.
class HarnessDesktop : public Desktop {
 public:
  explicit HarnessDesktop(GMainLoop* loop) : loop_(loop) {}

  Window* main_window() override { return &window_; }
  HarnessWindow& window() { return window_; }

  // May be called from any thread: it only queues text under the lock and leaves the writing to an
  // idle callback on the main loop, where the clients are touched.
  void emit(const std::string& event, const nlohmann::ordered_json& payload) override {
    nlohmann::ordered_json line{{"event", event}, {"payload", payload}};
    // One Server-Sent Event is a "data:" line ended by a blank line. The compact dump escapes line
    // feeds inside strings, so the payload cannot break the line. Invalid UTF-8 is replaced,
    // because the default handler would throw.
    std::string chunk = "data: " + line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
    std::lock_guard<std::mutex> lock(mu_);
    pending_events_.push_back(std::move(chunk));
    // At most one flush is scheduled at a time. Three emits before the main loop gets to it queue
    // three chunks but one callback, which sends them all in order.
    if (!flush_scheduled_) {
      flush_scheduled_ = true;
      g_idle_add(&HarnessDesktop::flush_events, this);
    }
  }

  // The first exit code wins; later calls neither replace it nor start another timer. run() reads
  // it once the loop has ended.
  void exit(int code) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (exit_code_) return;
    exit_code_ = code;
    // A little later, so answers already given reach their callers.
    g_timeout_add(
        100,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
  }

  // Records the request, then answers at once from the queue: `done` runs before pick returns,
  // without waiting for any user.
  void pick(const PickerRequest& request, std::function<void(std::vector<std::filesystem::path>)> done) override {
    json filters = json::array();
    for (const PickerFilter& f : request.filters) filters.push_back({{"name", f.name}, {"extensions", f.extensions}});
    {
      // The lock ends with this block because next_answer takes the same mutex, and std::mutex
      // must not be locked twice by one thread. It also leaves `done` free to call back into this
      // object.
      std::lock_guard<std::mutex> lock(mu_);
      picker_requests_.push_back({{"title", request.title},
                                  {"folders", request.folders},
                                  {"multiple", request.multiple},
                                  {"filters", filters}});
    }
    std::vector<std::string> answer = next_answer();
    done(std::vector<std::filesystem::path>(answer.begin(), answer.end()));
  }

  // A message uses up one queued answer too, although its value is ignored. With "/a", null, "/b"
  // queued, a picker gets /a, a message takes the null, and the next picker gets /b.
  void show_message(const MessageDialog&, std::function<void()> done) override {
    next_answer();
    done();
  }

  // Nothing is opened on the machine; the target is kept for GET /control/opened. reveal shares
  // that list and is told apart by "kind".
  Status open(const std::string& target) override {
    record({{"kind", "open"}, {"target", target}});
    return {};
  }

  Status reveal(const std::filesystem::path& path) override {
    record({{"kind", "reveal"}, {"target", path.string()}});
    return {};
  }

  // Each answer is a path, a list of paths, or null (cancelled).
  void queue_answers(const json& answers) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& a : answers) {
      // Stays empty for null, which the picker then reports as no paths. The list conversion below
      // throws on members that are not strings, so control_dialog_answers checks them first.
      std::vector<std::string> paths;
      if (a.is_string()) paths.push_back(a.get<std::string>());
      if (a.is_array()) paths = a.get<std::vector<std::string>>();
      answers_.push_back(std::move(paths));
    }
  }

  // Returns a copy made under the lock, so the caller can serialize it while other threads go on
  // recording.
  json opened() {
    std::lock_guard<std::mutex> lock(mu_);
    return opened_;
  }

  json picker_requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return picker_requests_;
  }

  std::optional<int> exit_code() {
    std::lock_guard<std::mutex> lock(mu_);
    return exit_code_;
  }

  // Server-Sent Events clients, touched on the main thread only.
  void add_client(SoupServerMessage* msg) {
    // This reference keeps the message valid while it is in clients_; remove_client gives it back
    // when the "finished" signal arrives.
    g_object_ref(msg);
    clients_.push_back(msg);
    g_signal_connect(msg, "finished", G_CALLBACK(+[](SoupServerMessage* m, gpointer self) {
                       static_cast<HarnessDesktop*>(self)->remove_client(m);
                     }),
                     this);
  }

 private:
  void remove_client(SoupServerMessage* msg) {
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
      if (*it == msg) {
        // Erasing makes the iterator invalid, so the function returns right after dropping the
        // reference taken in add_client.
        clients_.erase(it);
        g_object_unref(msg);
        return;
      }
    }
  }

  // Runs on the main loop and sends everything queued so far to each client. With no client
  // connected the events are dropped, so a test has to open /events before it triggers what it
  // wants to see.
  static gboolean flush_events(gpointer data) {
    auto* self = static_cast<HarnessDesktop*>(data);
    std::deque<std::string> events;
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      // The queue is emptied and the flag cleared under one lock. An emit that comes later finds
      // the flag false and schedules a new flush, so no event is left waiting. Writing happens
      // after the lock is released, so emitters are not held up.
      events.swap(self->pending_events_);
      self->flush_scheduled_ = false;
    }
    for (SoupServerMessage* client : self->clients_) {
      SoupMessageBody* body = soup_server_message_get_response_body(client);
      // The body needs its own copy, since `events` is gone when this function returns.
      for (const std::string& e : events) soup_message_body_append(body, SOUP_MEMORY_COPY, e.data(), e.size());
      // Appending alone does not send: the message may be paused for lack of data, and this makes
      // libsoup write the new chunks.
      soup_server_message_unpause(client);
    }
    return G_SOURCE_REMOVE;
  }

  // The next queued answer; none queued is a cancel.
  std::vector<std::string> next_answer() {
    std::lock_guard<std::mutex> lock(mu_);
    if (answers_.empty()) return {};
    auto a = std::move(answers_.front());
    answers_.pop_front();
    return a;
  }

  void record(json entry) {
    std::lock_guard<std::mutex> lock(mu_);
    opened_.push_back(std::move(entry));
  }

  // Borrowed from run(), which creates the loop.
  GMainLoop* loop_;
  HarnessWindow window_;
  std::mutex mu_;
  std::deque<std::string> pending_events_;        // guarded by mu_
  bool flush_scheduled_ = false;                  // guarded by mu_
  std::deque<std::vector<std::string>> answers_;  // guarded by mu_
  json opened_ = json::array();                   // guarded by mu_
  json picker_requests_ = json::array();          // guarded by mu_
  // Stays empty when a signal ended the loop rather than exit().
  std::optional<int> exit_code_;                  // guarded by mu_
  std::vector<SoupServerMessage*> clients_;       // main thread
};

// The shell operations as recording fakes: every granted call is kept, in
// order, for GET /control/shell-calls; the clipboard refuses while told to.
// Main thread only.
class HarnessShellServices : public ShellServices {
 public:
  // The text goes nowhere. A test finds it in the recorded arguments, which shell_operation stores
  // before the call, so a refused write shows up there as well.
  Status write_clipboard_text(const std::string&) override {
    if (refuse_clipboard) return fail("The clipboard refused the text.");
    return {};
  }
  Status restart() override { return {}; }

  void record(const std::string& operation, const json& args) {
    calls.push_back({{"operation", operation}, {"args", args}});
  }

  bool refuse_clipboard = false;
  json calls = json::array();
};

// What the request handlers share. libsoup hands them its address as user data, so it must outlive
// the server. The pointers refer to locals of run() and own nothing; `authority` is empty until
// the port is known.
struct Harness {
  std::string token;
  std::string authority;  // "127.0.0.1:<port>"
  HarnessDesktop* desktop = nullptr;
  App* app = nullptr;
  ShellHandler* shell = nullptr;
  HarnessShellServices services;
};

// The body is copied into the message, so callers may pass temporaries.
void respond(SoupServerMessage* msg, int status, const std::string& type, const std::string& body) {
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, type.c_str(), SOUP_MEMORY_COPY, body.data(), body.size());
}

void respond_json(SoupServerMessage* msg, const json& body) { respond(msg, 200, "application/json", body.dump()); }

std::string header(SoupServerMessage* msg, const char* name) {
  const char* v = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), name);
  // An absent header reads as empty, which makes a request without Host fail the comparison in
  // handle.
  return v ? v : "";
}

// The token normally comes in the X-Quillmar-Token header. The query is consulted only when the
// header is empty and the caller allows it, as /events does, because a browser's EventSource
// cannot set headers.
bool token_ok(const Harness& h, SoupServerMessage* msg, GHashTable* query, bool allow_query) {
  std::string given = header(msg, "X-Quillmar-Token");
  if (given.empty() && allow_query && query) {
    auto* q = static_cast<const char*>(g_hash_table_lookup(query, "token"));
    if (q) given = q;
  }
  return !given.empty() && given == h.token;
}

std::string body_text(SoupServerMessage* msg) {
  SoupMessageBody* body = soup_server_message_get_request_body(msg);
  // Flattening gives a reference that has to be released below, after the text is copied. An empty
  // body may have a null data pointer, hence the fallback to "".
  GBytes* bytes = soup_message_body_flatten(body);
  gsize size = 0;
  auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(data ? data : "", size);
  g_bytes_unref(bytes);
  return text;
}

// The request body as a call's arguments: a body that is not one JSON
// object is answered 400 here (nullopt); a refused one through the envelope.
std::optional<json> read_body(SoupServerMessage* msg, const std::string& command) {
  // There are three outcomes: not an object gives a plain 400, refused arguments give 200 with a
  // failure envelope, and good ones are returned. In the first two the request is already
  // answered, so a caller that gets nullopt must just return.
  ArgsReading reading = read_command_args(command, body_text(msg));
  if (!reading.object) {
    respond(msg, 400, "text/plain", "the body must be a JSON object");
    return std::nullopt;
  }
  if (!reading.args) {
    respond(msg, 200, "application/json", answer_envelope(reading.args.failure()));
    return std::nullopt;
  }
  return std::move(*reading.args);
}

void serve_page(SoupServerMessage* msg, const char* path) {
  // Paths are looked up among the application's page files, so one that is not listed gives 404.
  const PageFile* file = find_page_file(path);
  if (file == nullptr) {
    respond(msg, 404, "text/plain", "not found");
    return;
  }
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(headers, "Content-Security-Policy", std::string(kPageContentSecurityPolicy).c_str());
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  // Keeps the browser from storing the page, so each load asks the harness again.
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  respond(msg, 200, file->mime, file->body);
}

// Pauses `msg` and gives the callback that answers it, from any thread, on
// the main loop.
std::function<void(Result<nlohmann::ordered_json>)> answer_later(SoupServerMessage* msg) {
  // Keeps the message alive until the idle callback has answered it. The returned function must be
  // called exactly once: a second call would use a reference already given back, and without any
  // call the request stays paused.
  g_object_ref(msg);
  soup_server_message_pause(msg);
  return [msg](Result<nlohmann::ordered_json> result) {
    struct Answer {
      SoupServerMessage* msg;
      std::string body;
    };
    // The envelope is built on the calling thread, which leaves just the libsoup calls, bound to
    // the main thread, for the idle callback. That callback frees this object.
    auto* answer = new Answer{msg, answer_envelope(result)};
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* a = static_cast<Answer*>(data);
          respond(a->msg, 200, "application/json", a->body);
          soup_server_message_unpause(a->msg);
          g_object_unref(a->msg);
          delete a;
          return G_SOURCE_REMOVE;
        },
        answer);
  };
}

void invoke(Harness& h, SoupServerMessage* msg, std::string command) {
  auto args = read_body(msg, command);
  if (!args) return;
  // The message is paused here, after read_body has passed, so a request refused for its body is
  // answered directly and never waits.
  h.shell->invoke(*h.app, command, std::move(*args), answer_later(msg));
}

void shell_operation(Harness& h, SoupServerMessage* msg, const std::string& operation) {
  auto args = read_body(msg, operation);
  if (!args) return;
  // Recorded before it runs, so a call that then fails is listed too, while an unknown name is
  // not.
  if (is_shell_operation(operation)) h.services.record(operation, *args);
  // An asynchronous operation answers later through the paused message; the others finish here and
  // are answered directly.
  if (is_async_shell_operation(operation)) {
    run_async_shell_operation(*h.app, operation, *args, answer_later(msg));
    return;
  }
  respond(msg, 200, "application/json", answer_envelope(run_shell_operation(*h.app, h.services, operation, *args)));
}

// POST /control/drag {"kind": "enter" | "leave" | "drop", "paths": [...]}:
// what the window sends while files are dragged over it.
void drag(Harness& h, SoupServerMessage* msg, const json& body) {
  // A missing kind becomes null, which matches none of the three names and ends in the 400 below.
  const json& kind = body.contains("kind") ? body["kind"] : json();
  const json paths = body.contains("paths") ? body["paths"] : json::array();
  bool valid = paths.is_array();
  // Each path must be text starting with a slash; the type test comes first so that get is not
  // called on anything else. An empty list passes. The check applies to "leave" too, though its
  // event carries no paths.
  for (const auto& p : paths) valid = valid && p.is_string() && p.get<std::string>().rfind('/', 0) == 0;
  if (!valid) return respond(msg, 400, "text/plain", "paths must be a list of absolute paths");
  if (kind == "enter") {
    h.app->emit(std::string(kWindowFileDragEnterEvent), {{"paths", paths}});
  } else if (kind == "leave") {
    h.app->emit(std::string(kWindowFileDragLeaveEvent), nullptr);
  } else if (kind == "drop") {
    h.app->emit(std::string(kWindowFileDropEvent), {{"paths", paths}});
  } else {
    return respond(msg, 400, "text/plain", "kind must be enter, leave or drop");
  }
  respond_json(msg, nullptr);
}

void open_events(Harness& h, SoupServerMessage* msg) {
  soup_server_message_set_status(msg, 200, nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_set_content_type(headers, "text/event-stream", nullptr);
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  // Chunks are let go once written. Otherwise the body would keep each event for as long as the
  // stream is open.
  soup_message_body_set_accumulate(body, FALSE);
  // A line starting with a colon is a comment in the event stream, so clients ignore it, yet it
  // gives the response something to send at once. It is static because SOUP_MEMORY_STATIC does not
  // copy, and the length leaves out the closing zero byte.
  static const char hello[] = ": connected\n\n";
  soup_message_body_append(body, SOUP_MEMORY_STATIC, hello, sizeof hello - 1);
  h.desktop->add_client(msg);
}

// `current` with the members of `body` applied: an https address replaces an
// endpoint, a readable PEM file the trust store, and null restores the
// built-in value. Sets *problem when a member is refused.
OutsideEndpoints endpoints_from(OutsideEndpoints current, const json& body, std::string* problem) {
  // Works on a copy of the endpoints. The caller stores the result only when no problem was set,
  // so a request with one bad member changes none of them.
  const OutsideEndpoints built_in;
  auto address = [&](const char* key, std::string& slot, const std::string& fallback) {
    // An absent member leaves the endpoint as it is, unlike null. The test is also needed because
    // [] on a const object must not be given a missing key.
    if (!body.contains(key)) return;
    const json& v = body[key];
    if (v.is_null()) {
      slot = fallback;
      return;
    }
    Result<WebUrl> url = v.is_string() ? parse_web_url(v.get<std::string>()) : Result<WebUrl>(fail("not text"));
    // The text is stored as given, not rebuilt from the parsed address, so its own beginning is
    // checked as well as the parsed scheme.
    if (!url || url->scheme != "https" || v.get<std::string>().rfind("https://", 0) != 0) {
      *problem = std::string(key) + " must be an https address or null";
      return;
    }
    slot = v.get<std::string>();
  };
  // Unknown names are refused, so a misspelt member gives an error and not a silent success.
  for (const auto& [key, value] : body.items()) {
    if (key != "openrouterKey" && key != "voiceManifest" && key != "caFile" && key != "packageRegistry") {
      *problem = "unknown member " + key;
    }
  }
  address("openrouterKey", current.openrouter_key, built_in.openrouter_key);
  address("voiceManifest", current.voice_manifest, built_in.voice_manifest);
  // The installers' registry: a test registry on 127.0.0.1 (plain http) or
  // any https address.
  if (body.contains("packageRegistry")) {
    const json& v = body["packageRegistry"];
    // A value that is not text gets a ready-made failure, so get is not called on it. Null takes
    // this way too, which is why it is tested before `url` below.
    Result<WebUrl> url = v.is_string() ? parse_web_url(v.get<std::string>()) : Result<WebUrl>(fail("not text"));
    if (v.is_null()) {
      current.package_registry.reset();
    } else if (!url || !(url->scheme == "https" || (url->scheme == "http" && url->host == "127.0.0.1"))) {
      *problem = "packageRegistry must be an https or http://127.0.0.1 address or null";
    } else {
      current.package_registry = v.get<std::string>();
    }
  }
  if (body.contains("caFile")) {
    const json& v = body["caFile"];
    if (v.is_null()) {
      // The file is read just to see that it can be; its content is not examined here.
      current.ca_file.reset();
    } else if (!v.is_string() || !read_whole_file(v.get<std::string>())) {
      *problem = "caFile must be a readable file or null";
    } else {
      current.ca_file = std::filesystem::path(v.get<std::string>());
    }
  }
  return current;
}

// GET /control/<name>: what the harness saw.
void control_opened(Harness& h, SoupServerMessage* msg, json&) { respond_json(msg, h.desktop->opened()); }

void control_picker_requests(Harness& h, SoupServerMessage* msg, json&) {
  respond_json(msg, h.desktop->picker_requests());
}

// Reads `calls` without a lock, which holds because handlers and recording both run on the main
// thread.
void control_shell_calls(Harness& h, SoupServerMessage* msg, json&) { respond_json(msg, h.services.calls); }

void control_window_frame(Harness& h, SoupServerMessage* msg, json&) {
  const HarnessWindow& window = h.desktop->window();
  respond_json(msg, {{"visible", window.visible},
                     {"x", window.frame.x},
                     {"y", window.frame.y},
                     {"width", window.frame.width},
                     {"height", window.frame.height}});
}

// POST /control/<name> {…}: what the desktop would do or answer.
void control_exit_request(Harness& h, SoupServerMessage* msg, json& body) {
  // Here [] works on a body that is not const and adds a missing key as null, so leaving out
  // "code" is the same as sending null: an exit request without a code.
  const json& code = body["code"];
  if (!code.is_null() && !code.is_number_integer()) {
    respond(msg, 400, "text/plain", "code must be null or a whole number");
    return;
  }
  std::optional<int> c;
  if (code.is_number_integer()) c = code.get<int>();
  // The shell decides. "exiting" passes on its answer, so a test can see whether the request was
  // held back.
  bool exits = h.shell->exit_requested(*h.app, c);
  respond_json(msg, {{"exiting", exits}});
}

void control_menu(Harness& h, SoupServerMessage* msg, json& body) {
  if (!body["id"].is_string()) return respond(msg, 400, "text/plain", "id must be a string");
  h.shell->menu(*h.app, body["id"].get<std::string>());
  respond_json(msg, nullptr);
}

void control_window(Harness& h, SoupServerMessage* msg, json& body) {
  const json& event = body["event"];
  // The name is checked but both events lead to the same shell call; what changes depends on the
  // members given.
  if (event != "resize" && event != "move") return respond(msg, 400, "text/plain", "event must be resize or move");
  ScreenRect& frame = h.desktop->window().frame;
  for (const char* key : {"x", "y", "width", "height"}) {
    const json& v = body[key];
    // Null or absent keeps the current value, so {"event": "move", "x": 40} moves the window
    // sideways and leaves the rest.
    if (v.is_null()) continue;
    // The first letters x, y, w and h differ, so one character tells the keys apart. Sizes are
    // stored unsigned, so a negative one has to be refused, while a negative position is fine.
    bool is_size = key[0] == 'w' || key[0] == 'h';
    if (!v.is_number_integer() || (is_size && v.get<int64_t>() < 0)) {
      return respond(msg, 400, "text/plain", std::string(key) + " must be a whole number");
    }
    if (key[0] == 'x') frame.x = v.get<int64_t>();
    if (key[0] == 'y') frame.y = v.get<int64_t>();
    if (key[0] == 'w') frame.width = v.get<uint64_t>();
    if (key[0] == 'h') frame.height = v.get<uint64_t>();
  }
  // Called after the frame is updated, because the shell is handed this window and reads its
  // position and size from it.
  h.shell->window_moved_or_resized(*h.app, h.desktop->window());
  respond_json(msg, nullptr);
}

void control_dialog_answers(Harness& h, SoupServerMessage* msg, json& body) {
  const json& answers = body["answers"];
  bool valid = answers.is_array();
  for (const auto& a : answers) {
    bool paths = a.is_array();
    // An entry that is not a list loops over an empty one and leaves `paths` false, so it has to
    // be a string or null to pass. An empty list passes and acts like a cancel.
    for (const auto& p : a.is_array() ? a : json::array()) paths = paths && p.is_string();
    valid = valid && (a.is_string() || a.is_null() || paths);
  }
  // The whole list is checked before anything is queued, as queue_answers converts without
  // checking.
  if (!valid) return respond(msg, 400, "text/plain", "answers must be a list of paths, lists of paths or nulls");
  h.desktop->queue_answers(answers);
  respond_json(msg, nullptr);
}

void control_clipboard(Harness& h, SoupServerMessage* msg, json& body) {
  if (!body["refuse"].is_boolean()) return respond(msg, 400, "text/plain", "refuse must be true or false");
  // Stays in force until another request changes it, so a test that needs the clipboard again must
  // send false.
  h.services.refuse_clipboard = body["refuse"].get<bool>();
  respond_json(msg, nullptr);
}

void control_close_request(Harness& h, SoupServerMessage* msg, json&) {
  // Sends just the event the page would get from a real close button; the harness itself closes
  // nothing.
  h.app->emit(std::string(kWindowCloseRequestedEvent), nullptr);
  respond_json(msg, nullptr);
}

// {endpoint, publicKey (Base64 of a minisign key file), caFile, installPath}:
// the updater pointed at a test server, key and install target.
void control_updater(Harness& h, SoupServerMessage* msg, json& body) {
  // These references stay valid while the later [] calls may add missing keys, because this json
  // type keeps its members in a std::map. With ordered_json, which uses a vector, they could
  // dangle.
  const json& endpoint = body["endpoint"];
  const json& key = body["publicKey"];
  const json& ca = body["caFile"];
  const json& install = body["installPath"];
  if (!endpoint.is_string() || endpoint.get<std::string>().rfind("https://", 0) != 0 || !key.is_string() ||
      !ca.is_string() || !install.is_string() || install.get<std::string>().rfind('/', 0) != 0) {
    return respond(msg, 400, "text/plain", "endpoint, publicKey, caFile and installPath are required");
  }
  // Parsed before the updater is touched, so a bad key leaves the earlier setting in place.
  auto parsed = parse_minisign_public_key(key.get<std::string>());
  if (!parsed) return respond(msg, 400, "text/plain", parsed.error());
  // Replaces the updater as a whole. run() clears it at the start, so there is none before the
  // first successful call.
  h.app->updater() = UpdaterPlugin{{endpoint.get<std::string>()},
                                   *parsed,
                                   HttpsTrust{ca.get<std::string>()},
                                   std::filesystem::path(install.get<std::string>())};
  respond_json(msg, nullptr);
}

void control_endpoints(Harness& h, SoupServerMessage* msg, json& body) {
  std::string problem;
  OutsideEndpoints endpoints = endpoints_from(h.app->endpoints(), body, &problem);
  if (!problem.empty()) return respond(msg, 400, "text/plain", problem);
  h.app->set_endpoints(std::move(endpoints));
  respond_json(msg, nullptr);
}

// The control endpoints, like the command table: per row the name under
// /control/, the method and the handler (a GET's body is null).
struct ControlRow {
  // The name alone does not identify a row: "window" appears once for GET and once for POST.
  std::string_view name;
  std::string_view method;
  void (*run)(Harness&, SoupServerMessage*, json& body);
};

constexpr ControlRow kControls[] = {
    {"opened", "GET", control_opened},
    {"picker-requests", "GET", control_picker_requests},
    {"shell-calls", "GET", control_shell_calls},
    {"window", "GET", control_window_frame},
    {"exit-request", "POST", control_exit_request},
    {"menu", "POST", control_menu},
    {"window", "POST", control_window},
    {"dialog-answers", "POST", control_dialog_answers},
    {"clipboard", "POST", control_clipboard},
    {"close-request", "POST", control_close_request},
    {"drag", "POST", [](Harness& h, SoupServerMessage* msg, json& body) { drag(h, msg, body); }},
    {"updater", "POST", control_updater},
    {"endpoints", "POST", control_endpoints},
};

// Looks up name and method together. A GET row runs without reading a body, and any other method
// than POST ends in 405, so a GET of an unknown name gives 405 and not 404.
void control(Harness& h, SoupServerMessage* msg, const std::string& what, const std::string& method) {
  const ControlRow* row = nullptr;
  for (const ControlRow& c : kControls) {
    if (c.name == what && c.method == method) row = &c;
  }
  if (row != nullptr && row->method == "GET") {
    json none;
    return row->run(h, msg, none);
  }
  if (method != "POST") {
    respond(msg, 405, "text/plain", "method not allowed");
    return;
  }
  // The body is read before the missing row is reported, so an unknown name with a malformed body
  // is answered 400, and with a good one 404.
  auto body = read_body(msg, what);
  if (!body) return;
  if (row == nullptr) return respond(msg, 404, "text/plain", "no such control");
  row->run(h, msg, *body);
}

// Entry point of every request. It checks the address first, then sends the path by prefix to the
// command, shell, event or control handler; what is left is treated as a page file.
void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer data) {
  Harness& h = *static_cast<Harness*>(data);
  std::string host = header(msg, "Host");
  std::string origin = header(msg, "Origin");
  // Host must be exactly the printed address, so "localhost" with the same port is refused. Origin
  // may be absent, but when it is sent it must be this server's own.
  if (host != h.authority || (!origin.empty() && origin != "http://" + h.authority)) {
    respond(msg, 403, "text/plain", "forbidden");
    return;
  }
  std::string method = soup_server_message_get_method(msg);
  std::string p = path;
  constexpr std::string_view kInvoke = "/invoke/", kControl = "/control/", kShell = "/shell/";
  if (p.rfind(kInvoke, 0) == 0) {
    if (!token_ok(h, msg, query, false)) return respond(msg, 403, "text/plain", "forbidden");
    if (method != "POST") return respond(msg, 405, "text/plain", "method not allowed");
    return invoke(h, msg, p.substr(kInvoke.size()));
  }
  if (p.rfind(kShell, 0) == 0) {
    if (!token_ok(h, msg, query, false)) return respond(msg, 403, "text/plain", "forbidden");
    if (method != "POST") return respond(msg, 405, "text/plain", "method not allowed");
    return shell_operation(h, msg, p.substr(kShell.size()));
  }
  if (p == "/events") {
    // The one route that also accepts the token in the query.
    if (!token_ok(h, msg, query, true)) return respond(msg, 403, "text/plain", "forbidden");
    return open_events(h, msg);
  }
  if (p.rfind(kControl, 0) == 0) {
    if (!token_ok(h, msg, query, false)) return respond(msg, 403, "text/plain", "forbidden");
    return control(h, msg, p.substr(kControl.size()), method);
  }
  if (method != "GET" && method != "HEAD") return respond(msg, 405, "text/plain", "method not allowed");
  serve_page(msg, path);
}

int run(int argc, char** argv) {
  // Zero lets the system choose a free port, which is read back after listening.
  guint port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      char* end = nullptr;
      unsigned long v = std::strtoul(argv[++i], &end, 10);
      // `end` must reach the closing zero, so "80x" is refused. A minus sign wraps to a huge
      // unsigned value and fails the range test.
      if (*end != '\0' || v > 65535) {
        std::cerr << "quillmar-harness: --port takes a number from 0 to 65535\n";
        return 2;
      }
      port = static_cast<guint>(v);
    } else {
      std::cerr << "usage: quillmar-harness [--port N]\n";
      return 2;
    }
  }
  init_process();

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  HarnessDesktop desktop(loop);
  App app(desktop);
  // Gives the window geometry state a delayed call that runs on the main loop, so its task shares
  // a thread with the request handlers.
  app.states().window_geometry.later = [](std::chrono::milliseconds delay, std::function<void()> task) {
    // A GLib callback takes a single pointer, so the task moves to the heap. The destroy function
    // frees it once the timer is removed, which happens after one run.
    auto* held = new std::function<void()>(std::move(task));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  };
  ApplicationShell shell;
  // The empty text is `authority`, filled in once the port is known. The loop starts after that,
  // so no request is handled before it is set.
  Harness h{random_hex(16), "", &desktop, &app, &shell, {}};
  // The application is set up before the server exists, so no request can meet a half-started one.
  if (Status setup = shell.setup(app); !setup) {
    std::cerr << "quillmar-harness: could not start: " << setup.error() << "\n";
    return 1;
  }
  shell.ready(app);
  // The harness never reaches the built-in update endpoint; POST
  // /control/updater points the updater at a test server.
  app.updater().reset();

  SoupServer* server = soup_server_new("server-header", "quillmar-harness", nullptr);
  soup_server_add_handler(server, nullptr, handle, &h, nullptr);
  GError* error = nullptr;
  if (!soup_server_listen_local(server, port, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
    std::cerr << "quillmar-harness: cannot listen: " << error->message << "\n";
    g_error_free(error);
    return 1;
  }
  GSList* uris = soup_server_get_uris(server);
  // The port has to be read before the list and its addresses are freed on the next line.
  guint bound = g_uri_get_port(static_cast<GUri*>(uris->data));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  h.authority = "127.0.0.1:" + std::to_string(bound);

  auto quit = +[](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGTERM, quit, loop);
  g_unix_signal_add(SIGINT, quit, loop);

  // Printed when the server is already listening, and flushed by endl, so a test that waits for
  // this line can connect straight away.
  std::cout << "QUILLMAR_HARNESS http://" << h.authority << " " << h.token << std::endl;
  g_main_loop_run(loop);
  end_child_processes();  // also when a SIGTERM ended the loop

  soup_server_disconnect(server);
  g_object_unref(server);
  // _Exit does not flush streams, so pending output has to be written first.
  std::cout.flush();
  // Ending by signal leaves no code and counts as 0.
  int code = desktop.exit_code().value_or(0);
  // Workers may still be running bodies; end without waiting for them.
  std::fflush(nullptr);
  // Skips destructors, so the App and the other locals stay in place for workers that still use
  // them until the process is gone.
  std::_Exit(code);
}

}  // namespace
}  // namespace quillmar

int main(int argc, char** argv) { return quillmar::run(argc, argv); }
