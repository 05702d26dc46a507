/*
 * Runs turns through the worker against a scripted Pi and checks how each way of ending looks from
 * outside. A test writes the script, starts the turn, waits for the worker, and then compares the
 * page's events, the journal's record, the registry's entry and, where it matters, the session
 * file. In an ordinary run "started" precedes Pi's output, errors and replayed commit lines come
 * next, and "done" is last, after the end was recorded. Hooks that run before Pi starts, and
 * faults put in while it runs, produce the cancelled, failed and full-disk endings. Cases that
 * loop use a new Journey each time, so that neither session nor admission carries over.
 */
#include "pi_worker/turn_worker.h"
#include "main/app_calls.h"

#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <string>
#include <vector>

#include "common/waiting.h"
#include "gtest/gtest.h"
#include "pi_command/turn_command.h"
#include "pi_session/active_branch.h"
#include "pi_worker/commit_replay.h"
#include "pi_worker/turn_fixture.h"
#include "solvan_append_outbox/commit_lines.h"
#include "support/fault_injection.h"

namespace quillmar {
namespace {

using nlohmann::json;

class PiTurnWorker : public testing::TurnFixture {
 protected:
  // The kinds of the run's events, in order.
  std::vector<std::string> kinds(const std::string& run_id) {
    std::vector<std::string> out;
    for (const auto& e : events_of(run_id)) out.push_back(e.kind);
    return out;
  }
  // Gives an empty string for a run without events, so a comparison with "done" fails cleanly
  // instead of reading past an empty list.
  std::string last_kind(const std::string& run_id) {
    auto all = kinds(run_id);
    return all.empty() ? "" : all.back();
  }
};

// The script of a turn that goes well. It settles after its answer and then waits for its input to
// end, so Pi exits without having to be killed; the scripts with "hang" show the other case.
const json kAnswers =
    json::array({{{"prompt", true}}, {{"answer", "The fake answer."}}, {{"settle", true}}, {{"waitInputEnd", true}}});

TEST_F(PiTurnWorker, ASolvanTurnRunsToDoneWithItsEvidence) {
  RunAuthority a = authority("run-1");
  script(a, kAnswers);
  ASSERT_TRUE(start(a, config()).ok());
  ASSERT_TRUE(wait_finished());

  std::vector<testing::SeenEvent> events = events_of("run-1");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, "done");
  EXPECT_EQ(events.back().content, "Pi invocation finished.");
  // Each event carries the journal's form of the authority, which is what lets the page tell runs
  // apart.
  for (const auto& e : events) EXPECT_EQ(e.authority, json(turn_journal_authority_json(journal_authority(a))));
  EXPECT_EQ(contents("run-1", "error"), std::vector<std::string>{});

  // "started" once, before any line of Pi, naming the program as given.
  auto started = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.kind == "started"; });
  ASSERT_NE(started, events.end());
  EXPECT_EQ(contents("run-1", "started").size(), 1u);
  // Only the front of the command is compared, because the extension's path follows it.
  const std::string expected_start =
      "Starting Solvan runtime Pi command for Journey journey-1: pi --mode rpc --session " +
      args_for_display({a.pi_session_file}) + " --no-approve --no-extensions --extension ";
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // content begins with this text.
  EXPECT_EQ(started->content.rfind(expected_start, 0), 0u) << started->content;
  auto first_stdout = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.kind == "stdout"; });
  // A missing stdout event would stand at the end and pass here; the count of three below rules
  // that out.
  EXPECT_LT(started - events.begin(), first_stdout - events.begin());

  std::vector<std::string> out = contents("run-1", "stdout");
  // The reply to the prompt, the answer and the settling; the answer's own line is not compared,
  // since its text is checked through the journal.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], R"({"id":"prompt-run-1","type":"response","command":"prompt","success":true})"
                    "\n");
  EXPECT_EQ(out[2], R"({"type":"agent_settled"})"
                    "\n");

  json run = run_record(a);
  // Two requests reach Pi in this order: the steering mode is set before the prompt goes in, and
  // both ids are made from the run id, as in "prompt-run-1".
  EXPECT_EQ(run["input"],
            json::array({R"({"id":"steering-mode-run-1","type":"set_steering_mode","mode":"one-at-a-time"})",
                         R"({"id":"prompt-run-1","type":"prompt","message":"Hello fake Pi"})"}));
  EXPECT_EQ(run["env"]["QUILLMAR_TURN_CORRELATION_V1"], turn_correlation_text(a.correlation));
  EXPECT_TRUE(run["env"]["SOLVAN_DESKTOP_CONTEXT_FILE"].is_string());
  EXPECT_EQ(run["env"]["SOLVAN_HOME"], solvan_home.string());
  EXPECT_EQ(run["cwd"], (root() / "user" / "Solvan Journeys" / "journey-1").string());
  // The fixture's header named "/tmp", so finding the Journey's folder in the file shows that the
  // turn updated the header.
  EXPECT_NE(testing::read_text(a.pi_session_file).find("Solvan Journeys/journey-1"), std::string::npos);

  std::optional<TurnJournalRecord> record = journal_record(a);
  ASSERT_TRUE(record);
  // The durable record and the entry in memory are kept separately, so a turn counts as finished
  // here only when both say Completed.
  EXPECT_EQ(record->phase, TurnPhase::TerminalDurable);
  EXPECT_EQ(record->terminal_outcome, TurnTerminalOutcome::Completed);
  ASSERT_TRUE(record->terminal_evidence && record->terminal_evidence->pi_execution);
  EXPECT_EQ(record->terminal_evidence->pi_execution->assistant_text, "The fake answer.");
  EXPECT_EQ(registry_state(a), TerminalState::Completed);
}

TEST_F(PiTurnWorker, FailedRunsEndWithTheirMessageThenDone) {
  // The expected failure is the one "error" event the page gets; provider_failure is the message
  // kept in the evidence, with no value when Pi wrote nothing to stderr.
  struct Case {
    const char* name;
    json steps;
    std::string failure;
    std::optional<std::string> provider_failure;
  };
  // The first case ends normally but has no answer, which still counts as a failed run. The second
  // shows that the page is told the exit status while Pi's own stderr text goes into the evidence.
  // The third has a signal in place of an exit code.
  const std::vector<Case> cases = {
      {"no answer", json::array({{{"prompt", true}}, {{"settle", true}}, {{"waitInputEnd", true}}}),
       "Pi provider ended without a complete assistant answer.", std::nullopt},
      {"exit 3", json::array({{{"prompt", true}}, {{"stderr", "Error: the provider failed"}}, {{"exit", 3}}}),
       "Pi command exited with status exit status: 3", "Error: the provider failed"},
      {"killed", json::array({{{"prompt", true}}, {{"signal", "SIGKILL"}}}),
       "Pi command exited with status signal: 9 (SIGKILL)", std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Case 1 becomes "run-1" of "journey-1", case 2 "run-2" of "journey-2", and so on.
    const std::string id = std::to_string(++n);
    RunAuthority a = authority("run-" + id, "journey-" + id);
    script(a, c.steps);
    ASSERT_TRUE(start(a, config()).ok()) << c.name;
    ASSERT_TRUE(wait_finished()) << c.name;
    EXPECT_EQ(contents(a.run_id, "error"), std::vector<std::string>{c.failure}) << c.name;
    // A failed turn also finishes with "done", so the page can wait for that one kind whatever the
    // outcome.
    EXPECT_EQ(last_kind(a.run_id), "done") << c.name;
    EXPECT_EQ(registry_state(a), TerminalState::ProcessDied) << c.name;
    std::optional<TurnJournalRecord> record = journal_record(a);
    ASSERT_TRUE(record && record->terminal_evidence) << c.name;
    EXPECT_EQ(record->terminal_outcome, TurnTerminalOutcome::ProcessDied) << c.name;
    const auto& kept = record->terminal_evidence->provider_failure;
    // Both sides are brought to an optional message, so a missing failure and a wrong text are
    // caught by the same comparison.
    EXPECT_EQ(kept ? std::optional(kept->message) : std::nullopt, c.provider_failure) << c.name;
  }
}

// An earlier exchange in the session, as Pi wrote it after the header.
std::string earlier_exchange() {
  // The question has no parent and the answer names it as its own, so the two form a branch that
  // later entries can continue. Both lines end with a newline, so text added after them starts a
  // new line.
  return R"({"type":"message","id":"u0","parentId":null,"timestamp":"2026-01-02T03:05:00.000Z","message":{"role":"user","content":[{"type":"text","text":"first question"}]}})"
         "\n"
         R"({"type":"message","id":"a0","parentId":"u0","timestamp":"2026-01-02T03:05:01.000Z","message":{"role":"assistant","content":[{"type":"text","text":"first answer"}],"stopReason":"stop"}})"
         "\n";
}

// The ids on the session's active branch, oldest first. A file that can't be projected fails the
// test and gives an empty list, so callers check the size before they index.
std::vector<std::string> branch_ids(const std::string& session_file) {
  Result<std::vector<PiBranchEntry>> branch = project_active_pi_branch(testing::read_text(session_file));
  EXPECT_TRUE(branch.ok()) << (branch.ok() ? "" : branch.error());
  std::vector<std::string> ids;
  if (branch) {
    for (const PiBranchEntry& e : *branch) ids.push_back(e.id);
  }
  return ids;
}

// A Pi killed while it wrote its answer's line leaves the line cut: the
// conversation still reads, with everything before it; the next turn cuts
// the line off before Pi appends, runs, and loses nothing earlier.
TEST_F(PiTurnWorker, APiKilledMidLineLeavesAReadableSessionAndTheNextTurnCutsTheLine) {
  RunAuthority a = authority("run-1", "journey-1");
  const std::string header = testing::read_text(a.pi_session_file);
  testing::write_file(a.pi_session_file, header + earlier_exchange());
  // The fake is killed after part of the answer's line is written, with no settling, so the worker
  // learns of the end from the process alone.
  script(a, json::array({{{"prompt", true}}, {{"tornAnswer", "an answer cut in half"}}, {{"signal", "SIGKILL"}}}));
  ASSERT_TRUE(start(a, config()).ok());
  ASSERT_TRUE(wait_finished());
  EXPECT_EQ(contents("run-1", "error"), std::vector<std::string>{"Pi command exited with status signal: 9 (SIGKILL)"});
  EXPECT_EQ(last_kind("run-1"), "done");
  EXPECT_EQ(journal_record(a)->terminal_outcome, TurnTerminalOutcome::ProcessDied);
  const std::string killed = testing::read_text(a.pi_session_file);
  // Without a final newline the last line is known to be incomplete, which is the state the rest
  // of the test depends on.
  ASSERT_NE(killed.back(), '\n');
  // The piece after the last newline is kept, to be planted in the second session below.
  const std::string torn = killed.substr(killed.rfind('\n') + 1);
  std::vector<std::string> ids = branch_ids(a.pi_session_file);
  ASSERT_EQ(ids.size(), 3u);  // the earlier exchange and the prompt
  // The third id belongs to the prompt and is made during the run, so just the two known ids are
  // compared.
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 2), (std::vector<std::string>{"u0", "a0"}));

  // The next turn on a session left so (its own Journey, so that its
  // admission does not wait for the first to be settled).
  RunAuthority b = authority("run-2", "journey-2");
  const std::string before = testing::read_text(b.pi_session_file) + earlier_exchange();
  // The second session gets the same shape by hand: header, the earlier exchange, then the torn
  // piece without a newline. An entry appended straight after it would join that piece and spoil
  // both.
  testing::write_file(b.pi_session_file, before + torn);
  script(b, kAnswers);
  ASSERT_TRUE(start(b, config()).ok());
  ASSERT_TRUE(wait_finished());
  EXPECT_EQ(contents("run-2", "error"), std::vector<std::string>{});
  EXPECT_EQ(last_kind("run-2"), "done");
  std::optional<TurnJournalRecord> record = journal_record(b);
  ASSERT_TRUE(record && record->terminal_evidence && record->terminal_evidence->pi_execution);
  EXPECT_EQ(record->terminal_outcome, TurnTerminalOutcome::Completed);
  EXPECT_EQ(record->terminal_evidence->pi_execution->assistant_text, "The fake answer.");
  const std::string after = testing::read_text(b.pi_session_file);
  // The piece must be gone from the file itself and not merely skipped by the reader.
  EXPECT_EQ(after.find(torn), std::string::npos);
  // Everything before the cut line is still there (the header's working
  // folder is set by the turn), then the turn's two entries.
  EXPECT_NE(after.find(earlier_exchange()), std::string::npos);
  ids = branch_ids(b.pi_session_file);
  // The two earlier entries, then the new prompt and its answer; a branch that had lost its link
  // to "a0" would be shorter.
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[1], "a0");
}

// The disk fills while a turn runs: Pi's line is cut and the record of the
// turn's end cannot be written. The error names the full disk, the record is
// written once space is freed (it does not stay running), and the session
// reads as before the cut line.
TEST_F(PiTurnWorker, ATurnEndedOnAFullDiskIsRecordedOnceSpaceIsFreed) {
  RunAuthority a = authority("run-1", "journey-1");
  const std::string header = testing::read_text(a.pi_session_file);
  testing::write_file(a.pi_session_file, header + earlier_exchange());
  // The pause between the torn line and the exit leaves time to put the fault in place before the
  // worker tries to record the end.
  script(a, json::array({{{"prompt", true}},
                         {{"tornAnswer", "an answer the disk had no room for"}, {"keep", 60}},
                         {{"sleep", 300}},
                         {{"exit", 1}}}));
  ASSERT_TRUE(start(a, config()).ok());
  // Full once Pi runs: its start was written.
  ASSERT_TRUE(testing::eventually([&] { return !run_record(a).is_null(); }));
  {
    // From here until the end of the block, creating a temporary file fails with ENOSPC, which is
    // how the journal's write is made to fail. Leaving the block is what frees the space.
    ScopedFault full(FaultPoint::CreateTemporary, ENOSPC);
    // Two errors are awaited: the first for Pi's exit, the second for the end that could not be
    // recorded.
    ASSERT_TRUE(testing::eventually([&] { return contents("run-1", "error").size() >= 2; }));
    const std::vector<std::string> errors = contents("run-1", "error");
    EXPECT_EQ(errors[0], "Pi command exited with status exit status: 1");
    EXPECT_EQ(errors[1],
              "Terminal turn evidence was not durable; native lease retained: turn_journal_unavailable "
              "(the disk is full: No space left on device, ENOSPC)");
    // The old record must survive the failed write whole, and so still says Running.
    EXPECT_EQ(journal_record(a)->phase, TurnPhase::Running);
    // "done" would tell the page that the turn is settled, so it is held back while the end is not
    // durable.
    EXPECT_NE(last_kind("run-1"), "done");
  }
  // No new start or other call is needed: the same worker is still there and records the end once
  // the write succeeds.
  ASSERT_TRUE(wait_finished());
  EXPECT_EQ(last_kind("run-1"), "done");
  std::optional<TurnJournalRecord> record = journal_record(a);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->phase, TurnPhase::TerminalDurable);
  EXPECT_EQ(record->terminal_outcome, TurnTerminalOutcome::ProcessDied);
  std::vector<std::string> ids = branch_ids(a.pi_session_file);
  // The two earlier entries and the prompt; the cut answer is not part of the branch.
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[1], "a0");
}

TEST_F(PiTurnWorker, APiThatSettlesWithoutAnAnswerAndHangsIsKilled) {
  RunAuthority a = authority("run-1");
  // Settling tells the worker that Pi has no more to do, but this Pi never exits. The test ends
  // only because the worker kills it.
  script(a, json::array({{{"prompt", true}}, {{"settle", true}}, {{"hang", true}}}));
  ASSERT_TRUE(start(a, config()).ok());
  ASSERT_TRUE(wait_finished());
  // The kill is reported as Pi's own death by signal 9, since no answer was recorded that could
  // make the run a success.
  EXPECT_EQ(contents("run-1", "error"), std::vector<std::string>{"Pi command exited with status signal: 9 (SIGKILL)"});
  EXPECT_EQ(last_kind("run-1"), "done");
  EXPECT_EQ(journal_record(a)->terminal_outcome, TurnTerminalOutcome::ProcessDied);
}

// The answer was recorded when Pi settled; our own kill 5 s later ends the
// run, which stays completed and is reported done.
TEST_F(PiTurnWorker, AnAnswerRecordedAtSettlingSurvivesTheKillAfterIt) {
  RunAuthority a = authority("run-1");
  // The same script as the one above but for the answer, and that alone turns the outcome from
  // ProcessDied to Completed.
  script(a, json::array({{{"prompt", true}}, {{"answer", "Kept."}}, {{"settle", true}}, {{"hang", true}}}));
  ASSERT_TRUE(start(a, config()).ok());
  ASSERT_TRUE(wait_for_event("run-1", "stdout"));
  // Recorded while Pi still runs.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  std::optional<TurnJournalRecord> record;
  // The wait of 4 seconds is shorter than the 5 seconds before the kill, so a record found here
  // was written while Pi was alive and not as a result of its end.
  while (std::chrono::steady_clock::now() < until) {
    record = journal_record(a);
    if (record && record->phase == TurnPhase::TerminalDurable) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(record && record->phase == TurnPhase::TerminalDurable);
  // The journal is ahead of the registry at this point: the answer is durable, but the run stays
  // open until the process is gone.
  EXPECT_EQ(registry_state(a), TerminalState::Open);

  ASSERT_TRUE(wait_finished());
  // The kill is not reported, because the turn's result was already decided.
  EXPECT_EQ(contents("run-1", "error"), std::vector<std::string>{});
  EXPECT_EQ(last_kind("run-1"), "done");
  EXPECT_EQ(registry_state(a), TerminalState::Completed);
  std::optional<TurnJournalRecord> after = journal_record(a);
  EXPECT_EQ(after->terminal_outcome, TurnTerminalOutcome::Completed);
  // An equal revision shows that the end of the process wrote no second transition over the
  // recorded answer.
  EXPECT_EQ(after->revision, record->revision);
  EXPECT_EQ(after->terminal_evidence->pi_execution->assistant_text, "Kept.");
}

TEST_F(PiTurnWorker, ACancelBeforeTheAttachKillsTheChildAndEndsCancelled) {
  RunAuthority a = authority("run-1");
  script(a, kAnswers);
  PiProcessState& registry = app->states().pi_process;
  // The flag is set after admission and before Pi is started, so the worker meets the cancellation
  // when it attaches the child, without any luck in timing.
  ASSERT_TRUE(start(a, config(), "Hello", [&](const RunTarget& target) {
                // The registry is shared with the worker and other callers, so the entry is
                // changed under its lock.
                PoisonMutex::Guard guard = registry.mutex.lock();
                registry.registry().matching_entry_mut(target).value()->cancellation_requested = true;
              }).ok());
  ASSERT_TRUE(wait_finished());
  EXPECT_EQ(contents("run-1", "error"), std::vector<std::string>{});
  EXPECT_EQ(last_kind("run-1"), "done");
  // The child was killed here too, but a requested cancellation takes precedence over ProcessDied,
  // and no error is shown for it.
  EXPECT_EQ(registry_state(a), TerminalState::Cancelled);
  EXPECT_EQ(journal_record(a)->terminal_outcome, TurnTerminalOutcome::Cancelled);
  // The prompt was never written (no record when the child was killed before writing one).
  nlohmann::json record = run_record(a);
  // If the fake left no record, the value is null; its "input" is then null as well and the loop
  // has nothing to visit.
  for (const auto& line : record["input"]) EXPECT_EQ(line.get<std::string>().find("\"prompt\""), std::string::npos);
}

TEST_F(PiTurnWorker, AnEntryAlreadyTerminalizedElsewhereGetsNothingMore) {
  RunAuthority a = authority("run-1");
  // Pi hangs without settling, so the worker will not end the run by itself while the test acts.
  script(a, json::array({{{"prompt", true}}, {{"hang", true}}}));
  ASSERT_TRUE(start(a, config()).ok());
  ASSERT_TRUE(wait_for_event("run-1", "stdout"));
  // The count is taken before the entry is closed, to be compared with the count after the worker
  // has returned.
  size_t before = events_of("run-1").size();
  {
    PiProcessState& registry = app->states().pi_process;
    PoisonMutex::Guard guard = registry.mutex.lock();
    RunTarget target{a.journey_id, a.run_id};
    // The handle is fetched while the entry is still open. Closing the entry and killing the child
    // happen under one hold of the lock, so the worker can't see the dead child while the entry is
    // open and end the run as its own.
    auto child = registry.registry().child_handle(target);
    ASSERT_TRUE(child.ok());
    ASSERT_EQ(registry.registry().terminalize(target, TerminalState::Cancelled), TerminalizeOutcome::Terminalized);
    (void)control_child_handle(child.value(), pi_child_kill);
  }
  ASSERT_TRUE(wait_finished());
  // No error and not even "done": whoever closed the entry is responsible for telling the page.
  EXPECT_EQ(events_of("run-1").size(), before);
  EXPECT_EQ(registry_state(a), TerminalState::Cancelled);
  // The worker leaves the journal alone as well, so the record stays where it was when the entry
  // was closed.
  EXPECT_EQ(journal_record(a)->phase, TurnPhase::Running);
}

TEST_F(PiTurnWorker, TwoJourneysRunAtOnceAndNeitherHoldsTheOthersOutput) {
  RunAuthority quick = authority("run-quick", "journey-1");
  RunAuthority slow = authority("run-slow", "journey-2");
  script(quick, kAnswers);
  // The pause keeps this Pi busy long enough for the other turn to start and finish in the
  // meantime.
  script(slow, json::array({{{"prompt", true}},
                            {{"sleep", 3000}},
                            {{"answer", "Slow."}},
                            {{"settle", true}},
                            {{"waitInputEnd", true}}}));
  ASSERT_TRUE(start(slow, config()).ok());
  // The slow Pi's first line shows that it is running, so the two turns really overlap.
  ASSERT_TRUE(wait_for_event("run-slow", "stdout"));
  ASSERT_TRUE(start(quick, config()).ok());
  // The slow turn was admitted first and has index 0; the quick one has index 1.
  ASSERT_TRUE(wait_finished_at(1));
  EXPECT_EQ(last_kind("run-quick"), "done");
  // Checked after the quick turn is over: had that turn waited for the slow one, the slow run
  // would be closed by now.
  EXPECT_EQ(registry_state(slow), TerminalState::Open);
  ASSERT_TRUE(wait_finished_at(0));
  EXPECT_EQ(last_kind("run-slow"), "done");
  EXPECT_EQ(journal_record(slow)->terminal_evidence->pi_execution->assistant_text, "Slow.");
  EXPECT_EQ(journal_record(quick)->terminal_evidence->pi_execution->assistant_text, "The fake answer.");
}

TEST_F(PiTurnWorker, RawModesHandThePromptAsArgumentOrInput) {
  RunAuthority by_arg = authority("run-arg", "journey-1");
  // A raw run has no prompt or settling step in its script; the answer followed by the exit of the
  // process is enough to complete it.
  script(by_arg, json::array({{{"answer", "Raw."}}}));
  // The configured session names another file on purpose, to see that the turn's own session wins.
  ASSERT_TRUE(start(by_arg, config("raw", "pi", {"--session", "/elsewhere.jsonl", "-v"})).ok());
  ASSERT_TRUE(wait_finished());
  json run = run_record(by_arg);
  // The "--session" pair given by the configuration is removed with its value, "-v" is kept, then
  // the turn's session and last the prompt are added.
  EXPECT_EQ(run["argv"], json::array({"-v", "--session", by_arg.pi_session_file, "Hello fake Pi"}));
  // The correlation is handed over in Solvan mode but not in raw mode.
  EXPECT_TRUE(run["env"]["QUILLMAR_TURN_CORRELATION_V1"].is_null());
  EXPECT_EQ(contents("run-arg", "started"),
            std::vector<std::string>{"Starting raw local Pi command: pi -v --session " +
                                     args_for_display({by_arg.pi_session_file}) + " Hello fake Pi"});
  EXPECT_EQ(last_kind("run-arg"), "done");
  EXPECT_EQ(registry_state(by_arg), TerminalState::Completed);

  RunAuthority by_input = authority("run-input", "journey-2");
  script(by_input, json::array({{{"answer", "Raw input."}}}));
  // With use_stdin set, the prompt goes to Pi's input in place of its arguments, and its two lines
  // arrive there as two.
  ASSERT_TRUE(start(by_input, config("raw", "pi", {}, true), "line one\nline two").ok());
  ASSERT_TRUE(wait_finished());
  EXPECT_EQ(run_record(by_input)["input"], json::array({"line one", "line two"}));
  EXPECT_EQ(registry_state(by_input), TerminalState::Completed);
}

TEST_F(PiTurnWorker, SafeTestModeRunsCatOnThePromptAndLeavesTheSessionAlone) {
  RunAuthority a = authority("run-1");
  std::string header = testing::read_text(a.pi_session_file);
  // The configured program and its arguments are replaced, so neither "pi" nor "--model m" may
  // show up in the command.
  ASSERT_TRUE(start(a, config("solvan", "pi", {"--model", "m"}, false, true), "echo me\nand me").ok());
  ASSERT_TRUE(wait_finished());
  // The space after "cat" stays because the list of arguments that follows it is empty.
  EXPECT_EQ(contents("run-1", "started"), std::vector<std::string>{"Starting raw local Pi command: cat "});
  // The prompt has no newline after its second line, yet the event's content ends with one like
  // the first.
  EXPECT_EQ(contents("run-1", "stdout"), (std::vector<std::string>{"echo me\n", "and me\n"}));
  // The echoed text is no answer from Pi, so even a clean exit of cat ends with this message.
  EXPECT_EQ(contents("run-1", "error"),
            std::vector<std::string>{"Pi provider ended without a complete assistant answer."});
  // Comparing the whole text also shows that the header's folder was not changed, as it is in a
  // Solvan turn.
  EXPECT_EQ(testing::read_text(a.pi_session_file), header);
}

TEST_F(PiTurnWorker, UnreadableLinesAreReportedAndReadingGoesOn) {
  RunAuthority a = authority("run-1");
  // The bytes are two that can't occur in UTF-8 and then a newline, so exactly one line is bad.
  // Empty lines on both streams are added because they must come through and not be taken for the
  // end.
  script(a, json::array({{{"prompt", true}},
                         {{"stdoutBytes", {0xff, 0xfe, 0x0a}}},
                         {{"stdout", ""}},
                         {{"stdout", "after"}},
                         {{"stderr", ""}},
                         {{"stderr", "warn: fine"}},
                         {{"answer", "Done."}},
                         {{"settle", true}},
                         {{"waitInputEnd", true}}}));
  ASSERT_TRUE(start(a, config()).ok());
  ASSERT_TRUE(wait_finished());
  EXPECT_EQ(contents("run-1", "error"), std::vector<std::string>{"Could not read Pi stdout: line is not valid UTF-8"});
  std::vector<std::string> out = contents("run-1", "stdout");
  // Index 0 is the reply to the prompt. The bad line leaves no stdout event, so the empty line
  // comes right after it at index 1.
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out[1], "\n");
  EXPECT_EQ(out[2], "after\n");
  std::vector<std::string> err = contents("run-1", "stderr");
  // Stdout events keep the newline and stderr events do not, so the empty stderr line is an empty
  // string. It is searched for by content, not by place.
  EXPECT_NE(std::find(err.begin(), err.end(), ""), err.end());
  EXPECT_NE(std::find(err.begin(), err.end(), "warn: fine"), err.end());
  EXPECT_EQ(last_kind("run-1"), "done");
}

// An answer past the evidence bound completes its turn with the cut front.
TEST_F(PiTurnWorker, ALongAnswerCompletesWithItsCutFront) {
  RunAuthority a = authority("run-1");
  // The answer is 65535 + 2 + 4463 = 70000 bytes. The two bytes of the accented letter are the
  // 65536th and 65537th, so a cut after 65536 bytes would fall inside the letter.
  const std::string answer = std::string(65535, 'a') + "\xc3\xa9" + std::string(4463, 'b');
  script(a, json::array({{{"prompt", true}}, {{"answer", answer}}, {{"settle", true}}, {{"waitInputEnd", true}}}));
  ASSERT_TRUE(start(a, config()).ok());
  ASSERT_TRUE(wait_finished());
  EXPECT_EQ(last_kind("run-1"), "done");
  EXPECT_EQ(contents("run-1", "error"), std::vector<std::string>{});
  std::optional<TurnJournalRecord> record = journal_record(a);
  ASSERT_TRUE(record && record->terminal_evidence && record->terminal_evidence->pi_execution);
  EXPECT_EQ(record->phase, TurnPhase::TerminalDurable);
  EXPECT_EQ(record->terminal_outcome, TurnTerminalOutcome::Completed);
  // The kept text stops before the accented letter instead of holding half of it, so the evidence
  // remains valid UTF-8.
  EXPECT_EQ(record->terminal_evidence->pi_execution->assistant_text, std::string(65535, 'a'));
  // The flag is what tells a reader of the journal that the text is not the whole answer; the turn
  // still counts as completed.
  EXPECT_TRUE(record->terminal_evidence->pi_execution->assistant_text_truncated);
  EXPECT_EQ(registry_state(a), TerminalState::Completed);
}

TEST_F(PiTurnWorker, AFloodArrivesWholeAndInOrderBeforeDone) {
  RunAuthority a = authority("run-1");
  // 20000 lines of 100 bytes and a newline are 2020000 bytes, far more than a pipe holds by
  // default, so Pi can finish only if the worker reads while Pi writes.
  script(a, json::array({{{"prompt", true}},
                         {{"flood", 20000}, {"bytes", 100}},
                         {{"answer", "Flooded."}},
                         {{"settle", true}},
                         {{"waitInputEnd", true}}}));
  ASSERT_TRUE(start(a, config()).ok());
  ASSERT_TRUE(wait_finished(std::chrono::seconds(60)));
  size_t flood = 0;
  for (const std::string& line : contents("run-1", "stdout")) {
    // The full text is compared, so a line that was split or joined with another would not be
    // counted.
    if (line == std::string(100, 'x') + "\n") ++flood;
  }
  EXPECT_EQ(flood, 20000u);
  EXPECT_EQ(last_kind("run-1"), "done");
}

TEST_F(PiTurnWorker, CommitLinesAreReplayedAfterTheReadersAndBeforeDone) {
  RunAuthority a = authority("run-1");
  script(a, kAnswers);
  std::string seen_session;
  // The reader is set for the whole process and refers to a local of this test, so it must be
  // taken out before the test returns.
  set_solvan_commit_reader([&](BoundHome&, const std::string& session, const TurnCorrelation&) {
    seen_session = session;
    return Result<std::vector<std::string>>(std::vector<std::string>{"commit-1\n", "commit-2\n"});
  });
  ASSERT_TRUE(start(a, config()).ok());
  // The result is kept and asserted later, because a failed assertion returns at once and would
  // leave the reader set.
  bool finished = wait_finished();
  set_solvan_commit_reader({});
  ASSERT_TRUE(finished);
  EXPECT_EQ(seen_session, a.pi_session_id);
  std::vector<std::string> out = contents("run-1", "stdout");
  // The commit lines must be the last two of stdout, which puts them after what the worker read
  // from Pi itself.
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[out.size() - 2], "commit-1\n");
  EXPECT_EQ(out.back(), "commit-2\n");
  EXPECT_EQ(last_kind("run-1"), "done");
}

// The append outbox's reader of Pi's session folder, as the application
// installs it, on `folder` in place of the environment's.
void read_commit_lines_in(const std::filesystem::path& folder) {
  // The folder is captured by value because the reader stays in use after this function has
  // returned. The caller has to clear it with an empty reader when done.
  set_solvan_commit_reader([folder](BoundHome& home, const std::string& session, const TurnCorrelation& correlation) {
    return read_latest_pi_solvan_commit_events(home, session, correlation,
                                               [folder](std::string_view name) -> std::optional<std::string> {
                                                 // Other names are answered as unset, so the test
                                                 // does not depend on the environment it runs in.
                                                 if (name == "PI_CODING_AGENT_SESSION_DIR") return folder.string();
                                                 return std::nullopt;
                                               });
  });
}

// What Pi's session folder holds decides the replay; a failure to read it
// is one "stderr" event, and the turn still ends recorded and "done".
TEST_F(PiTurnWorker, CommitEvidenceFromPisFolderIsReplayedOrNamedOnce) {
  const std::filesystem::path folder = root() / "pi-agent-sessions";
  // prepare sets the state of the folder before the turn; named and replayed are the two visible
  // results, of which at most one appears in each case.
  struct Case {
    const char* what;
    std::function<void(const RunAuthority&)> prepare;
    bool named;  // one "stderr" event names the failure
    size_t replayed;
  };
  // A custom entry whose turn and run ids are those of the authority, so it belongs to this turn
  // and not to an earlier one in the same log.
  auto commit = [](const RunAuthority& a) {
    return ordered_json{{"type", "custom"},
                        {"customType", "quillmar_solvan_commit"},
                        {"data",
                         {{"schemaVersion", "0.1.0"},
                          {"turnId", a.turn_id},
                          {"runId", a.run_id},
                          {"type", "solvan_commit"},
                          {"phase", "user"},
                          {"status", "committed"}}}}
        .dump();
  };
  // The cases share one folder and run in this order. A missing folder is normal and gives no
  // message. The log's name ends with the session id, which links it to the turn. A FIFO without a
  // writer blocks a plain open for reading, so the last case also shows that the turn does not
  // hang on it.
  const std::vector<Case> cases = {
      {"no folder yet", [&](const RunAuthority&) { std::filesystem::remove_all(folder); }, false, 0},
      {"a log of the session",
       [&](const RunAuthority& a) {
         std::filesystem::create_directories(folder);
         testing::write_file(folder / ("2026_" + a.pi_session_id + ".jsonl"), commit(a) + "\n");
       },
       false, 1},
      {"a FIFO named like its log",
       [&](const RunAuthority& a) {
         std::filesystem::remove_all(folder);
         std::filesystem::create_directories(folder);
         ASSERT_EQ(::mkfifo((folder / ("2026_" + a.pi_session_id + ".jsonl")).c_str(), 0600), 0);
       },
       true, 0},
  };
  read_commit_lines_in(folder);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = std::to_string(++n);
    RunAuthority a = authority("run-" + id, "journey-" + id);
    script(a, kAnswers);
    // The folder has to be ready before the start, since the worker reads it on its own thread.
    c.prepare(a);
    ASSERT_TRUE(start(a, config()).ok());
    ASSERT_TRUE(wait_finished());
    std::vector<std::string> err;
    for (const std::string& line : contents(a.run_id, "stderr")) {
      // Other stderr lines may come from Pi itself, so just those about commit evidence are
      // counted.
      if (line.starts_with("Could not read durable Solvan commit evidence")) err.push_back(line);
    }
    if (!c.named) {
      EXPECT_EQ(err, std::vector<std::string>{});
    } else {
      ASSERT_EQ(err.size(), 1u);
      // The start of the text is fixed, while what follows names the particular failure and is
      // left open.
      EXPECT_EQ(
          err[0].rfind("Could not read durable Solvan commit evidence: Could not read the mapped Pi session: ", 0), 0u)
          << err[0];
    }
    std::vector<std::string> out = contents(a.run_id, "stdout");
    size_t replayed = std::count_if(out.begin(), out.end(), [](const std::string& line) {
      return line.find("solvan_commit") != std::string::npos;
    });
    EXPECT_EQ(replayed, c.replayed);
    // Checked in each case: trouble with the commit evidence must not change how the turn ends.
    EXPECT_EQ(last_kind(a.run_id), "done");
    EXPECT_EQ(journal_record(a)->phase, TurnPhase::TerminalDurable);
    EXPECT_EQ(registry_state(a), TerminalState::Completed);
  }
  // Clears the reader so that later tests in this process do not read this folder.
  set_solvan_commit_reader({});
}

TEST_F(PiTurnWorker, EarlyFailuresEndSpawnFailed) {
  // prepare may be empty; the error is compared by its beginning because the rest can depend on
  // the system.
  struct Case {
    const char* name;
    ProviderConfig config;
    std::function<void(const RunAuthority&)> prepare;
    std::string error_prefix;
  };
  // The two cases fail at different steps: the first when the program is started, the second
  // earlier, when the record is to be moved to Running. The journal is removed after admission
  // wrote it, since admission itself needs it.
  const std::vector<Case> cases = {
      {"missing program", config("raw", "/nonexistent/pi"), {}, "Could not start local Pi command '/nonexistent/pi': "},
      {"journal record gone", config(),
       [&](const RunAuthority& a) {
         Result<std::filesystem::path> path = testing::journal_path(*app, a.journey_id);
         std::filesystem::remove(*path);
       },
       "Could not durably start turn lifecycle: turn_journal_record_missing"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = std::to_string(++n);
    RunAuthority a = authority("run-" + id, "journey-" + id);
    ASSERT_TRUE(start(a, c.config, "Hello",
                      [&](const RunTarget&) {
                        // Calling an empty std::function throws, and the first case has none.
                        if (c.prepare) c.prepare(a);
                      })
                    .ok())
        << c.name;
    ASSERT_TRUE(wait_finished()) << c.name;
    std::vector<std::string> errors = contents(a.run_id, "error");
    ASSERT_FALSE(errors.empty()) << c.name;
    // Just the first error is compared, because a turn whose record is gone reports a second one
    // when its end can't be recorded either.
    EXPECT_EQ(errors[0].rfind(c.error_prefix, 0), 0u) << errors[0];
    EXPECT_EQ(registry_state(a), TerminalState::SpawnFailed) << c.name;
  }
  EXPECT_EQ(contents("run-1", "error").front(),
            "Could not start local Pi command '/nonexistent/pi': No such file or directory");
  // With its record, the failure is recorded durably.
  EXPECT_EQ(last_kind("run-1"), "done");
  // The authority is built again from the same ids and so finds the record of the first case.
  EXPECT_EQ(journal_record(authority("run-1", "journey-1"))->terminal_outcome, TurnTerminalOutcome::SpawnFailed);
  // Without a record the end can't be made durable, so the last error says so, although the
  // registry does show SpawnFailed.
  EXPECT_EQ(contents("run-2", "error").back(),
            "Terminal turn evidence was not durable; native lease retained: turn_journal_record_missing");
}

TEST_F(PiTurnWorker, ARecordAlreadyRunningIsNotMovedAgain) {
  RunAuthority a = authority("run-1");
  script(a, kAnswers);
  ASSERT_TRUE(start(a, config(), "Hello", [&](const RunTarget&) {
                // The lock for this Journey's journal is held until the hook returns, so the
                // change can't interleave with another that takes the same lock.
                PoisonMutex::Guard stripe = testing::journal_stripe(*app, a.journey_id).lock();
                Result<std::filesystem::path> path = testing::journal_path(*app, a.journey_id);
                TurnTransitionRequest request;
                request.receipt_id = "running-early";
                // A newly admitted record has revision 1 and phase Admitted; the transition is
                // made against exactly that state and leaves the record Running before the worker
                // reaches it.
                request.expected_revision = 1;
                request.expected_phase = TurnPhase::Admitted;
                request.next_phase = TurnPhase::Running;
                ASSERT_TRUE(transition_turn_with_policy(*path, journal_authority(a), request, false).ok());
              }).ok());
  ASSERT_TRUE(wait_finished());
  // A second move from Admitted would no longer fit the record, so the absence of errors shows
  // that the worker accepted the phase it found.
  EXPECT_EQ(contents("run-1", "error"), std::vector<std::string>{});
  EXPECT_EQ(last_kind("run-1"), "done");
}

TEST(PiExitStatus, DescribesCodesAndSignals) {
  // The first number is the exit code and the second the signal, where 0 means that no signal
  // ended the process. With a signal the code is left out, so {0, 9} does not read as a successful
  // exit.
  EXPECT_EQ(describe_exit_status({3, 0}), "exit status: 3");
  EXPECT_EQ(describe_exit_status({0, 9}), "signal: 9 (SIGKILL)");
  EXPECT_EQ(describe_exit_status({0, 15}), "signal: 15 (SIGTERM)");
}

}  // namespace
}  // namespace quillmar
