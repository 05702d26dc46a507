// The turn fixture plus what the control commands need around a turn: the
// staged conversation that the steering check reads, registry entries
// reserved and attached by hand (no worker) to hold a turn still at one
// step, and waits on a child's exit that leave it unreaped.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "conversation_projection/projection_paths.h"
#include "main/app_calls.h"
#include "main/command_table.h"
#include "main/dispatcher.h"
#include "pi_control/steering.h"
#include "pi_terminal_evidence/execution_evidence.h"
#include "pi_worker/turn_fixture.h"
#include "turn_journal/turn_transitions.h"

namespace quillmar::testing {

// The staged conversation of the authority's generation listing `turn_ids`
// (each with the authority's run id) among its reconciliation turns.
inline void write_staged_conversation_in(const std::filesystem::path& state, const RunAuthority& a,
                                         const std::vector<std::string>& turn_ids) {
  ordered_json turns = ordered_json::array();
  for (const std::string& turn : turn_ids) turns.push_back({{"turnId", turn}, {"runId", a.run_id}});
  ordered_json document = {{"schemaVersion", "1.0.0"},
                           {"savedAt", a.activation_receipt_activated_at},
                           {"conversation",
                            {{"id", a.thread_id},
                             {"journeyId", a.journey_id},
                             {"liveIdentity",
                              {{"journeyId", a.journey_id},
                               {"harnessConversationId", a.harness_conversation_id},
                               {"generation", a.generation},
                               {"piSessionId", a.pi_session_id},
                               {"piSessionFile", a.pi_session_file},
                               {"solvanConversationId", a.solvan_conversation_id},
                               {"activationReceiptActivatedAt", a.activation_receipt_activated_at}}},
                             {"messages", ordered_json::array()},
                             {"reconciliation", {{"turns", turns}}}}}};
  // The path depends on journey, thread and generation, not on the turn. Authorities that differ
  // only in their turn therefore share one document, which is why the callers pass a list of turn
  // ids.
  Result<std::filesystem::path> path = conversation_projection_path_at(state, a.journey_id, a.thread_id, a.generation);
  // A failed assertion here leaves only this helper; the calling test goes on unless it checks for
  // a fatal failure.
  ASSERT_TRUE(path.ok()) << path.error();
  std::filesystem::create_directories(path->parent_path());
  write_file(*path, write_pretty(document));
}

// The page's steering request.
inline nlohmann::json steering_request_json(const RunAuthority& a, const std::string& request_id,
                                            const std::string& text, int sequence = 1,
                                            const std::string& version = "0.1.0") {
  // The defaults, version "0.1.0" and sequence 1, satisfy the steering contract, so a test
  // overrides just the field it is about.
  return nlohmann::json{{"schemaVersion", version},
                        {"requestId", request_id},
                        {"runAuthority", run_authority_json(a)},
                        {"text", text},
                        {"sequence", sequence}};
}

// Blocks until the process has ended, leaving it for its owner to reap.
inline siginfo_t wait_exit_unreaped(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT keeps the ended child waitable, so its owner can still collect the status. An
  // interrupted wait is repeated; another failure ends the loop too, and then si_pid does not name
  // the child.
  while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  return info;
}

// The same, giving up after `limit`.
inline std::optional<siginfo_t> wait_exit_unreaped_for(pid_t pid,
                                                       std::chrono::seconds limit = std::chrono::seconds(20)) {
  // The steady clock keeps the limit independent of changes to the system time. Because the test
  // stands at the end of the loop, the child is looked at once even with a limit of zero.
  auto until = std::chrono::steady_clock::now() + limit;
  do {
    siginfo_t info{};
    // With WNOHANG the call also returns 0 while the child is still running, and si_pid is then 0.
    // Comparing it with the pid, on a freshly zeroed info, is what tells an exit from "nothing
    // yet".
    if (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid == pid) return info;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < until);
  // Errors are polled through like a running child, so an empty result can also mean that the
  // child was already reaped.
  return std::nullopt;
}

// Whether the process has ended, without waiting or reaping.
inline bool has_exited(pid_t pid) {
  siginfo_t info{};
  // A child that was already reaped fails here and reads as false, so false does not prove that
  // the process is still running.
  if (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT | WNOHANG) != 0) return false;
  return info.si_pid == pid;
}

// A turn is built by hand in the order staged_authority, reserve_by_hand, attach_by_hand, and can
// be stopped after any of these steps. The helpers that touch the registry lock its mutex
// themselves and release it on return, so a test must not hold that lock while calling them.
// Commands go through the application's command table, as a page's call would.
class ControlFixture : public TurnFixture {
 protected:
  // A turn that passes the steering check: its thread document and its
  // staged conversation.
  RunAuthority staged_authority(const std::string& run_id, const std::string& journey = "journey-1") {
    RunAuthority a = authority(run_id, journey);
    write_thread_document(a);
    // Only this turn is listed. An authority with another turn id fails the steering check until
    // the document is written again with that id in it.
    write_staged_conversation_in(state, a, {a.turn_id});
    return a;
  }

  // A registry entry and an admitted journal record, without a worker.
  RunTarget reserve_by_hand(const RunAuthority& a) {
    RunTarget target{a.journey_id, a.run_id};
    {
      // The block ends the registry lock before the journal is written, so the registry is not
      // held during the file work.
      PiProcessState& registry = app->states().pi_process;
      PoisonMutex::Guard guard = registry.mutex.lock();
      auto reserved = registry.registry().reserve(a, config());
      EXPECT_TRUE(reserved.ok());
    }
    Result<TurnJournalRecord> admitted = testing::admit_journal(*app, journal_authority(a));
    EXPECT_TRUE(admitted.ok()) << admitted.error();
    return target;
  }

  // Spawns `argv` (its input a pipe) as the entry's RPC-mode child.
  PiChildHandle attach_by_hand(const RunTarget& target, std::vector<std::string> argv, bool prompt_written = true) {
    SpawnOptions options;
    options.argv = std::move(argv);
    // The open pipe keeps a child such as /bin/cat blocked on its input and therefore alive, while
    // output sent to null needs no reader.
    options.stdin_mode = Stdio::Pipe;
    options.stdout_mode = Stdio::Null;
    options.stderr_mode = Stdio::Null;
    Result<ChildProcess> spawned = spawn(options);
    EXPECT_TRUE(spawned.ok()) << spawned.error();
    auto child = std::make_shared<PiChildProcess>(std::move(spawned).value(), true);
    // Set before the child is attached, so nobody finds it in the registry with the wrong value.
    // No prompt is really sent: the flag alone decides whether a steer is answered "waiting" or
    // goes on to the child's other checks.
    child->rpc_line_written = prompt_written;
    PiProcessState& registry = app->states().pi_process;
    PoisonMutex::Guard guard = registry.mutex.lock();
    // The registry and the caller share one child object, so a test can change its state through
    // the returned handle and steering sees the change.
    EXPECT_TRUE(registry.registry().attach_child(target, child).ok());
    return child;
  }

  // Needs an existing journal record. The terminal phase is reached by adopting an outcome, every
  // other phase by one requested transition, so whether a phase can be reached directly from the
  // current one is up to the transition policy.
  void move_journal_to(const RunAuthority& a, TurnPhase phase) {
    std::optional<TurnJournalRecord> record = journal_record(a);
    ASSERT_TRUE(record);
    // The terminal record gets the outcome ProcessDied with empty evidence, as for a turn whose
    // child left nothing behind.
    if (phase == TurnPhase::TerminalDurable) {
      ASSERT_TRUE(testing::adopt_journal(*app, journal_authority(a), TurnTerminalOutcome::ProcessDied,
                                         empty_terminal_evidence())
                      .ok());
      return;
    }
    TurnTransitionRequest request;
    request.receipt_id = running_receipt_id(a.run_id);
    // Revision and phase come from the record read above, so the request describes a step from
    // exactly the state that was seen.
    request.expected_revision = record->revision;
    request.expected_phase = record->phase;
    request.next_phase = phase;
    Result<std::filesystem::path> path = testing::journal_path(*app, a.journey_id);
    ASSERT_TRUE(path.ok());
    // The journey's stripe stays locked until the function returns and so covers the whole
    // transition.
    PoisonMutex::Guard stripe = testing::journal_stripe(*app, a.journey_id).lock();
    Result<TurnJournalRecord> moved = transition_turn_with_policy(*path, journal_authority(a), request, false);
    ASSERT_TRUE(moved.ok()) << moved.error();
  }

  // Returns a copy taken under the lock. It can be inspected after the lock is gone, but later
  // changes to the entry itself do not appear in it.
  PiProcessTable::Entry entry_of(const RunTarget& target) {
    PiProcessState& registry = app->states().pi_process;
    PoisonMutex::Guard guard = registry.mutex.lock();
    auto entry = registry.registry().matching_entry(target);
    EXPECT_TRUE(entry.ok());
    return *entry.value();
  }

  // Going through the table includes the argument reading and its error prefix in the test. The
  // name must exist there, since the lookup is dereferenced directly.
  Result<nlohmann::ordered_json> command(const std::string& name, const nlohmann::json& args) {
    return run_command(*app, *find_command(name), args);
  }
  Result<nlohmann::ordered_json> steer(const RunAuthority& a, const std::string& request_id, const std::string& text,
                                       int sequence = 1) {
    return command("steer_pi_invocation", {{"request", steering_request_json(a, request_id, text, sequence)}});
  }
  // Cancelling and reaping name the run by journey and run id alone, whereas a steer carries the
  // whole run authority.
  Result<nlohmann::ordered_json> cancel(const RunTarget& target) {
    return command("cancel_pi_invocation", {{"journeyId", target.journey_id}, {"runId", target.run_id}});
  }
  Result<nlohmann::ordered_json> reap(const RunTarget& target) {
    return command("reap_exited_pi_child", {{"journeyId", target.journey_id}, {"runId", target.run_id}});
  }

  // A run without events gives an empty string, so a comparison fails normally instead of reading
  // the back of an empty vector.
  std::string last_kind(const std::string& run_id) {
    std::vector<SeenEvent> events = events_of(run_id);
    return events.empty() ? "" : events.back().kind;
  }

  // Waits until a "stdout" event of the run holds `fragment`.
  bool wait_for_stdout(const std::string& run_id, const std::string& fragment,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      // All stdout events are read again on each pass, so a line that arrived before the call
      // counts as well. The fragment must lie within one event.
      for (const std::string& line : contents(run_id, "stdout")) {
        if (line.find(fragment) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

}  // namespace quillmar::testing
