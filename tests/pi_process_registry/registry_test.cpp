/*
 * Checks the table that tracks Pi invocations, and the calls that control one child process. A run
 * is reserved, may get a child attached, is terminalized and then has its lease released;
 * terminalizing frees capacity while the entry stays until release or until a later reservation
 * retires it. Released targets are remembered for a while, so that a repeated cleanup is answered
 * as done and not as an error. The child tests use real `sleep` processes and reach them through a
 * lock, which a measurement must never wait for.
 */
#include "pi_process_registry/registry.h"

#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "pi_process_registry/pi_child_process.h"
#include "pi_process_registry/pi_process_state.h"
#include "pi_process_registry/registry_fixture.h"
#include "support/process_init.h"

namespace quillmar {
namespace {

using testing::run_authority_for;
using testing::sleeping_child;

// A refusal marks the test as failed but lets it go on with an empty target, since a function that
// returns a value can't use the ASSERT macros.
RunTarget reserve_ok(PiProcessTable& table, const std::string& journey, const std::string& thread,
                     const std::string& run) {
  auto reserved = table.reserve(run_authority_for(journey, thread, run), ProviderConfig{});
  EXPECT_TRUE(reserved.ok()) << journey << "/" << thread << "/" << run;
  return reserved.ok() ? reserved.value() : RunTarget{};
}

// Keeps the order of the inspection, so a comparison also checks that entries are sorted by key.
std::vector<std::string> threads_of(const PiInvocationRegistryInspection& inspection) {
  std::vector<std::string> out;
  for (const auto& e : inspection.entries) out.push_back(e.authority.journey_id + "|" + e.authority.thread_id);
  return out;
}

TEST(RegistryReserve, CapacityRefusalsWithTheirSentencesChangeNothing) {
  struct Case {
    std::string name;
    std::vector<RunAuthority> before;
    RunAuthority next;
    ReservationRefusal refusal;
    std::string sentence;
  };
  auto a = run_authority_for;
  // A Journey may hold three live runs and the table four. In the last case both limits are
  // reached, with three runs in j1 and four in all, and the Journey's refusal must win.
  const Case cases[] = {
      {"second in one workspace",
       {a("j1", "t1", "r1")},
       a("j1", "t1", "r2"),
       ReservationRefusal::WorkspaceOccupied,
       "This conversation already has an active or finalizing Pi invocation."},
      {"fourth in one Journey",
       {a("j1", "t1", "r1"), a("j1", "t2", "r2"), a("j1", "t3", "r3")},
       a("j1", "t4", "r4"),
       ReservationRefusal::JourneyShareExhausted,
       "This Journey is already running as much work as it can at once."},
      {"fifth live invocation",
       {a("j1", "t1", "r1"), a("j1", "t2", "r2"), a("j1", "t3", "r3"), a("j2", "t1", "r4")},
       a("j2", "t2", "r5"),
       ReservationRefusal::CapacityExhausted,
       "The global Pi process capacity is occupied."},
      {"the Journey test comes before capacity",
       {a("j1", "t1", "r1"), a("j1", "t2", "r2"), a("j1", "t3", "r3"), a("j2", "t1", "r4")},
       a("j1", "t4", "r5"),
       ReservationRefusal::JourneyShareExhausted,
       "This Journey is already running as much work as it can at once."},
  };
  for (const Case& c : cases) {
    PiProcessTable table;
    for (const RunAuthority& r : c.before) ASSERT_TRUE(table.reserve(r, ProviderConfig{}).ok()) << c.name;
    // The whole inspection is compared before and after, so a refused reservation that altered or
    // retired any entry would show up.
    const auto before = to_ordered_json(table.inspect());
    auto refused = table.reserve(c.next, ProviderConfig{});
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.refusal(), c.refusal) << c.name;
    EXPECT_EQ(reservation_refusal_message(refused.refusal()), c.sentence) << c.name;
    EXPECT_EQ(to_ordered_json(table.inspect()), before) << c.name;
    EXPECT_TRUE(table.released().empty()) << c.name;
  }
}

TEST(RegistryReserve, AFinishedRunInTheWorkspaceIsRetiredByTheNext) {
  PiProcessTable table;
  RunTarget first = reserve_ok(table, "j1", "t1", "r1");
  EXPECT_EQ(table.terminalize(first, TerminalState::Completed), TerminalizeOutcome::Terminalized);
  // The finished run still has its entry, and reserving the same workspace replaces it instead of
  // being refused as occupied. The table therefore stays at one entry.
  RunTarget second = reserve_ok(table, "j1", "t1", "r2");
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.live_count(), 1u);
  // The replaced run counts as released already, so a late cleanup for it succeeds and must leave
  // the new run's entry alone.
  auto released = table.release_lease(first);
  ASSERT_TRUE(released.ok());
  EXPECT_EQ(released.value(), LeaseRelease::AlreadyReleased);
  EXPECT_TRUE(table.matching_entry(second).ok());
}

TEST(RegistryReserve, AFullMapOfFinishedRunsRetiresTheSmallestKey) {
  PiProcessTable table;
  // "j|a" < "j|ab" < "j|b" < "k|a": the shorter of equal prefixes is smaller.
  for (auto [journey, thread, run] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"k", "a", "r4"}, {"j", "b", "r3"}, {"j", "ab", "r2"}, {"j", "a", "r1"}}) {
    // Reserved from the largest key to the smallest, so that retiring the oldest entry instead of
    // the smallest key would give a different result.
    RunTarget t = reserve_ok(table, journey, thread, run);
    EXPECT_EQ(table.terminalize(t, TerminalState::Cancelled), TerminalizeOutcome::Terminalized);
  }
  EXPECT_EQ(table.live_count(), 0u);
  // No run is live, but four finished entries fill the map. The fifth reservation retires "j|a",
  // which is run r1, and records it as released.
  reserve_ok(table, "m", "a", "r5");
  EXPECT_EQ(table.size(), 4u);
  EXPECT_EQ(threads_of(table.inspect()), (std::vector<std::string>{"j|ab", "j|b", "k|a", "m|a"}));
  EXPECT_EQ(table.released(), (std::deque<RunTarget>{{"j", "r1"}}));
}

TEST(RegistryTerminalize, OpenAndRepeatsAreRefusedAndTheLiveCountFallsOnce) {
  PiProcessTable table;
  RunTarget t = reserve_ok(table, "j1", "t1", "r1");
  // Open is the state of a run that hasn't ended, so it can't be used to end one, and the run
  // keeps its capacity.
  EXPECT_EQ(table.terminalize(t, TerminalState::Open), TerminalizeOutcome::NotTerminalized);
  EXPECT_EQ(table.live_count(), 1u);
  EXPECT_EQ(table.terminalize(t, TerminalState::ProcessDied), TerminalizeOutcome::Terminalized);
  // The first terminal state stands: the later Completed neither replaces ProcessDied nor lowers
  // the live count a second time.
  EXPECT_EQ(table.terminalize(t, TerminalState::Completed), TerminalizeOutcome::NotTerminalized);
  EXPECT_EQ(table.live_count(), 0u);
  EXPECT_EQ(table.terminalize({"j9", "r1"}, TerminalState::Completed), TerminalizeOutcome::Missing);
  const auto entry = table.inspect().entries.at(0);
  EXPECT_EQ(entry.terminal_state, TerminalState::ProcessDied);
  // Ending a run gives back its process capacity at once, while its lease stays in the finalizing
  // phase until cleanup.
  EXPECT_EQ(entry.lease_phase, LeasePhase::Finalizing);
  EXPECT_EQ(entry.process_capacity_state, ProcessCapacityState::Released);
}

TEST(RegistryRelease, LeaseCleanupAnswers) {
  PiProcessTable table;
  RunTarget running = reserve_ok(table, "j1", "t1", "r1");
  auto not_ready = table.release_lease(running);
  ASSERT_FALSE(not_ready.ok());
  EXPECT_EQ(target_error_message(not_ready.refusal()), "The targeted Pi invocation is not ready for lease cleanup.");

  RunTarget done = reserve_ok(table, "j1", "t2", "r2");
  table.terminalize(done, TerminalState::Completed);
  EXPECT_EQ(table.release_lease(done).value(), LeaseRelease::Released);
  EXPECT_EQ(table.release_lease(done).value(), LeaseRelease::AlreadyReleased);

  // A target names only a Journey and a run. j1 still has an entry under another run, so the
  // unknown run counts as replaced; "nobody" has no entry at all and is missing.
  auto replaced = table.release_lease({"j1", "never"});
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(target_error_message(replaced.refusal()), "The targeted Pi invocation was replaced by another run.");
  auto missing = table.release_lease({"nobody", "r1"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(target_error_message(missing.refusal()), "The targeted Pi invocation does not exist.");
}

TEST(RegistryRelease, OnlyTheLatestEightReleasedTargetsAreRemembered) {
  PiProcessTable table;
  RunTarget oldest = reserve_ok(table, "old", "t", "r0");
  table.terminalize(oldest, TerminalState::Completed);
  ASSERT_TRUE(table.release_lease(oldest).ok());
  // Eight more releases fill the memory and push out the oldest target, r0.
  for (int i = 1; i <= 8; ++i) {
    RunTarget t = reserve_ok(table, "j" + std::to_string(i), "t", "r");
    table.terminalize(t, TerminalState::Completed);
    ASSERT_TRUE(table.release_lease(t).ok());
  }
  EXPECT_EQ(table.released().size(), 8u);
  auto forgotten = table.release_lease(oldest);
  ASSERT_FALSE(forgotten.ok());
  EXPECT_EQ(forgotten.refusal(), TargetRefusal::Missing);
  // The forgotten target was Missing while its Journey had no entry. Once another run holds one,
  // the same call answers Replaced.
  RunTarget other = reserve_ok(table, "old", "t2", "r9");
  EXPECT_EQ(table.release_lease(oldest).refusal(), TargetRefusal::Replaced);
  (void)other;
}

TEST(RegistryChild, AttachHandOutAndDropOnTerminalize) {
  PiProcessTable table;
  RunTarget t = reserve_ok(table, "j1", "t1", "r1");
  // A reservation alone has no child yet, so there is no handle to give out.
  EXPECT_EQ(table.child_handle(t).refusal(), TargetRefusal::NotRunning);
  // Cancelled before any child exists: attaching must report this, so that the caller can act on a
  // cancellation that had nothing to stop at the time.
  table.matching_entry_mut(t).value()->cancellation_requested = true;
  PiChildHandle child = sleeping_child();
  auto attached = table.attach_child(t, child);
  ASSERT_TRUE(attached.ok());
  EXPECT_TRUE(attached.value());  // the cancellation requested before the child was attached
  EXPECT_EQ(table.child_handle(t).value(), child);
  EXPECT_EQ(table.attach_child(t, child).refusal(), TargetRefusal::NotRunning);
  ASSERT_EQ(table.running_child_handles().size(), 1u);
  table.terminalize(t, TerminalState::Cancelled);
  EXPECT_EQ(table.child_handle(t).refusal(), TargetRefusal::NotRunning);
  EXPECT_TRUE(table.running_child_handles().empty());
  // Only the test's own reference is left, which proves that the table let go of the child when
  // the run ended. A reference kept there would hold the process alive, since dropping the last
  // handle is what kills it.
  EXPECT_EQ(child.use_count(), 1);
  EXPECT_EQ(table.attach_child(t, sleeping_child()).refusal(), TargetRefusal::NotRunning);
  // The refused attachments must not keep a reference either, so the count is still 1 afterwards.
  EXPECT_EQ(table.attach_child({"j1", "other"}, child).refusal(), TargetRefusal::Replaced);
  EXPECT_EQ(child.use_count(), 1);
}

TEST(RegistryInspect, EmptyRegistryJson) {
  PiProcessTable table;
  EXPECT_EQ(to_ordered_json(table.inspect()).dump(),
            R"({"schemaVersion":"0.1.0","limit":4,"journeyWorkspaceShare":3,"processCapacityInUse":0,"entries":[]})");
}

TEST(RegistryInspect, MeasuredLivenessNeverWaits) {
  PiProcessTable table;
  RunTarget t = reserve_ok(table, "j1", "t1", "r1");
  // Reserved second but sorted first, so j0 is entry 0 and has no child, while the run with the
  // child is entry 1.
  reserve_ok(table, "j0", "t1", "r0");
  PiChildHandle child = sleeping_child();
  ASSERT_TRUE(table.attach_child(t, child).ok());
  // Returns the liveness of entry 1 and checks along the way that the entry without a child stays
  // Absent, measured or not.
  auto liveness = [&](bool measured) {
    auto inspection = measured ? table.inspect_measured(measure_child_liveness) : table.inspect();
    EXPECT_EQ(inspection.entries.at(0).authority.journey_id, "j0");
    EXPECT_EQ(inspection.entries.at(0).child_liveness, ChildLiveness::Absent);
    return inspection.entries.at(1).child_liveness;
  };
  EXPECT_EQ(liveness(false), ChildLiveness::Unknown);
  EXPECT_EQ(liveness(true), ChildLiveness::Running);
  {
    // While this thread holds the child's lock, another thread measures. It must answer Unknown at
    // once; if it waited for the lock, the join below would never return, because the guard is
    // released only after it.
    ChildLock::Guard held = child->lock.lock();
    std::thread other([&] { EXPECT_EQ(liveness(true), ChildLiveness::Unknown); });
    other.join();
  }
  ASSERT_TRUE(control_child_handle(child, pi_child_kill).ok());
  // Waits until the killed process has ended, so that the next measurement can't still find it
  // running.
  child->child.wait();
  EXPECT_EQ(liveness(true), ChildLiveness::Exited);
  // A poisoned lock makes the state unknowable even though the child was seen to exit, and control
  // calls are refused as unavailable.
  child->lock.poison();
  EXPECT_EQ(liveness(true), ChildLiveness::Unknown);
  EXPECT_TRUE(control_child_handle(child, pi_child_kill).refusal().unavailable);
  // This inspection is unmeasured, hence "unknown". The JSON leaves out the session file, the
  // harness conversation id and the activation time that the authority also holds.
  const auto entry = to_ordered_json(table.inspect().entries.at(1));
  EXPECT_EQ(entry.dump(),
            R"({"authority":{"schemaVersion":"0.1.0","journeyId":"j1","runId":"r1","turnId":"turn-r1",)"
            R"("threadId":"t1","generation":1,"piSessionId":"session-1","solvanConversationId":"conversation-1",)"
            R"("harnessUserMessageId":"user-r1","harnessAssistantMessageId":"assistant-r1"},"leasePhase":"running",)"
            R"("processCapacityState":"running","cancellationState":"none","terminalState":"open",)"
            R"("childLiveness":"unknown"})");
}

TEST(RegistryChildControl, SteeringWriteFollowsTheRpcState) {
  // A child made without solvan mode never takes steering.
  PiChildHandle plain = sleeping_child(false);
  auto refused = control_child_handle(plain, [](PiChildProcess& c) { return pi_child_steering_write(c, "{}\n"); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.refusal().error.text, "The targeted Pi invocation is not accepting Steering.");

  PiChildHandle rpc = sleeping_child(true);
  // Before the first RPC write a steering write is not an error but gives an empty value, which
  // tells "not yet" apart from "no longer".
  auto early = control_child_handle(rpc, [](PiChildProcess& c) { return pi_child_steering_write(c, "{}\n"); });
  ASSERT_TRUE(early.ok());
  EXPECT_FALSE(early.value().has_value());
  ASSERT_TRUE(control_child_handle(rpc, [](PiChildProcess& c) { return pi_child_rpc_write(c, "{}\n"); }).ok());
  auto steered = control_child_handle(rpc, [](PiChildProcess& c) { return pi_child_steering_write(c, "{}\n"); });
  ASSERT_TRUE(steered.ok());
  // Once the RPC has begun, the write hands back the child's own responses object, the same one
  // and not a copy of it.
  EXPECT_EQ(*steered.value(), rpc->responses);

  ASSERT_TRUE(control_child_handle(rpc, pi_child_close_input).ok());
  auto closed = control_child_handle(rpc, [](PiChildProcess& c) { return pi_child_rpc_write(c, "{}\n"); });
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.refusal().error.text, "Pi RPC stdin is unavailable.");
  // The input is closed as well by now, so the sentence about steering shows that the settled
  // state is tested before the pipe.
  rpc->settled = true;
  auto settled = control_child_handle(rpc, [](PiChildProcess& c) { return pi_child_steering_write(c, "{}\n"); });
  EXPECT_EQ(settled.refusal().error.text, "The targeted Pi invocation is not accepting Steering.");
  EXPECT_TRUE(control_child_handle(rpc, pi_child_read_settled).value());
  // Closing the input doesn't end the sleep, so the poll finds no exit status and returns without
  // waiting.
  EXPECT_FALSE(control_child_handle(rpc, pi_child_exit_poll).value().has_value());
}

TEST(RegistryChildControl, FailedWritesAndKillsGiveTheSystemsTextAlone) {
  init_process();  // a write to the broken pipe fails with EPIPE instead of raising SIGPIPE
  PiChildHandle rpc = sleeping_child(true);
  // A successful first write opens the RPC, so the later steering write gets as far as the broken
  // pipe instead of returning empty.
  ASSERT_TRUE(control_child_handle(rpc, [](PiChildProcess& c) { return pi_child_rpc_write(c, "{}\n"); }).ok());
  // Ended and reaped behind the handle's back: its input pipe is broken and
  // its pid is gone.
  const pid_t pid = rpc->child.pid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  // Reaping matters: until then the pid still belongs to a zombie, and a kill sent to it would
  // succeed instead of failing with "No such process".
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);

  auto written = control_child_handle(rpc, [](PiChildProcess& c) { return pi_child_rpc_write(c, "{}\n"); });
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.refusal().error.text, "Broken pipe");
  auto steered = control_child_handle(rpc, [](PiChildProcess& c) { return pi_child_steering_write(c, "{}\n"); });
  ASSERT_FALSE(steered.ok());
  EXPECT_EQ(steered.refusal().error.text, "Broken pipe");
  // The handle hasn't seen the exit, so it still sends the signal, and the system's answer comes
  // back with no prefix added.
  auto killed = control_child_handle(rpc, pi_child_kill);
  ASSERT_FALSE(killed.ok());
  EXPECT_EQ(killed.refusal().error.text, "No such process");
}

}  // namespace
}  // namespace quillmar
