/*
 * Checks what a turn leaves behind when its worker fails, either by an exception out of the run
 * loop or before the run got going. Tests admit a run with an idle worker, bring its registry
 * entry into some state, and then call the failure path directly. The result is read from the
 * error and done events, the registry state and the journal record, which together show whether
 * the turn was finished or left open.
 */
#include "pi_worker/failure_paths.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pi_process_registry/registry_fixture.h"
#include "pi_worker/turn_fixture.h"

namespace quillmar {
namespace {

TEST(PiPanicMessage, IsCutAt2048Characters) {
  PanicMessage short_one = panic_message("boom");
  EXPECT_EQ(short_one.text, "boom");
  EXPECT_FALSE(short_one.cut);

  std::string wide;
  // Each character takes two bytes, so a cut at 2048 characters leaves 4096 bytes; a limit counted
  // in bytes would fail here.
  for (int i = 0; i < 3000; ++i) wide += "\xC3\xA9";
  PanicMessage cut = panic_message(wide);
  EXPECT_TRUE(cut.cut);
  EXPECT_EQ(cut.text, wide.substr(0, 4096));
  EXPECT_FALSE(panic_message(std::string(2048, 'a')).cut);
}

TEST(PiPanicMessage, TheGuardCatchesEveryException) {
  // No message means the loop returned normally. A standard exception gives its what() text, and
  // anything else, such as an int, gives a fixed sentence.
  EXPECT_FALSE(guard_run_loop([] {}));
  EXPECT_EQ(guard_run_loop([] { throw std::runtime_error("bad state"); })->text, "bad state");
  EXPECT_EQ(guard_run_loop([] { throw 42; })->text, kPanicPayloadNotText);
}

class PiFailurePaths : public testing::TurnFixture {
 protected:
  // Admits `a` with a worker that does nothing.
  RunTarget admit(const RunAuthority& a) {
    // The worker body is empty, so nothing but the test itself changes the run after admission.
    PiWorkerStart start{a, "quillmar-pi-test", [](RunTarget) {}};
    BoundHome home = app->bound_home();
    AdmissionServices admission{app->states().compaction, app->states().solvan_append_outbox,
                                turn_journals(*app, home)};
    auto started = reserve_then_start(registry(), admission, a, ProviderConfig{}, std::move(start));
    EXPECT_TRUE(started.ok());
    return started.ok() ? started.value() : RunTarget{};
  }
  void attach(const RunTarget& target, PiChildHandle child) {
    // The lock is held only while attaching. A failed ASSERT below leaves this helper, not the
    // calling test.
    PoisonMutex::Guard guard = registry().mutex.lock();
    ASSERT_TRUE(registry().registry().attach_child(target, std::move(child)).ok());
  }
  PiProcessState& registry() { return app->states().pi_process; }
  // The report of `a`'s turn, as its worker makes it.
  TurnReport report(const RunAuthority& a) {
    // Kept in the fixture so that the home is still there after this returns. The next call
    // replaces it, so finish with one report before making another.
    report_home.emplace(app->bound_home());
    return TurnReport{turn_journals(*app, *report_home), app->events(), journal_authority(a)};
  }

  std::optional<BoundHome> report_home;
};

PiChildHandle exited_child() {
  SpawnOptions options;
  options.argv = {"/bin/true"};
  Result<ChildProcess> child = spawn(options);
  EXPECT_TRUE(child.ok());
  // Waiting first makes sure the process has ended; otherwise the "exited" case would depend on
  // timing.
  child->wait();
  return std::make_shared<PiChildProcess>(std::move(child).value(), false);
}

TEST_F(PiFailurePaths, TheUnwindPathClassifiesTheRun) {
  const std::string long_panic(3000, 'p');
  // The 3000 characters are cut to 2048, and the failure path adds the marker, since the text from
  // panic_message carries none.
  const std::string m = long_panic.substr(0, 2048) + " [\u2026]";
  struct Case {
    const char* name;
    std::function<void(const RunTarget&)> setup;  // after the admission
    std::string text;
    std::optional<TerminalState> state;
    bool done;
  };
  // Only a child known to have exited lets the turn be finished. A running child leaves the entry
  // open, an ended entry keeps its state, and an open entry without a child is reported as handed
  // back but stays open.
  const std::vector<Case> cases = {
      {"exited", [&](const RunTarget& t) { attach(t, exited_child()); },
       "The Pi run loop stopped unexpectedly after its process had already exited; the turn was finished from the "
       "durable record: " +
           m,
       TerminalState::ProcessDied, true},
      {"still running", [&](const RunTarget& t) { attach(t, testing::sleeping_child()); },
       "The Pi run loop stopped unexpectedly while its process was still running; the turn can be released once that "
       "process exits: " +
           m,
       TerminalState::Open, false},
      {"handed back",
       [&](const RunTarget& t) {
         // The guard ends with this lambda, before the failure path looks at the registry.
         PoisonMutex::Guard guard = registry().mutex.lock();
         registry().registry().terminalize(t, TerminalState::Cancelled);
       },
       "The Pi run loop stopped unexpectedly after this turn had already been handed back: " + m,
       TerminalState::Cancelled, false},
      {"not attached", [](const RunTarget&) {},
       "The Pi run loop stopped unexpectedly after this turn had already been handed back: " + m, TerminalState::Open,
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = std::to_string(++n);
    // Fresh ids per case keep entries that stay open, and events of earlier cases, out of the next
    // one.
    RunAuthority a = authority("run-" + id, "journey-" + id);
    RunTarget target = admit(a);
    c.setup(target);
    fail_pi_process_after_unwind(report(a), registry(), target, a, std::nullopt, panic_message(long_panic));
    EXPECT_EQ(contents(a.run_id, "error"), std::vector<std::string>{c.text}) << c.name;
    EXPECT_EQ(registry_state(a), c.state) << c.name;
    EXPECT_EQ(contents(a.run_id, "done").size(), c.done ? 1u : 0u) << c.name;
    std::optional<TurnJournalRecord> record = journal_record(a);
    ASSERT_TRUE(record) << c.name;
    EXPECT_EQ(record->terminal_outcome,
              c.done ? std::optional(TurnTerminalOutcome::ProcessDied) : std::optional<TurnTerminalOutcome>())
        << c.name;
  }
}

TEST_F(PiFailurePaths, TheUnwindPathWithoutAnEntryOrRegistry) {
  RunAuthority a = authority("run-1");
  // The run was never admitted, so this target is built by hand and the registry has no entry for
  // it.
  fail_pi_process_after_unwind(report(a), registry(), RunTarget{a.journey_id, a.run_id}, a, std::nullopt,
                               panic_message("boom"));
  EXPECT_EQ(contents("run-1", "error"),
            std::vector<std::string>{"The Pi run loop stopped unexpectedly and this turn's state could not be "
                                     "established: boom"});
  registry().mutex.poison();
  fail_pi_process_after_unwind(report(a), registry(), RunTarget{a.journey_id, a.run_id}, a, std::nullopt,
                               panic_message("boom"));
  // Both calls report for run-1, so the newer error is the last one.
  EXPECT_EQ(contents("run-1", "error").back(),
            "The Pi run loop stopped unexpectedly and the registry could not be read, so this turn's state could "
            "not be established: boom");
}

TEST_F(PiFailurePaths, TheEarlyFailurePathSendsNothingForAnEntryEndedElsewhere) {
  RunAuthority a = authority("run-1");
  RunTarget target = admit(a);
  {
    PoisonMutex::Guard guard = registry().mutex.lock();
    registry().registry().terminalize(target, TerminalState::Cancelled);
  }
  fail_pi_process_before_completion(report(a), registry(), target, "Could not track local Pi process.");
  // Whoever ended the entry has the say over the turn, so not even the error text is sent.
  EXPECT_TRUE(events_of("run-1").empty());

  RunAuthority b = authority("run-2", "journey-2");
  // Admission comes before the poisoning because it needs a usable registry.
  RunTarget second = admit(b);
  registry().mutex.poison();
  fail_pi_process_before_completion(report(b), registry(), second, "Could not track local Pi process.");
  EXPECT_EQ(
      contents("run-2", "error"),
      (std::vector<std::string>{
          "The Pi process registry could not be read while failing this turn; its native lease may still be held.",
          "Could not track local Pi process."}));
  // Unlike an entry ended elsewhere, an unreadable registry does not keep this path from closing
  // the turn: one done event is sent and the journal gets its outcome.
  EXPECT_EQ(contents("run-2", "done").size(), 1u);
  EXPECT_EQ(journal_record(b)->terminal_outcome, TurnTerminalOutcome::SpawnFailed);
}

}  // namespace
}  // namespace quillmar
