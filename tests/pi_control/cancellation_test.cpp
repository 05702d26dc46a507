/*
 * Checks how cancelling and reaping a Pi invocation change the registry entry, the turn's journal
 * record, the child process and the events together. Cancelling finds the run in the registry,
 * writes the intent to the journal, and after that flags the entry, kills a child if there is one
 * and announces the cancellation, so a failure leaves the earlier steps done. Reaping takes a
 * child that has already exited, ends its entry as ProcessDied and stores that outcome in the
 * journal, but leaves the lease to the release command. Apart from one turn run by a worker,
 * entries are built by hand, so nothing else changes them meanwhile.
 */
#include "pi_control/cancellation.h"
#include "main/app_calls.h"

#include <signal.h>

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pi_control/control_fixture.h"

namespace quillmar {
namespace {

using nlohmann::json;

class PiCancellation : public testing::ControlFixture {
 protected:
  // A running turn held still: its entry attached to a child that sleeps,
  // its journal record running, no worker.
  RunTarget running_by_hand(const RunAuthority& a, PiChildHandle* child = nullptr) {
    // The entry has to be reserved before a child can be attached to it. The journal is moved
    // separately, because a reservation leaves its record at Admitted.
    RunTarget target = reserve_by_hand(a);
    PiChildHandle attached = attach_by_hand(target, {"/bin/sleep", "60"});
    if (child) *child = attached;
    move_journal_to(a, TurnPhase::Running);
    return target;
  }
  // Returns the raw text, so that comparing two readings shows any write that changed the file,
  // whichever record it touched.
  std::string journal_text(const RunAuthority& a) {
    return testing::read_text(*testing::journal_path(*app, a.journey_id));
  }
};

TEST_F(PiCancellation, ARunningTurnGetsOneIntentOneKillAndOneCancelledEvent) {
  RunAuthority a = authority("run-1");
  PiChildHandle child;
  RunTarget target = running_by_hand(a, &child);
  // Taken before the cancellation, so that revision + 1 below proves a single write.
  const uint64_t revision = journal_record(a)->revision;

  Result<nlohmann::ordered_json> answer = cancel(target);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(answer->is_null());
  std::optional<TurnJournalRecord> record = journal_record(a);
  EXPECT_EQ(record->cancellation_intent, TurnCancellationIntent::Requested);
  // The intent does not end the turn: the phase stays Running until a terminal outcome is stored.
  EXPECT_EQ(record->phase, TurnPhase::Running);
  EXPECT_EQ(record->revision, revision + 1);
  ASSERT_TRUE(record->last_receipt);
  EXPECT_EQ(record->last_receipt->receipt_id, "cancellation-run-1");
  EXPECT_TRUE(entry_of(target).cancellation_requested);
  // Waits for the exit without collecting it. With CLD_KILLED, si_status is the signal number;
  // after a normal exit it would be the exit code.
  std::optional<siginfo_t> exit = testing::wait_exit_unreaped_for(child->child.pid());
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->si_code, CLD_KILLED);
  EXPECT_EQ(exit->si_status, SIGKILL);
  std::vector<testing::SeenEvent> events = events_of("run-1");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "cancelled");
  EXPECT_EQ(events[0].content, "Pi invocation cancelled.");
  EXPECT_EQ(events[0].authority, json(turn_journal_authority_json(journal_authority(a))));

  // The repeat while the entry still runs: null, no write, no event.
  const std::string journal = journal_text(a);
  answer = cancel(target);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(journal_text(a), journal);
  EXPECT_EQ(events_of("run-1").size(), 1u);
}

TEST_F(PiCancellation, ARepeatAfterAFailedKillKillsAgainWithoutWritingOrAnnouncing) {
  RunAuthority a = authority("run-1");
  PiChildHandle child;
  RunTarget target = running_by_hand(a, &child);

  BoundHome home = app->bound_home();
  // Called directly rather than through cancel(), to pass in a kill that fails while the journal
  // and the registry work as usual.
  Status first = cancel_pi_invocation(app->states().pi_process, turn_journals(*app, home), app->events(), target,
                                      [](PiChildProcess&) -> Status { return fail("Operation not permitted."); });
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "Could not cancel local Pi invocation: Operation not permitted.");
  EXPECT_EQ(journal_record(a)->cancellation_intent, TurnCancellationIntent::Requested);
  // The flag is set although the kill failed. The repeat finds the intent already recorded, so it
  // has just the kill left to do.
  EXPECT_TRUE(entry_of(target).cancellation_requested);
  EXPECT_FALSE(testing::has_exited(child->child.pid()));

  const std::string journal = journal_text(a);
  Result<nlohmann::ordered_json> repeat = cancel(target);
  ASSERT_TRUE(repeat.ok()) << repeat.error();
  EXPECT_TRUE(repeat->is_null());
  std::optional<siginfo_t> exit = testing::wait_exit_unreaped_for(child->child.pid());
  ASSERT_TRUE(exit) << "the repeat did not kill the child";
  EXPECT_EQ(exit->si_status, SIGKILL);
  EXPECT_EQ(journal_text(a), journal);
  // The event belongs to a first cancellation that succeeds. As that one failed at the kill, no
  // cancelled event is sent, not even after the repeat has killed the child.
  EXPECT_EQ(contents("run-1", "cancelled"), std::vector<std::string>{});
}

TEST_F(PiCancellation, AReservedEntryOnlyGetsTheIntentAndTheFlag) {
  RunAuthority a = authority("run-1");
  // No child is attached, so there is nothing to kill, yet the command succeeds and announces the
  // cancellation. The entry itself stays reserved and open.
  RunTarget target = reserve_by_hand(a);
  ASSERT_TRUE(cancel(target).ok());
  EXPECT_EQ(journal_record(a)->cancellation_intent, TurnCancellationIntent::Requested);
  EXPECT_EQ(journal_record(a)->phase, TurnPhase::Admitted);
  PiProcessTable::Entry entry = entry_of(target);
  EXPECT_TRUE(entry.cancellation_requested);
  EXPECT_EQ(entry.lease_phase, LeasePhase::Reserved);
  EXPECT_EQ(entry.terminal_state, TerminalState::Open);
  EXPECT_EQ(contents("run-1", "cancelled"), std::vector<std::string>{"Pi invocation cancelled."});
}

TEST_F(PiCancellation, AJournalThatCannotTakeTheIntentLeavesRegistryAndChildAlone) {
  struct Case {
    const char* name;
    std::function<void(const RunAuthority&)> prepare;
    std::string error;
  };
  // The rows make the journal fail in four ways: a record that is past cancelling, no file, text
  // that is not JSON, and a poisoned lock. Each gives its own error, which the command passes on
  // unchanged.
  const std::vector<Case> cases = {
      {"record already terminal", [this](const RunAuthority& a) { move_journal_to(a, TurnPhase::TerminalDurable); },
       "turn_journal_cancellation_stale"},
      {"record missing",
       [this](const RunAuthority& a) { std::filesystem::remove(*testing::journal_path(*app, a.journey_id)); },
       "turn_journal_record_missing"},
      {"journal unreadable",
       [this](const RunAuthority& a) { testing::write_file(*testing::journal_path(*app, a.journey_id), "{"); },
       "turn_journal_invalid"},
      {"stripe poisoned", [this](const RunAuthority& a) { testing::journal_stripe(*app, a.journey_id).poison(); },
       "turn_journal_unavailable"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    // A journal belongs to one Journey and its damage stays, so every row gets its own: the third
    // uses run-3 on journey-3.
    RunAuthority a = authority("run-" + std::to_string(n), "journey-" + std::to_string(n));
    RunTarget target = reserve_by_hand(a);
    PiChildHandle child = attach_by_hand(target, {"/bin/sleep", "60"});
    // The damage comes last, after the entry has its child, so that the flag and the kill are both
    // still possible when the journal refuses.
    c.prepare(a);
    Result<nlohmann::ordered_json> answer = cancel(target);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_FALSE(entry_of(target).cancellation_requested);
    EXPECT_FALSE(testing::has_exited(child->child.pid()));
    EXPECT_EQ(events_of(a.run_id).size(), 0u);
  }
}

TEST_F(PiCancellation, AnEndedInvocationRecordsTheIntentThenIsNotRunning) {
  RunAuthority a = authority("run-1");
  RunTarget target = running_by_hand(a);
  {
    PiProcessState& registry = app->states().pi_process;
    PoisonMutex::Guard guard = registry.mutex.lock();
    // Ends the entry in the registry alone. The journal record stays at Running and so still
    // accepts the intent, which remains there although the command then fails.
    ASSERT_EQ(registry.registry().terminalize(target, TerminalState::Completed), TerminalizeOutcome::Terminalized);
  }
  Result<nlohmann::ordered_json> answer = cancel(target);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "The targeted Pi invocation is not running.");
  EXPECT_EQ(journal_record(a)->cancellation_intent, TurnCancellationIntent::Requested);
  EXPECT_FALSE(entry_of(target).cancellation_requested);
  EXPECT_EQ(events_of("run-1").size(), 0u);
}

TEST_F(PiCancellation, ARunTheRegistryDoesNotHoldIsRefusedBeforeTheJournal) {
  RunAuthority a = authority("run-1");
  running_by_hand(a);
  const std::string journal = journal_text(a);
  // The first target has the right Journey and a wrong run, the second the reverse, so both parts
  // have to match an entry.
  for (const RunTarget& target : {RunTarget{"journey-1", "run-other"}, RunTarget{"journey-9", "run-1"}}) {
    Result<nlohmann::ordered_json> answer = cancel(target);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "The targeted Pi invocation does not exist or was replaced.");
  }
  EXPECT_EQ(journal_text(a), journal);

  // Comes last because the poisoned lock makes the registry unusable for the rest of the test. The
  // error differs from that of an unknown run, although this run exists.
  app->states().pi_process.mutex.poison();
  Result<nlohmann::ordered_json> answer = cancel(RunTarget{"journey-1", "run-1"});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Could not access the Pi process registry.");
}

TEST_F(PiCancellation, TheWorkerEndsACancelledTurnAsCancelled) {
  RunAuthority a = authority("run-1");
  // The scripted Pi takes the prompt and then hangs, so the turn does not end before it is
  // cancelled.
  script(a, json::array({{{"prompt", true}}, {{"hang", true}}}));
  ASSERT_TRUE(start(a, config()).ok());
  // Waits for Pi's answer to the prompt, so that the cancellation meets a started child and not an
  // entry that is merely reserved.
  ASSERT_TRUE(wait_for_stdout("run-1", R"("command":"prompt")"));
  ASSERT_TRUE(cancel(RunTarget{a.journey_id, a.run_id}).ok());
  ASSERT_TRUE(wait_finished());

  // The command has announced the cancellation, and the worker must not repeat it. Nor may it
  // report the killed child as an error; it adds the closing done event.
  EXPECT_EQ(contents("run-1", "cancelled"), std::vector<std::string>{"Pi invocation cancelled."});
  EXPECT_EQ(contents("run-1", "error"), std::vector<std::string>{});
  EXPECT_EQ(last_kind("run-1"), "done");
  EXPECT_EQ(registry_state(a), TerminalState::Cancelled);
  std::optional<TurnJournalRecord> record = journal_record(a);
  EXPECT_EQ(record->terminal_outcome, TurnTerminalOutcome::Cancelled);
  EXPECT_EQ(record->cancellation_intent, TurnCancellationIntent::Requested);
}

// Adds nothing to the fixture; it gives the reaping tests a suite name of their own.
class PiReap : public PiCancellation {};

TEST_F(PiReap, AnExitedChildIsReapedAsADeadProcessOnce) {
  RunAuthority a = authority("run-1");
  RunTarget target = reserve_by_hand(a);
  PiChildHandle child = attach_by_hand(target, {"/bin/sh", "-c", "exit 3"});
  move_journal_to(a, TurnPhase::Running);
  // Reaping a child that still runs would answer child_still_running. The exit is left uncollected
  // here, so that the command can read the status 3 itself.
  testing::wait_exit_unreaped(child->child.pid());

  Result<nlohmann::ordered_json> answer = reap(target);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->dump(),
            R"({"journeyId":"journey-1","runId":"run-1","status":"reaped","exitStatus":"exit status: 3"})");
  std::vector<testing::SeenEvent> events = events_of("run-1");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, "error");
  // "status" appears twice because the exit text inserted into the sentence itself begins with
  // "exit status".
  EXPECT_EQ(events[0].content,
            "Pi command exited with status exit status: 3 and its lease was never released; reaped at the "
            "Navigator's request.");
  EXPECT_EQ(events[1].kind, "done");
  EXPECT_EQ(events[1].content, "Pi invocation finished.");
  for (const auto& e : events) EXPECT_EQ(e.authority, json(turn_journal_authority_json(journal_authority(a))));
  PiProcessTable::Entry entry = entry_of(target);
  EXPECT_EQ(entry.terminal_state, TerminalState::ProcessDied);
  // Reaping frees the process capacity and drops the child, but the lease stops at Finalizing
  // until the release command at the end of the test.
  EXPECT_EQ(entry.lease_phase, LeasePhase::Finalizing);
  EXPECT_EQ(entry.capacity_state, ProcessCapacityState::Released);
  EXPECT_FALSE(entry.child);
  std::optional<TurnJournalRecord> record = journal_record(a);
  EXPECT_EQ(record->phase, TurnPhase::TerminalDurable);
  EXPECT_EQ(record->terminal_outcome, TurnTerminalOutcome::ProcessDied);
  EXPECT_EQ(record->last_receipt->receipt_id, "terminal-run-1-processdied");

  // The second call finds the entry ended. It has no exit status to give and must not send the two
  // events again.
  answer = reap(target);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->dump(),
            R"({"journeyId":"journey-1","runId":"run-1","status":"already_terminal","exitStatus":null})");
  EXPECT_EQ(events_of("run-1").size(), 2u);
  // The lease is the release command's.
  ASSERT_TRUE(command("release_pi_invocation_lease", {{"journeyId", "journey-1"}, {"runId", "run-1"}}).ok());
}

TEST_F(PiReap, AFailedJournalAdoptionStillReapsAndSaysTheLeaseStays) {
  RunAuthority a = authority("run-1");
  RunTarget target = reserve_by_hand(a);
  // In the shell $$ is its own process id, so it kills itself and the exit text names a signal
  // instead of an exit status.
  PiChildHandle child = attach_by_hand(target, {"/bin/sh", "-c", "kill -9 $$"});
  testing::wait_exit_unreaped(child->child.pid());
  std::filesystem::remove(*testing::journal_path(*app, a.journey_id));

  Result<nlohmann::ordered_json> answer = reap(target);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["exitStatus"], "signal: 9 (SIGKILL)");
  // Looks at the last error event, as the one about the exited command may come before it. Without
  // a durable outcome no done event follows, though the registry entry is ended all the same.
  EXPECT_EQ(contents("run-1", "error").back(),
            "Terminal turn evidence was not durable; native lease retained: turn_journal_record_missing");
  EXPECT_EQ(contents("run-1", "done"), std::vector<std::string>{});
  EXPECT_EQ(entry_of(target).terminal_state, TerminalState::ProcessDied);
}

TEST_F(PiReap, EntriesWithoutAnExitedChildAreLeftAsTheyAre) {
  RunAuthority running = authority("run-1", "journey-1");
  RunTarget alive = reserve_by_hand(running);
  PiChildHandle child = attach_by_hand(alive, {"/bin/sleep", "60"});
  RunAuthority reserved = authority("run-2", "journey-2");
  RunTarget waiting = reserve_by_hand(reserved);
  RunAuthority ended = authority("run-3", "journey-3");
  RunTarget finished = reserve_by_hand(ended);
  attach_by_hand(finished, {"/bin/cat"});
  {
    PiProcessState& registry = app->states().pi_process;
    PoisonMutex::Guard guard = registry.mutex.lock();
    ASSERT_EQ(registry.registry().terminalize(finished, TerminalState::Completed), TerminalizeOutcome::Terminalized);
  }
  struct Case {
    RunTarget target;
    std::string status;
  };
  // already_terminal is also the answer for the reserved entry, which has no child and is still
  // open. The status therefore means that there is nothing to reap, not that the turn has ended.
  for (const Case& c : std::vector<Case>{
           {alive, "child_still_running"}, {waiting, "already_terminal"}, {finished, "already_terminal"}}) {
    SCOPED_TRACE(c.target.run_id);
    Result<nlohmann::ordered_json> answer = reap(c.target);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ((*answer)["status"], c.status);
    EXPECT_TRUE((*answer)["exitStatus"].is_null());
    EXPECT_EQ(events_of(c.target.run_id).size(), 0u);
  }
  EXPECT_EQ(entry_of(alive).terminal_state, TerminalState::Open);
  EXPECT_EQ(entry_of(waiting).lease_phase, LeasePhase::Reserved);
  EXPECT_FALSE(testing::has_exited(child->child.pid()));
}

TEST_F(PiReap, AChildHeldByItsWorkerOrARunNotHeldFailsAtOnce) {
  RunAuthority a = authority("run-1");
  RunTarget target = reserve_by_hand(a);
  PiChildHandle child = attach_by_hand(target, {"/bin/sh", "-c", "exit 3"});
  testing::wait_exit_unreaped(child->child.pid());
  {
    // Holds the child's lock as a worker would. The command has to give up at once: waiting for
    // the lock would block this same thread for good.
    ChildLock::Guard held = child->lock.lock();
    Result<nlohmann::ordered_json> answer = reap(target);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Could not access the targeted Pi child process.");
  }
  // The failed attempt leaves the entry open, so the exited child is not recorded as dead before
  // its status could be read.
  EXPECT_EQ(entry_of(target).terminal_state, TerminalState::Open);

  Result<nlohmann::ordered_json> missing = reap(RunTarget{"journey-1", "run-other"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "The targeted Pi invocation does not exist or was replaced.");
}

}  // namespace
}  // namespace quillmar
