/*
 * Takes Pi runs through reserving, admitting and starting on a real App with a fake desktop, then
 * looks at the registry, the turn journal and the refusal text. A start first reserves an entry in
 * the registry and is then admitted against compaction, outbox and journal state, so a refusal at
 * that second stage leaves an entry that has to be released. Poisoned locks put those states out
 * of reach. The shutdown tests attach sleeping child processes to entries and check which of them
 * get killed.
 */
#include "invocation_admission/admission.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/fake_desktop.h"
#include "gtest/gtest.h"
#include "invocation_admission/busy.h"
#include "main/app_parts.h"
#include "pi_process_registry/registry_fixture.h"
#include "solvan_append_outbox/turn_exchange.h"
#include "solvan_home/home_test_fixture.h"
#include "support/thread_name.h"
#include "turn_journal/turn_transitions.h"

namespace quillmar {
namespace {

using testing::run_authority_for;
using testing::sleeping_child;

class Admission : public testing::HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    write_binding(make_home("home", "home-0001"));
  }

  // The thread name is the prefix plus the Journey id, so journey-1 runs on quillmar-pi-journey-1.
  // The default body does nothing, for tests that care only about admission.
  PiWorkerStart worker(
      const RunAuthority& authority, std::function<void(RunTarget)> body = [](RunTarget) {}) {
    return PiWorkerStart{authority, "quillmar-pi-" + authority.journey_id, std::move(body)};
  }
  Outcome<RunTarget, ReserveThenStartError> start(
      const RunAuthority& authority, std::function<void(RunTarget)> body = [](RunTarget) {}) {
    BoundHome home = app.bound_home();
    AdmissionServices admission{app.states().compaction, app.states().solvan_append_outbox, turn_journals(app, home)};
    return reserve_then_start(registry(), admission, authority, ProviderConfig{}, worker(authority, std::move(body)));
  }
  PiProcessState& registry() { return app.states().pi_process; }
  // The start command's text for a refused start, after the release.
  std::string failure_text(const ReserveThenStartError& error) {
    // The release is an argument, so it has finished before the text is built. Calling
    // failure_text therefore has an effect: until then a run refused at admission keeps its
    // registry entry and pi_turns_idle stays false.
    return start_failure_text(error, release_failed_admission(registry(), error));
  }
  // A journal that cannot be read also gives 0, but the EXPECT has then already failed the test,
  // so 0 in a passing test means a document without records.
  size_t journal_records(const std::string& journey) {
    BoundHome home = app.bound_home();
    Result<std::filesystem::path> path = turn_journal_path(home, journey);
    EXPECT_TRUE(path.ok());
    Result<TurnJournalDocument> document = read_turn_journal(*path);
    EXPECT_TRUE(document.ok()) << (document.ok() ? "" : document.error());
    return document.ok() ? document->records.size() : 0;
  }

  testing::FakeDesktop desktop;
  App app{desktop};
};

TEST_F(Admission, AStartedRunIsAdmittedAndItsWorkerGetsTheTarget) {
  RunAuthority authority = run_authority_for("journey-1", "thread-1", "run-1");
  std::promise<std::pair<RunTarget, std::string>> ran;
  auto started = start(authority, [&](RunTarget target) {
    ran.set_value({target, std::string(current_thread_name())});
  });
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(started.value(), (RunTarget{"journey-1", "run-1"}));
  auto [target, name] = ran.get_future().get();
  EXPECT_EQ(target, started.value());
  EXPECT_EQ(name, "quillmar-pi-journey-1");
  EXPECT_EQ(journal_records("journey-1"), 1u);
  PoisonMutex::Guard guard = registry().mutex.lock();
  // The body attached no child, so the lease is still Reserved although the worker has run.
  EXPECT_EQ(registry().registry().inspect().entries.at(0).lease_phase, LeasePhase::Reserved);
}

TEST_F(Admission, ACompactionInFlightRefusesAndTheReservationIsReleased) {
  RunAuthority authority = run_authority_for("journey-1", "thread-1", "run-1");
  app.states().compaction.journeys.insert("journey-1");
  bool ran = false;
  auto refused = start(authority, [&](RunTarget) { ran = true; });
  ASSERT_FALSE(refused.ok());
  const ReserveThenStartError& error = refused.refusal();
  EXPECT_EQ(error.kind, ReserveThenStartError::Kind::StartFailed);
  EXPECT_EQ(error.start.kind, PiInvocationStartError::Kind::Admission);
  EXPECT_TRUE(error.terminalized);
  {
    // The entry is terminal and no longer live, yet still listed because its lease is held. This
    // block ends before failure_text does the release through the same state.
    PoisonMutex::Guard guard = registry().mutex.lock();
    EXPECT_EQ(registry().registry().inspect().entries.at(0).terminal_state, TerminalState::SpawnFailed);
    EXPECT_EQ(registry().registry().live_count(), 0u);
  }
  EXPECT_EQ(failure_text(error),
            "Pi invocation admission failed: A compaction is in flight for this Journey; send after it completes.");
  EXPECT_TRUE(pi_turns_idle(registry()));
  EXPECT_EQ(journal_records("journey-1"), 0u);
  EXPECT_FALSE(ran);

  app.states().compaction.journeys.clear();
  EXPECT_TRUE(start(authority).ok());
}

// No Journey is in the compaction set here; the poisoned lock alone causes the refusal, since a
// set that cannot be read cannot rule a compaction out.
TEST_F(Admission, APoisonedCompactionLockCountsAsInFlight) {
  app.states().compaction.mutex.poison();
  auto refused = start(run_authority_for("journey-1", "thread-1", "run-1"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.refusal().start.text, kCompactionInFlight);
}

TEST_F(Admission, AJournalFailureIsTheAdmissionText) {
  RunAuthority authority = run_authority_for("journey-1", "thread-1", "run-1");
  turn_journal_stripe(app.states().journey_projection_persistence, "journey-1").poison();
  auto refused = start(authority);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(failure_text(refused.refusal()), "Pi invocation admission failed: turn_journal_unavailable");
  EXPECT_TRUE(pi_turns_idle(registry()));
}

// The outbox lock is poisoned for both starts, and the Journey's own journal decides whether that
// matters: journey-2 has no completed turn and starts, while journey-1 has one and is refused.
TEST_F(Admission, OwedDeliveryDebtBehindAPoisonedOutboxLockRefusesTheTurn) {
  app.states().solvan_append_outbox.mutex.poison();
  EXPECT_TRUE(start(run_authority_for("journey-2", "thread-2", "run-2")).ok());  // no debt, no outbox read

  TurnJournalDocument document;
  document.records.push_back(testing::completed_record());
  BoundHome home = app.bound_home();
  ASSERT_TRUE(write_turn_journal(*turn_journal_path(home, "journey-1"), document, "", std::nullopt).ok());
  auto refused = start(run_authority_for("journey-1", "thread-1", "run-3"));
  ASSERT_FALSE(refused.ok());
  {
    PoisonMutex::Guard guard = registry().mutex.lock();
    const auto entries = registry().registry().inspect().entries;
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const auto& entry) { return entry.terminal_state == TerminalState::SpawnFailed; }),
              1);
  }
  EXPECT_EQ(failure_text(refused.refusal()), "Pi invocation admission failed: solvan_append_outbox_unavailable");
}

TEST_F(Admission, RefusedReservationsKeepTheirSentences) {
  // Thread and run ids all differ, so the fourth start is refused for the number of runs in the
  // Journey, not for a repeated id.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(start(run_authority_for("journey-1", "thread-" + std::to_string(i), "run-" + std::to_string(i))).ok());
  }
  auto refused = start(run_authority_for("journey-1", "thread-4", "run-4"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.refusal().kind, ReserveThenStartError::Kind::ReservationRefused);
  EXPECT_EQ(failure_text(refused.refusal()), "This Journey is already running as much work as it can at once.");
  EXPECT_EQ(journal_records("journey-1"), 3u);
}

TEST_F(Admission, APoisonedRegistryRefusesBusiesAndShutsDownNothing) {
  PiChildHandle child = sleeping_child();
  RunTarget target;
  {
    PoisonMutex::Guard guard = registry().mutex.lock();
    // The child is attached while the lock still works. With a readable registry, shutdown would
    // kill it, so its survival at the end shows that a poisoned registry is left alone.
    target = registry().registry().reserve(run_authority_for("journey-1", "thread-1", "run-0"), {}).value();
    ASSERT_TRUE(registry().registry().attach_child(target, child).ok());
  }
  registry().mutex.poison();
  auto refused = start(run_authority_for("journey-2", "thread-1", "run-1"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.refusal().kind, ReserveThenStartError::Kind::RegistryUnavailable);
  EXPECT_EQ(failure_text(refused.refusal()), "Could not reserve the Pi process registry.");
  EXPECT_TRUE(desktop_is_busy(app));
  EXPECT_FALSE(pi_turns_idle(registry()));
  shutdown_pi_invocations(registry());
  EXPECT_FALSE(child->child.try_wait().has_value());
}

// The compaction command's side of the rule: it enters a Journey only while
// holding the registry lock and only when the registry holds none of its runs.
bool begin_compaction(App& app, const std::string& journey) {
  PiProcessState& state = app.states().pi_process;
  PoisonMutex::Guard guard = state.mutex.lock();
  for (const auto& e : state.registry().inspect().entries) {
    if (e.authority.journey_id == journey) return false;
  }
  // Taken while the registry lock is still held. A turn reserves before it looks at compactions,
  // so either the loop above sees its entry or the turn finds the Journey inserted here. Letting
  // go of the registry between check and insert would open a gap in which both pass.
  PoisonMutex::Guard compaction = app.states().compaction.mutex.lock();
  app.states().compaction.journeys.insert(journey);
  return true;
}

TEST_F(Admission, ACompactionAndATurnOfOneJourneyNeverBothPass) {
  int turns = 0, compactions = 0;
  for (int i = 0; i < 40; ++i) {
    RunAuthority authority = run_authority_for("journey-1", "thread-1", "run-" + std::to_string(i));
    std::atomic<bool> go{false};
    bool compacted = false;
    std::thread compaction([&] {
      while (!go.load()) std::this_thread::yield();
      compacted = begin_compaction(app, "journey-1");
    });
    go = true;
    auto started = start(authority);
    // compacted is a plain bool written by the other thread, so it may be read only after the
    // join.
    compaction.join();
    EXPECT_FALSE(started.ok() && compacted) << "iteration " << i;
    turns += started.ok();
    compactions += compacted;
    app.states().compaction.journeys.clear();
    // Clears the registry for the next round, whichever side won. If run-0 kept its lease,
    // begin_compaction would find journey-1 registered in every later round and the race would no
    // longer be tested.
    PoisonMutex::Guard guard = registry().mutex.lock();
    RunTarget target{authority.journey_id, authority.run_id};
    registry().registry().terminalize(target, TerminalState::Completed);
    (void)registry().registry().release_lease(target);
  }
  EXPECT_GT(turns + compactions, 0);
}

class Shutdown : public Admission {};

TEST_F(Shutdown, KillsTheRunningChildrenWithoutWaitingOrChangingTheRegistry) {
  std::vector<PiChildHandle> children;
  PiChildHandle reserved_only = sleeping_child();
  {
    PoisonMutex::Guard guard = registry().mutex.lock();
    PiProcessTable& table = registry().registry();
    // i / 2 gives j0 the threads t0 and t1, and j1 the threads t2 and t3. Two runs per Journey
    // stay below the three that a Journey can hold.
    for (int i = 0; i < 4; ++i) {
      RunTarget t =
          table
              .reserve(run_authority_for("j" + std::to_string(i / 2), "t" + std::to_string(i), "r" + std::to_string(i)),
                       {})
              .value();
      children.push_back(sleeping_child());
      ASSERT_TRUE(table.attach_child(t, children.back()).ok());
    }
  }
  // A poisoned child is skipped; the others are still killed.
  children[1]->lock.poison();
  std::string before;
  {
    PoisonMutex::Guard guard = registry().mutex.lock();
    before = to_ordered_json(registry().registry().inspect()).dump();
  }
  shutdown_pi_invocations(registry());
  for (size_t i = 0; i < children.size(); ++i) {
    // The skipped child is still running, so wait() would block on it and it is polled instead.
    if (i == 1) {
      EXPECT_FALSE(children[i]->child.try_wait().has_value());
      continue;
    }
    EXPECT_EQ(children[i]->child.wait().signal, SIGKILL) << i;
  }
  EXPECT_FALSE(reserved_only->child.try_wait().has_value());
  PoisonMutex::Guard guard = registry().mutex.lock();
  EXPECT_EQ(to_ordered_json(registry().registry().inspect()).dump(), before);
}

TEST_F(Shutdown, ReservedAndFinalizingEntriesKillNothing) {
  PiChildHandle child = sleeping_child();
  {
    PoisonMutex::Guard guard = registry().mutex.lock();
    PiProcessTable& table = registry().registry();
    // t1 is reserved without a child; t2 has a child but is already terminal, with its lease still
    // held. Neither counts as running, so the child of t2 survives.
    table.reserve(run_authority_for("j", "t1", "r1"), {});
    RunTarget finished = table.reserve(run_authority_for("j", "t2", "r2"), {}).value();
    ASSERT_TRUE(table.attach_child(finished, child).ok());
    table.terminalize(finished, TerminalState::Completed);
  }
  shutdown_pi_invocations(registry());
  EXPECT_FALSE(child->child.try_wait().has_value());
}

}  // namespace
}  // namespace quillmar
