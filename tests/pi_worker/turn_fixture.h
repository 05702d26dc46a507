// A bound Solvan home whose application Pi is the scripted fake Pi
// (stand-ins/fake-pi/fake-pi.mjs, run on the host runtime's Node), the
// Journey's Pi session files in the per-home state folder, and helpers to
// start a turn's worker and watch its events.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/fake_desktop.h"
#include "common/temp_folder.h"
#include "gtest/gtest.h"
#include "home_state/home_state.h"
#include "invocation_admission/admission.h"
#include "main/app.h"
#include "main/app_parts.h"
#include "pi_command/turn_command.h"
#include "pi_events/pi_process_events.h"
#include "pi_toolchain/app_pi.h"
#include "pi_worker/turn_worker.h"
#include "solvan_home/home_test_fixture.h"
#include "solvan_host_bridge/runtime_dir.h"
#include "support/json.h"
#include "turn_authority/correlation_fixture.h"
#include "turn_journal/turn_journal_store.h"
#include "turn_journal/turn_transitions.h"

namespace quillmar::testing {

// The script is taken from the source tree, so the tests need that tree at run time as well as at
// build time.
inline std::filesystem::path fake_pi_source() {
  return std::filesystem::path(QUILLMAR_SOURCE_DIR) / "stand-ins" / "fake-pi" / "fake-pi.mjs";
}

// One turn event as the page got it, copied out of its payload so that it can be read without the
// desktop's lock.
struct SeenEvent {
  std::string kind;
  std::string content;
  nlohmann::json authority;
};

// The turn events the page has received, in order; only `run_id`'s when given.
inline std::vector<SeenEvent> seen_pi_events(FakeDesktop& desktop, const std::optional<std::string>& run_id = {}) {
  // Workers add events from their own threads while a test looks, so the list is copied under the
  // lock and the copy is returned.
  std::lock_guard<std::mutex> lock(desktop.mu);
  std::vector<SeenEvent> out;
  for (const auto& [name, payload] : desktop.events) {
    // Without a run id the first test alone decides, and the events of different runs stay mixed
    // in the order they came.
    if (name != kPiProcessEvent || (run_id && payload["authority"]["runId"] != *run_id)) continue;
    out.push_back({payload["kind"], payload["content"], payload["authority"]});
  }
  return out;
}

// The page's JSON forms of a turn's identity (every optional member present).
inline nlohmann::json correlation_json(const TurnCorrelation& c) {
  // The thread id, the activation time and the Solvan conversation id are optionals dereferenced
  // without a check, so the correlation must have all three set; one from turn_authority_in is
  // meant for this.
  return nlohmann::json{{"schemaVersion", c.schema_version},
                        {"journeyId", c.journey_id},
                        {"threadId", *c.thread_id},
                        {"harnessConversationId", c.harness_conversation_id},
                        {"piSessionId", c.pi_session_id},
                        {"generation", c.generation},
                        {"activationReceiptActivatedAt", *c.activation_receipt_activated_at},
                        {"turnId", c.turn_id},
                        {"runId", c.run_id},
                        {"harnessUserMessageId", c.harness_user_message_id},
                        {"harnessAssistantMessageId", c.harness_assistant_message_id},
                        {"solvanConversationId", *c.solvan_conversation_id}};
}

// The identity appears twice in this form, once as the nested correlation and once as plain
// members beside it. A test that changes one of them in the authority must change the other too if
// they are to agree.
inline nlohmann::json run_authority_json(const RunAuthority& a) {
  return nlohmann::json{{"schemaVersion", a.schema_version},
                        {"correlation", correlation_json(a.correlation)},
                        {"journeyId", a.journey_id},
                        {"runId", a.run_id},
                        {"turnId", a.turn_id},
                        {"threadId", a.thread_id},
                        {"harnessConversationId", a.harness_conversation_id},
                        {"generation", a.generation},
                        {"piSessionId", a.pi_session_id},
                        {"piSessionFile", a.pi_session_file},
                        {"solvanConversationId", a.solvan_conversation_id},
                        {"activationReceiptActivatedAt", a.activation_receipt_activated_at},
                        {"harnessUserMessageId", a.harness_user_message_id},
                        {"harnessAssistantMessageId", a.harness_assistant_message_id}};
}

// A run authority of `journey`'s own thread whose session file exists
// with its header only.
inline RunAuthority turn_authority_in(const std::filesystem::path& state, const std::string& run_id,
                                      const std::string& journey = "journey-1") {
  // The ids are derived, so the same arguments give the same authority again. "run-1" of
  // "journey-1" gives turn "turn-run-1", thread "quillmar-thread-journey-1" and session
  // "pi-session-journey-1". The turn and message ids follow the run, while the thread, session and
  // conversation follow the Journey, so two runs of one Journey share a session file.
  RunAuthority a;
  a.schema_version = "0.1.0";
  a.journey_id = journey;
  a.run_id = run_id;
  a.turn_id = "turn-" + run_id;
  a.thread_id = "quillmar-thread-" + journey;
  a.harness_conversation_id = a.thread_id;
  a.generation = 1;
  a.pi_session_id = "pi-session-" + journey;
  // For "journey-1" this is pi-sessions/pi-session-journey-1.jsonl under the state folder.
  a.pi_session_file = (state / "pi-sessions" / (a.pi_session_id + ".jsonl")).string();
  a.solvan_conversation_id = "solvan-" + journey;
  a.activation_receipt_activated_at = "2026-01-02T03:04:05.678Z";
  a.harness_user_message_id = "message-user-" + run_id;
  a.harness_assistant_message_id = "message-assistant-" + run_id;
  // Built from the authority itself, so it must come after the fields above are filled in.
  a.correlation = matching_correlation(a);
  // An existing file is left as it is: tests put earlier exchanges in it or ask for the same
  // authority again after a run, and a fresh header would wipe what Pi wrote.
  if (!std::filesystem::exists(a.pi_session_file)) {
    std::filesystem::create_directories(std::filesystem::path(a.pi_session_file).parent_path());
    // The session format is one JSON value a line, so the header ends with a newline and the next
    // entry starts on its own line. The "/tmp" folder is a placeholder that tests use to see
    // whether a turn changed the header.
    write_file(a.pi_session_file, write_compact(ordered_json{{"type", "session"},
                                                             {"version", 3},
                                                             {"id", a.pi_session_id},
                                                             {"timestamp", "2026-01-02T03:04:05.678Z"},
                                                             {"cwd", "/tmp"}}) +
                                      "\n");
  }
  return a;
}

// The Journey's thread document naming the authority's session as its
// ready generation 1, as the pre-admission check reads it.
inline void write_thread_document_in(const std::filesystem::path& state, const RunAuthority& a) {
  // The receipt repeats the Journey, thread, session and conversation ids and the activation time
  // found in the generation and thread around it; all are taken from the one authority so that
  // they agree.
  ordered_json receipt = {{"activatedAt", a.activation_receipt_activated_at},
                          {"commandAuthority", "installed"},
                          {"generation", 1},
                          {"journeyId", a.journey_id},
                          {"mode", "solvan"},
                          {"piSessionId", a.pi_session_id},
                          {"runtimeChannel", "user"},
                          {"schemaVersion", "1.0.0"},
                          {"solvanConversationId", a.solvan_conversation_id},
                          {"threadId", a.thread_id}};
  // Names the same session file as the authority. The status is "ready" and the number 1 is also
  // the authority's generation and the receipt's.
  ordered_json generation = {{"activatedAt", a.activation_receipt_activated_at},
                             {"activationReceipt", receipt},
                             {"createdAt", a.activation_receipt_activated_at},
                             {"generation", 1},
                             {"piSessionFile", a.pi_session_file},
                             {"piSessionId", a.pi_session_id},
                             {"solvanConversationId", a.solvan_conversation_id},
                             {"status", "ready"}};
  // The active generation is 1, which is the number of the sole element in the list.
  ordered_json thread = {{"activeGeneration", 1},
                         {"createdAt", a.activation_receipt_activated_at},
                         {"generations", ordered_json::array({generation})},
                         {"journeyId", a.journey_id},
                         {"runtimeChannel", "user"},
                         {"schemaVersion", "1.0.0"},
                         {"threadId", a.thread_id}};
  // One document for each Journey, so "journey-1" is stored as journey-threads/journey-1.json and
  // a second call for that Journey replaces it.
  std::filesystem::path path = state / "journey-threads" / (a.journey_id + ".json");
  std::filesystem::create_directories(path.parent_path());
  write_file(path,
             write_pretty(ordered_json{
                 {"savedAt", a.activation_receipt_activated_at}, {"schemaVersion", "1.0.0"}, {"thread", thread}}));
}

// Runs real workers of a real App against the fake Pi. A test makes an authority, writes the
// fake's script for its session, calls start and waits for the worker; then it compares the page's
// events, the journal on disk, the registry in memory and what the fake recorded. Several workers
// may run at once if their Journeys differ.
class TurnFixture : public HomeFixture {
 protected:
  // The order matters: the home is bound before the application looks for it, and the state folder
  // comes from the application, so authority() can't be used until this has run.
  void SetUp() override {
    HomeFixture::SetUp();
    solvan_home = make_home("solvan-home", "home-0001");
    write_binding(solvan_home);
    app = std::make_unique<App>(desktop);
    Result<std::filesystem::path> dir = home_state_dir(app->homes());
    ASSERT_TRUE(dir.ok()) << dir.error();
    state = *dir;
    install_fake_pi();
  }

  // A worker uses the application through a plain pointer, so destroying it under a running worker
  // would leave that pointer dangling. Each wait is bounded at 30 seconds, so one stuck worker
  // delays the end of the test but does not hang it.
  void TearDown() override {
    // Workers still running hold the application; wait for them.
    for (auto& finished : finished_) finished.wait_for(std::chrono::seconds(30));
    // The application goes before the base fixture takes down what it was set up on.
    app.reset();
    HomeFixture::TearDown();
  }

  // Puts the fake where the pinned Pi would be installed. The folder, package name, version and
  // lockfile hash come from the same pins the application reads, so a change of pins needs no
  // change here.
  void install_fake_pi() {
    Result<std::filesystem::path> runtime = current_runtime_dir();
    ASSERT_TRUE(runtime.ok()) << runtime.error();
    Result<PinnedPi> pins = pinned_pi(*runtime);
    ASSERT_TRUE(pins.ok()) << pins.error();
    std::filesystem::path install = install_dir(app_data(), *pins);
    std::filesystem::path package = install / "node_modules" / pins->package;
    std::filesystem::create_directories(package);
    // The receipt describes the install by the pinned values, except that its program is the
    // fake's script.
    write_file(install / kInstallReceiptFile, ordered_json{{"package", pins->package},
                                                           {"version", pins->version},
                                                           {"lockfileSha256", pins->lockfile_sha256},
                                                           {"bin", "fake-pi.mjs"}}
                                                  .dump());
    // The copy throws if the target exists, so this can run once for each install folder.
    std::filesystem::copy_file(fake_pi_source(), package / "fake-pi.mjs");
    ::chmod((package / "fake-pi.mjs").c_str(), 0755);
  }

  // Not a pure getter: the first call for a Journey also creates its session file in the state
  // folder.
  RunAuthority authority(const std::string& run_id, const std::string& journey = "journey-1") {
    return turn_authority_in(state, run_id, journey);
  }
  void write_thread_document(const RunAuthority& a) { write_thread_document_in(state, a); }

  // The fake Pi's script for the authority's session.
  void script(const RunAuthority& a, const nlohmann::json& steps) {
    // The script lies beside the session file, under the same name with ".script.json" added. It
    // belongs to the session and not to the run, so it must be written before start and a second
    // run of that Journey would find the same script.
    write_file(a.pi_session_file + ".script.json", steps.dump());
  }

  // What the fake Pi recorded about its run: argv, cwd, env, input.
  nlohmann::json run_record(const RunAuthority& a) {
    // An empty text gives a null value, which lets tests wait for the record by asking until it is
    // no longer null.
    std::string text = read_text(a.pi_session_file + ".run.json");
    return text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
  }

  // The defaults describe an ordinary Solvan turn: program "pi", no further arguments, no prompt
  // on standard input and no safe test mode.
  static ProviderConfig config(const std::string& mode = "solvan", std::string command = "pi",
                               std::vector<std::string> args = {}, bool use_stdin = false, bool safe = false) {
    return ProviderConfig{std::move(command), std::move(args), use_stdin, safe, mode};
  }

  // Admits the turn and runs its worker; `before` runs on the worker thread
  // first. The worker's end can be awaited with wait_finished.
  Outcome<RunTarget, ReserveThenStartError> start(const RunAuthority& a, ProviderConfig c,
                                                  std::string prompt = "Hello fake Pi",
                                                  std::function<void(const RunTarget&)> before = {}) {
    // The promise is shared because the worker's body must be copyable to be held in a
    // std::function, and a promise can only be moved.
    auto done = std::make_shared<std::promise<void>>();
    PiWorkerStart start;
    start.authority = a;
    start.thread_name = "quillmar-pi-" + a.journey_id;
    // The body outlives this call, so it holds the application by plain pointer and copies of the
    // rest; TearDown keeps the application alive for it.
    App* handle = app.get();
    start.body = [handle, a, c, prompt, before, done](RunTarget target) {
      // The turn is admitted by now, with its registry entry and journal record in place, but Pi
      // has not been started. Tests use this moment to cancel the run or to alter its record.
      if (before) before(target);
      ManagedStates& states = handle->states();
      // The command is built later, inside run_pi_process, which passes the home and a place for
      // the context guard; the guard is filled in through that reference and so belongs to the
      // caller.
      BuildTurnCommand build = [handle, a, c, prompt](BoundHome& home,
                                                      std::optional<solvan_context::TurnContextGuard>& guard) {
        return build_turn_command({home, handle->states().solvan_host, key_place(*handle), handle->events()}, a, c,
                                  prompt, guard);
      };
      run_pi_process(PiTurn{&states.pi_process, &states.journey_projection_persistence, handle->bound_home(),
                            handle->events(), std::move(build), target, prompt, c, a});
      // Set after the worker's whole run, so once wait_finished returns true the worker publishes
      // no further events.
      done->set_value();
    };
    BoundHome home = app->bound_home();
    // Admission is given the application's own compaction, outbox and journal services, so a start
    // here is held to the same checks on them.
    AdmissionServices admission{app->states().compaction, app->states().solvan_append_outbox,
                                turn_journals(*app, home)};
    auto started = reserve_then_start(app->states().pi_process, admission, a, c, std::move(start));
    // A refused start has no worker and leaves nothing to wait for. The futures therefore stand in
    // the order of the admitted starts, which is the index wait_finished_at takes.
    if (started.ok()) finished_.push_back(done->get_future());
    return started;
  }

  // Waits for the last started worker to return.
  bool wait_finished(std::chrono::seconds limit = std::chrono::seconds(30)) {
    // False both when the time runs out and when no worker was ever admitted.
    return !finished_.empty() && finished_.back().wait_for(limit) == std::future_status::ready;
  }
  // Index 0 is the first admitted worker; an index past the end gives false.
  bool wait_finished_at(size_t index, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return index < finished_.size() && finished_[index].wait_for(limit) == std::future_status::ready;
  }

  std::vector<SeenEvent> events_of(const std::string& run_id) { return seen_pi_events(desktop, run_id); }
  // The contents of one kind keep their order among themselves, but their places between events of
  // other kinds are lost.
  std::vector<std::string> contents(const std::string& run_id, const std::string& kind) {
    std::vector<std::string> out;
    for (const SeenEvent& e : events_of(run_id)) {
      if (e.kind == kind) out.push_back(e.content);
    }
    return out;
  }
  bool wait_for_event(const std::string& run_id, const std::string& kind,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    // True as soon as one event of the kind has come, even if the run has ended since; false when
    // the limit passes first.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (!contents(run_id, kind).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Opens the document anew on each call, so it sees what the worker has made durable so far. No
  // value means no path, no readable document or no record for this authority.
  std::optional<TurnJournalRecord> journal_record(const RunAuthority& a) {
    BoundHome home = app->bound_home();
    Result<std::filesystem::path> path = turn_journal_path(home, a.journey_id);
    if (!path) return std::nullopt;
    Result<TurnJournalDocument> document = read_turn_journal(*path);
    if (!document) return std::nullopt;
    return find_turn_journal_record(*document, journal_authority(a));
  }

  // The state is copied out under the registry's lock, since the worker may change the entry at
  // any time. No value means the run has no entry, which differs from Open, the state of a run not
  // yet ended.
  std::optional<TerminalState> registry_state(const RunAuthority& a) {
    PiProcessState& registry = app->states().pi_process;
    PoisonMutex::Guard guard = registry.mutex.lock();
    auto entry = registry.registry().matching_entry(RunTarget{a.journey_id, a.run_id});
    if (!entry.ok()) return std::nullopt;
    return entry.value()->terminal_state;
  }

  // Declared before the application, which is built on it, so that it is destroyed after it.
  FakeDesktop desktop;
  std::unique_ptr<App> app;
  std::filesystem::path solvan_home;
  std::filesystem::path state;

 private:
  // One future for each admitted worker, in the order of the starts.
  std::vector<std::future<void>> finished_;
};

}  // namespace quillmar::testing
