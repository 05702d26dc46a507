/*
 * Drives a sign-in through a child process that talks in JSON lines. start_login fills the slot in
 * LOGIN and hands the child's output to a detached Watcher thread, which turns lines into events
 * for the emitter; answers and the cancel travel the other way through send. The session number
 * ties the two sides together: send, cancel_login and the watcher compare it with the slot under
 * LOGIN's lock, so a late call cannot touch a newer session. The slot stays taken until the
 * watcher has seen the helper end, and until then another start is refused.
 */
#include "pi_auth/pi_login.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "support/unicode.h"
#include "support/url.h"
#include "support/utf8.h"

namespace quillmar {

SessionCounter NEXT_SESSION;

namespace {

// Counts the whole session, not one line. Once 1048576 bytes have been read the watcher stops
// reading and only waits for the exit, so later events are lost.
constexpr size_t kMaxSessionOutput = 1 << 20;
constexpr size_t kMaxAnswerValue = 16384;
// Also bounds how late an exit is noticed while the helper is silent, since the exit is asked for
// between polls.
constexpr auto kPollInterval = std::chrono::milliseconds(25);
// Once the helper has exited, what is already in the pipe is read for this
// long at most: a grandchild may hold the output open.
constexpr auto kDrainAfterExit = std::chrono::milliseconds(10);

const std::string kNotStarted = "The sign-in could not be started.";
const std::string kNotReached = "The sign-in could not be reached.";

// An empty id passes; login_event relies on text() having refused it before.
bool provider_chars(std::string_view id) {
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// The -1 makes a second close harmless, which matters because the system reuses descriptor
// numbers. send also reads a negative input as an ended session.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writes all of `bytes` to the non-blocking `fd`, waiting at most `wait`
// for room.
bool write_within(int fd, std::string_view bytes, std::chrono::milliseconds wait) {
  // One deadline covers the whole text, so a reader that takes a few bytes at a time cannot
  // stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so with 0.6 ms left this already gives up.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
  return true;
}

// True once the helper has exited, or when asking fails or its lock is
// poisoned (the watcher then stops waiting).
bool helper_ended(SharedHelper& helper) {
  PoisonMutex::Guard guard = helper.lock.lock();
  // Counting a poisoned lock as ended keeps the watcher from looping forever and holding the slot.
  if (guard.poisoned()) return true;
  return helper.child.try_wait().has_value();
}

// The session's watcher: reads the helper's lines into events while it
// polls the helper's exit, then empties the slot and closes the session.
class Watcher {
 public:
  Watcher(LoginEmitter emit, UrlOpener open, std::shared_ptr<SharedHelper> helper, uint64_t number, int output)
      : emit_(std::move(emit)), open_(std::move(open)), helper_(std::move(helper)), number_(number), output_(output) {}

  // The output is closed before the wait because reading may stop while the helper still runs, at
  // the size cap or at a line that is not UTF-8. The slot is emptied before the closing event, so
  // a start made in response to that event is not refused as already in progress.
  void run() {
    read_output();
    close_fd(output_);
    while (!exited_ && !helper_ended(*helper_)) std::this_thread::sleep_for(kPollInterval);
    release_slot();
    // The helper can exit or be killed without a final line; this gives such a session its closing
    // event. The empty reason selects the general "The sign-in stopped" sentence.
    if (!finished_) {
      PiLoginEvent closing;
      closing.kind = PiLoginEvent::Kind::Failed;
      closing.session = number_;
      closing.message = describe_login_failure("", std::nullopt);
      emit(closing);
    }
  }

 private:
  void read_output() {
    char buffer[8192];
    std::optional<std::chrono::steady_clock::time_point> drain_until;
    for (;;) {
      // exited_ guards the assignment, so the drain deadline is set once and a grandchild that
      // keeps writing cannot push it back.
      if (!exited_ && helper_ended(*helper_)) {
        exited_ = true;
        drain_until = std::chrono::steady_clock::now() + kDrainAfterExit;
      }
      int timeout = static_cast<int>(kPollInterval.count());
      if (drain_until) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*drain_until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return last_piece();
        timeout = static_cast<int>(left.count());
      }
      pollfd p{output_, POLLIN, 0};
      int ready = ::poll(&p, 1, timeout);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return;
      // Nothing arrived within the interval; go round again to ask about the exit.
      if (ready == 0) continue;
      // Keeps total_ from passing the cap: with 1044480 bytes read, 4096 are asked for instead of
      // 8192. It cannot be 0, since reaching the cap returns below, and a zero-size read would
      // look like end of output.
      const size_t want = std::min(sizeof buffer, kMaxSessionOutput - total_);
      ssize_t n = ::read(output_, buffer, want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return last_piece();  // end of output, or a read error
      total_ += static_cast<size_t>(n);
      pending_.append(buffer, static_cast<size_t>(n));
      // After a line that is not UTF-8 the stream is given up, without trying the unfinished rest.
      if (!take_lines()) return;
      if (total_ >= kMaxSessionOutput) return last_piece();
    }
  }

  // Handles each whole line of pending_; false at a line that is not UTF-8.
  bool take_lines() {
    // With "a\r\nb\nc" pending this takes "a" and "b" and keeps "c" for the next read. The lines
    // are views into pending_, so the text is erased only after the loop.
    size_t start = 0;
    for (size_t newline; (newline = pending_.find('\n', start)) != std::string::npos; start = newline + 1) {
      std::string_view line(pending_.data() + start, newline - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!take(line)) return false;
    }
    pending_.erase(0, start);
    return true;
  }

  // Output that ends without a line feed gives a last line.
  void last_piece() {
    if (!pending_.empty()) take(pending_);
    pending_.clear();
  }

  // False stops the reading, but a valid line that gives no event is merely skipped. The address
  // is opened before its event goes out, and an opener that throws does not keep the event back.
  bool take(std::string_view line) {
    if (!is_valid_utf8(line)) return false;
    std::optional<PiLoginEvent> event = login_event(number_, line);
    if (!event) return true;
    if (event->kind == PiLoginEvent::Kind::AuthUrl) {
      try {
        open_(event->url);
      } catch (...) {
      }
    }
    if (event->kind == PiLoginEvent::Kind::Done || event->kind == PiLoginEvent::Kind::Failed) finished_ = true;
    emit(*event);
    return true;
  }

  // Swallows what the callback throws, because an exception leaving the detached thread would end
  // the whole program.
  void emit(const PiLoginEvent& event) {
    try {
      emit_(event);
    } catch (...) {
    }
  }

  // Closing the input under LOGIN's lock means no send can be writing to it at that moment. The
  // number check leaves a slot alone that this watcher does not own.
  void release_slot() {
    PoisonMutex::Guard guard = LOGIN.lock.lock();
    if (guard.poisoned() || !LOGIN.session || LOGIN.session->number != number_) return;
    close_fd(LOGIN.session->input);
    LOGIN.session.reset();
  }

  LoginEmitter emit_;
  UrlOpener open_;
  std::shared_ptr<SharedHelper> helper_;
  uint64_t number_;
  // Owned by the watcher but closed in run(), not by a destructor; start_login closes it itself
  // when the thread cannot start.
  int output_;
  std::string pending_;
  size_t total_ = 0;
  // Set when the reading loop saw the exit, so run() need not wait for it again.
  bool exited_ = false;
  // Set by a Done or Failed line; it suppresses the closing event in run().
  bool finished_ = false;
};

}  // namespace

// An empty or overlong text counts as missing, not as an error, so each caller decides whether
// that drops the event. The bound is in bytes: a two-byte UTF-8 letter uses up two.
std::optional<std::string> text(const ordered_json& object, std::string_view key, size_t bound) {
  const std::string* value = json_text_member(object, key);
  if (!value || value->empty() || value->size() > bound) return std::nullopt;
  return *value;
}

std::optional<std::string> https_url(std::string_view text) {
  Result<WebUrl> url = parse_web_url(text);
  if (!url || url->scheme != "https" || url->host.empty()) return std::nullopt;
  // Returns the parsed address written out again, so what is opened and shown is the form that was
  // checked, not the helper's raw text.
  return url->href();
}

// Only "login_failed" uses `detail`; the other reasons give fixed sentences. An empty or unknown
// reason falls through to the last one.
std::string describe_login_failure(std::string_view reason, std::optional<std::string_view> detail) {
  if (reason == "usage" || reason == "pi_unavailable") {
    return "Pi is not installed correctly. Reinstall it from the setup screen.";
  }
  if (reason == "cancelled") return "Sign-in cancelled.";
  if (reason == "login_failed") {
    if (detail) return "The sign-in did not finish: " + std::string(*detail);
    return "The sign-in did not finish. Try again.";
  }
  if (reason == "invalid_request" || reason == "unknown_provider" || reason == "unsupported_login") {
    return "This version of Pi does not offer that sign-in. Choose another provider or way to sign in.";
  }
  return "The sign-in stopped. Try again.";
}

// A line that is not a JSON object, has an unknown event name or lacks a required member gives
// nothing, and the watcher carries on. Optional members that are missing or too long just stay
// unset.
std::optional<PiLoginEvent> login_event(uint64_t session, std::string_view line) {
  Result<ordered_json> parsed = parse_strict_json(trim_white_space(line));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const ordered_json& o = *parsed;
  const std::string* name = json_text_member(o, "event");
  if (!name) return std::nullopt;

  using Kind = PiLoginEvent::Kind;
  PiLoginEvent event;
  event.session = session;
  if (*name == "select") {
    std::optional<std::string> id = text(o, "id", 32), message = text(o, "message", 2000);
    const ordered_json* options = json_member(o, "options");
    if (!id || !message || !options || !options->is_array()) return std::nullopt;
    event.kind = Kind::Select;
    event.id = *id;
    event.message = *message;
    for (const ordered_json& option : *options) {
      std::optional<std::string> option_id = text(option, "id", 64), label = text(option, "label", 200);
      // An unusable option is left out by itself; the select still goes out, even with no options
      // left.
      if (option_id && label) event.options.push_back({*option_id, *label});
    }
  } else if (*name == "prompt") {
    std::optional<std::string> id = text(o, "id", 32), message = text(o, "message", 2000);
    const std::string* kind = json_text_member(o, "kind");
    if (!id || !message || !kind || (*kind != "text" && *kind != "secret" && *kind != "manual_code")) {
      return std::nullopt;
    }
    event.kind = Kind::Prompt;
    event.id = *id;
    event.prompt = *kind;
    event.message = *message;
    event.placeholder = text(o, "placeholder", 300);
  } else if (*name == "prompt_closed") {
    std::optional<std::string> id = text(o, "id", 32);
    if (!id) return std::nullopt;
    event.kind = Kind::PromptClosed;
    event.id = *id;
  } else if (*name == "auth_url") {
    std::optional<std::string> raw = text(o, "url", 8192);
    std::optional<std::string> url = raw ? https_url(*raw) : std::nullopt;
    if (!url) return std::nullopt;
    event.kind = Kind::AuthUrl;
    event.url = *url;
    event.instructions = text(o, "instructions", 1000);
  } else if (*name == "device_code") {
    std::optional<std::string> code = text(o, "userCode", 64), raw = text(o, "verificationUri", 2048);
    std::optional<std::string> uri = raw ? https_url(*raw) : std::nullopt;
    if (!code || !uri) return std::nullopt;
    event.kind = Kind::DeviceCode;
    event.user_code = *code;
    event.verification_uri = *uri;
  } else if (*name == "info" || *name == "progress") {
    std::optional<std::string> message = text(o, "message", 2000);
    if (!message) return std::nullopt;
    event.kind = Kind::Note;
    event.message = *message;
  } else if (*name == "done") {
    std::optional<std::string> provider = text(o, "provider", 64);
    if (!provider || !provider_chars(*provider)) return std::nullopt;
    event.kind = Kind::Done;
    event.provider = *provider;
    if (const ordered_json* ready = json_member(o, "ready")) event.ready = readiness_from(*ready);
  } else if (*name == "failed") {
    // Nothing here is required, so a failure always reaches the page and finishes the session.
    // {"event":"failed","reason":"cancelled"} gives "Sign-in cancelled."; without a reason the
    // general sentence is used.
    const std::string* reason = json_text_member(o, "reason");
    std::optional<std::string> detail = text(o, "message", 2000);
    event.kind = Kind::Failed;
    event.message = describe_login_failure(reason ? *reason : std::string(), detail);
  } else {
    return std::nullopt;
  }
  return event;
}

ordered_json login_event_json(const PiLoginEvent& event) {
  using Kind = PiLoginEvent::Kind;
  // Placeholder and instructions keep their key in the payload even when they are unset.
  const auto or_null = [](const std::optional<std::string>& value) { return text_or_null(value); };
  switch (event.kind) {
    case Kind::Select: {
      ordered_json options = ordered_json::array();
      for (const PiLoginOption& option : event.options) options.push_back({{"id", option.id}, {"label", option.label}});
      return {{"kind", "select"},
              {"session", event.session},
              {"id", event.id},
              {"message", event.message},
              {"options", options}};
    }
    case Kind::Prompt:
      return {{"kind", "prompt"},       {"session", event.session}, {"id", event.id},
              {"prompt", event.prompt}, {"message", event.message}, {"placeholder", or_null(event.placeholder)}};
    case Kind::PromptClosed:
      return {{"kind", "promptClosed"}, {"session", event.session}, {"id", event.id}};
    case Kind::AuthUrl:
      return {{"kind", "authUrl"},
              {"session", event.session},
              {"url", event.url},
              {"instructions", or_null(event.instructions)}};
    case Kind::DeviceCode:
      return {{"kind", "deviceCode"},
              {"session", event.session},
              {"userCode", event.user_code},
              {"verificationUri", event.verification_uri}};
    case Kind::Note:
      return {{"kind", "note"}, {"session", event.session}, {"message", event.message}};
    case Kind::Done:
      return {{"kind", "done"},
              {"session", event.session},
              {"provider", event.provider},
              {"ready", ready_json(event.ready)}};
    // Shares the return after the switch, which also gives the function a result on every path.
    case Kind::Failed:
      break;
  }
  return {{"kind", "failed"}, {"session", event.session}, {"message", event.message}};
}

// The thread holds its own reference, so the helper object outlives the session until the delay is
// over: with the default watchdog, 900000 ms or 15 minutes after the start. Check and signal
// happen under one lock, so the watcher's own exit check cannot come between them.
void kill_after(std::shared_ptr<SharedHelper> helper, std::chrono::milliseconds delay) {
  try {
    std::thread([helper = std::move(helper), delay] {
      std::this_thread::sleep_for(delay);
      PoisonMutex::Guard guard = helper->lock.lock();
      if (guard.poisoned()) return;
      // Its group too: nothing the helper started outlives it.
      if (!helper->child.try_wait()) (void)helper->child.kill_group(SIGKILL);
    }).detach();
  } catch (...) {
    // Without a watchdog the watcher still ends the session once the helper exits.
  }
}

Result<uint64_t> start_login(SpawnOptions command, LoginEmitter emit, UrlOpener open, const LoginTimings& timings) {
  // Held until the function returns. Two starts cannot both find the slot empty, and the watcher
  // of a helper that exits at once waits in release_slot until the start is complete.
  PoisonMutex::Guard slot = LOGIN.lock.lock();
  if (slot.poisoned()) return fail(kNotStarted);
  if (LOGIN.session) return fail("A sign-in is already in progress. Finish or cancel it first.");
  uint64_t number = 0;
  {
    PoisonMutex::Guard counter = NEXT_SESSION.lock.lock();
    if (counter.poisoned()) return fail(kNotStarted);
    // The first session is 1. A number is used up even if the spawn then fails, so it is not given
    // out again.
    number = ++NEXT_SESSION.last;
  }

  command.stdin_mode = Stdio::Pipe;
  command.stdout_mode = Stdio::Pipe;
  command.stderr_mode = Stdio::Null;
  Result<ChildProcess> child = spawn(command);
  if (!child) return fail("Could not start Pi's sign-in: " + system_text(child.failure()));
  // Both descriptors are taken before the child moves into the shared helper: the input goes to
  // the slot, the output to the watcher. The input is made non-blocking because write_within needs
  // a full pipe to return at once; a blocking write could hold LOGIN's lock without limit.
  int input = child->take_stdin_fd();
  int output = child->take_stdout_fd();
  ::fcntl(input, F_SETFL, ::fcntl(input, F_GETFL) | O_NONBLOCK);
  auto helper = std::make_shared<SharedHelper>(std::move(*child));
  LOGIN.session = LoginSession{number, helper, input};

  try {
    std::thread([watcher = std::make_shared<Watcher>(std::move(emit), std::move(open), helper, number, output)] {
      watcher->run();
    }).detach();
  } catch (...) {
    // No watcher would empty the slot: end the session here.
    close_fd(LOGIN.session->input);
    LOGIN.session.reset();
    ::close(output);
    PoisonMutex::Guard guard = helper->lock.lock();
    (void)helper->child.kill_group(SIGKILL);
    // Collects the killed child, as no watcher is there to do it.
    helper->child.wait();
    return fail(kNotStarted);
  }
  kill_after(helper, timings.watchdog);
  return number;
}

// Holds LOGIN's lock through the write, so lines from two callers cannot mix, but starts, cancels
// and the watcher's release may wait up to `write_wait`. Line feeds inside a text are escaped by
// dump(), which keeps the message on one line; dump() throws on text that is not UTF-8.
Status send(uint64_t session, const ordered_json& value, std::chrono::milliseconds write_wait) {
  std::string line;
  try {
    line = value.dump() + "\n";
  } catch (...) {
    return fail(std::string(kLoginEnded));
  }
  PoisonMutex::Guard guard = LOGIN.lock.lock();
  if (guard.poisoned()) return fail(kNotReached);
  if (!LOGIN.session || LOGIN.session->number != session || LOGIN.session->input < 0) {
    return fail(std::string(kLoginEnded));
  }
  if (!write_within(LOGIN.session->input, line, write_wait)) {
    // A line cut short would run into the next one.
    close_fd(LOGIN.session->input);
    return fail(std::string(kLoginEnded));
  }
  return {};
}

Status answer_login(uint64_t session, std::string_view prompt_id, std::string_view value, const LoginTimings& timings) {
  if (prompt_id.empty() || prompt_id.size() > 32 || value.size() > kMaxAnswerValue) {
    return fail("That answer cannot be sent.");
  }
  ordered_json answer = {{"answer", {{"id", std::string(prompt_id)}, {"value", std::string(value)}}}};
  return send(session, answer, timings.write_wait);
}

Status cancel_login(uint64_t session, const LoginTimings& timings) {
  // Copied out so that the lock is released before send, which takes it itself. The result of send
  // is ignored because the kill follows either way: with the defaults, at most about 2000 ms of
  // writing and then 3000 ms of grace.
  std::shared_ptr<SharedHelper> helper;
  {
    PoisonMutex::Guard guard = LOGIN.lock.lock();
    if (guard.poisoned()) return fail(kNotReached);
    if (!LOGIN.session || LOGIN.session->number != session) return {};
    helper = LOGIN.session->helper;
  }
  (void)send(session, ordered_json{{"cancel", true}}, timings.write_wait);
  kill_after(std::move(helper), timings.cancel_kill);
  return {};
}

Result<uint64_t> start_pi_login(const FolderResolver& app_data, std::string_view provider, std::string_view login_type,
                                LoginEmitter emit, UrlOpener open, const LoginTimings& timings) {
  // Checked before the context is resolved, so a bad request starts nothing.
  if (!is_provider_id(provider) || (login_type != "oauth" && login_type != "api_key")) {
    return fail(describe_login_failure("invalid_request", std::nullopt));
  }
  Result<PiAuthContext> context = pi_auth_context(app_data);
  if (!context) return context.failure();
  const std::string device_id_file = lossy_utf8((context->app_data / kDeviceIdFile).string());
  SpawnOptions command = helper_command(*context, {"login", "--provider", std::string(provider), "--type",
                                                   std::string(login_type), "--device-id-file", device_id_file});
  return start_login(std::move(command), std::move(emit), std::move(open), timings);
}

}  // namespace quillmar
