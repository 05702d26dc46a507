// The reconciliation of a Journey's delivery debt: stale open records
// resolved from the Pi session, skips logged, owed items rebuilt.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "main/app_parts.h"
#include "pi_process_registry/registry_fixture.h"
#include "solvan_append_outbox/authority_fixture.h"
#include "solvan_append_outbox/delivery_debt.h"
#include "solvan_append_outbox/turn_exchange.h"
#include "turn_journal/turn_journal_store.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::read_text;

// A test saves journal records, runs the reconcile command and then reads back the journal, the
// outbox and the skips log. The records name "session-1", so what Pi is taken to have done depends
// on the session file in place when the command runs.
class Reconcile : public testing::OutboxAuthorityTest {
 public:
  // The turn "turn-1" of run "run-1", left "running" before Pi began.
  static TurnJournalRecord stale(const std::string& run = "run-1",
                                 const std::string& created = "2026-01-02T03:04:59.000Z") {
    // Starting from the completed record keeps the authority in step with the session's ids.
    // Outcome and evidence are then cleared, so whatever a test finds there afterwards was put
    // there by the reconciliation.
    TurnJournalRecord r = testing::completed_record();
    r.authority.run_id = run;
    // Another run needs its own turn id, as "run-2" gives "turn-run-2". Thread, session and
    // Journey stay shared, so two such records are turns of one Pi session.
    if (run != "run-1") r.authority.turn_id = "turn-" + run;
    r.phase = TurnPhase::Running;
    r.terminal_outcome.reset();
    r.terminal_evidence.reset();
    r.recovery_disposition = TurnRecoveryDisposition::ResumeExecution;
    r.created_at = r.updated_at = created;
    return r;
  }

  std::vector<TurnJournalRecord> stored() const { return read_turn_journal(journal_path())->records; }

  Result<ordered_json> reconcile(const std::string& journey = "journey-1") {
    return run("reconcile_pi_backed_solvan_delivery_debt", {{"journeyId", journey}});
  }
  std::vector<ordered_json> skips() const { return read_bounded_jsonl_records(state / kRecoverySkipsLog); }

  // A session of one exchange whose answer is `answer` and whose user entry
  // is followed, when `later`, by the user entry of a later turn.
  void session_of(const std::string& answer, bool with_answer, bool later) {
    // The same message shape as exchange_session() writes. That helper has a fixed pair of
    // entries, while these tests also need an exchange without an answer or with a later user
    // entry.
    auto message = [](const std::string& role, const std::string& text) {
      ordered_json m{{"role", role}, {"content", ordered_json::array({{{"type", "text"}, {"text", text}}})}};
      if (role == "assistant") m["stopReason"] = "stop";
      return ordered_json{{"message", m}};
    };
    testing::SessionBuilder session("session-1");
    session.entry("entry-user", "message", message("user", "Hello"), std::string(testing::kExchangeStartedAt));
    if (with_answer) {
      session.entry("entry-assistant", "message", message("assistant", answer),
                    std::string(testing::kExchangeCommittedAt));
    }
    // One minute after the exchange began, and one second after the creation time that the
    // interruption test gives "run-2".
    if (later) session.entry("entry-later", "message", message("user", "Next"), "2026-01-02T03:06:00.000Z");
    // Replaces the session file, so a test can call this again to let the session move on between
    // two runs.
    testing::write_file(session_file, session.text());
  }
};

// No session is written here: the answer "Hi." comes from the session the fixture provides, and
// the saved record itself holds no evidence.
TEST_F(Reconcile, AStaleRecordWhosePiAnsweredEndsEnqueuedWithItsItem) {
  save_journal({stale()});
  Result<ordered_json> answer = reconcile();
  ASSERT_TRUE(answer.ok()) << answer.error();
  // The streamed part is evaluated only on failure, so front() is reached just when there is a
  // skip to print.
  EXPECT_TRUE(skips().empty()) << skips().front();
  ASSERT_EQ(answer->size(), 1u);
  EXPECT_EQ((*answer)[0]["itemId"], "turn-1");
  TurnJournalRecord r = stored().at(0);
  EXPECT_EQ(r.phase, TurnPhase::OutboxEnqueued);
  ASSERT_TRUE(r.terminal_evidence && r.terminal_evidence->pi_execution);
  const TurnPiExecutionEvidence& pi = *r.terminal_evidence->pi_execution;
  EXPECT_EQ(pi.leaf_entry_id, "entry-assistant");
  EXPECT_EQ(pi.assistant_text, "Hi.");
  // The answer was read from the session and not from process output, so the stdout text stays
  // empty.
  EXPECT_TRUE(r.terminal_evidence->stdout_text.empty());
  EXPECT_EQ(r.terminal_outcome, TurnTerminalOutcome::Completed);
  EXPECT_EQ(read_solvan_append_outbox(outbox_path())->at("items").at(0), pi_item());
  EXPECT_TRUE(skips().empty());
}

// The two-byte "é" fills bytes 65,536 and 65,537. A cut after 65,536 bytes would split it, so the
// whole character goes and 65,535 bytes remain.
TEST_F(Reconcile, ALongAnswerIsCutOnACharacterBoundaryAndFlagged) {
  const std::string answer = std::string(65535, 'a') + "\xc3\xa9" + std::string(4463, 'b');  // 70,000 bytes
  // Calls the evidence builder directly first, so a wrong cut shows here before the same answer
  // goes through the whole reconciliation.
  DedicatedPiTranscriptTurn turn;
  turn.user_entry_id = "entry-user";
  turn.assistant_entry_id = "entry-assistant";
  turn.assistant_text = answer;
  turn.entry_count = 2;
  turn.started_at = testing::kExchangeStartedAt;
  turn.committed_at = testing::kExchangeCommittedAt;
  TurnTerminalEvidence evidence = pi_recovery_evidence(turn);
  ASSERT_TRUE(evidence.pi_execution);
  EXPECT_EQ(evidence.pi_execution->assistant_text, std::string(65535, 'a'));
  EXPECT_TRUE(evidence.pi_execution->assistant_text_truncated);
  // The turn above sets no leaf; the evidence takes the assistant entry as its leaf.
  EXPECT_EQ(evidence.pi_execution->leaf_entry_id, "entry-assistant");
  EXPECT_TRUE(evidence.stdout_text.empty());

  // The turn completes with its cut answer and is owed with that text.
  session_of(answer, true, false);
  save_journal({stale()});
  Result<ordered_json> reconciled = reconcile();
  ASSERT_TRUE(reconciled.ok()) << reconciled.error();
  EXPECT_TRUE(skips().empty());
  TurnJournalRecord r = stored().at(0);
  EXPECT_EQ(r.phase, TurnPhase::OutboxEnqueued);
  EXPECT_EQ(r.terminal_outcome, TurnTerminalOutcome::Completed);
  EXPECT_TRUE(r.terminal_evidence->pi_execution->assistant_text_truncated);
  ASSERT_EQ(reconciled->size(), 1u);
  ordered_json item = read_solvan_append_outbox(outbox_path())->at("items").at(0);
  // The owed item carries the same shortened text as the journal's evidence, not the 70,000 bytes
  // of the session.
  EXPECT_EQ(item["messages"][1]["content"], std::string(65535, 'a'));
}

// A user entry without an answer may still be answered, so the record stays Running. Once a later
// turn has its own user entry in the session, that answer can no longer come and the record is
// closed as interrupted.
TEST_F(Reconcile, AnOpenRequestIsSkippedOnceAndALaterTurnInterruptsIt) {
  session_of("", false, false);
  save_journal({stale()});
  Result<ordered_json> first = reconcile();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(first->empty());
  std::vector<ordered_json> logged = skips();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["reason"], "solvan_append_pi_recovery_request_open");
  EXPECT_EQ(logged[0]["runId"], "run-1");
  EXPECT_EQ(logged[0]["recoveredInSameAttempt"], 0);
  // The second run meets the same reason for the same run, so the log does not grow.
  ASSERT_TRUE(reconcile().ok());
  EXPECT_EQ(skips().size(), 1u);
  EXPECT_EQ(stored().at(0).phase, TurnPhase::Running);

  session_of("", false, true);
  // The journal now also holds the later turn, created at 03:05:59, just before its entry at
  // 03:06:00. The first record is the one under test.
  save_journal({stale(), stale("run-2", "2026-01-02T03:05:59.000Z")});
  ASSERT_TRUE(reconcile().ok());
  std::vector<TurnJournalRecord> records = stored();
  EXPECT_EQ(records[0].phase, TurnPhase::Interrupted);
  ASSERT_TRUE(records[0].last_receipt);
  // The receipt id is a fixed prefix followed by the run id, so it can be told in advance from the
  // record.
  EXPECT_EQ(records[0].last_receipt->receipt_id, "pi-recovery-interrupted-run-1");
  EXPECT_EQ(records[0].recovery_disposition, TurnRecoveryDisposition::Interrupted);
}

TEST_F(Reconcile, AnUnlistedGenerationIsSkippedWithItsCode) {
  TurnJournalRecord r = stale();
  // The shared record has generation 1. The mismatch costs this record its recovery but does not
  // fail the command.
  r.authority.generation = 7;
  save_journal({r});
  ASSERT_TRUE(reconcile().ok());
  ASSERT_EQ(skips().size(), 1u);
  EXPECT_EQ(skips()[0]["reason"], "solvan_append_delivery_generation_missing");
  EXPECT_EQ(stored().at(0).phase, TurnPhase::Running);
}

// A live registry entry of the Journey defers the run before anything is
// read; an entry that is finishing, released, ended or of another Journey
// does not.
TEST_F(Reconcile, OnlyALiveEntryOfTheJourneyDefersTheRun) {
  using Entry = PiProcessTable::Entry;
  // `set` changes a freshly reserved entry before the run; an empty one leaves it as reserved,
  // which already counts as live.
  struct Case {
    const char* what;
    const char* journey;
    std::function<void(Entry&)> set;
    bool deferred;
  };
  const std::vector<Case> cases = {
      {"reserved", "journey-1", [](Entry&) {}, true},
      {"running", "journey-1",
       [](Entry& e) {
         e.lease_phase = LeasePhase::Running;
         e.capacity_state = ProcessCapacityState::Running;
       },
       true},
      {"finalizing", "journey-1", [](Entry& e) { e.lease_phase = LeasePhase::Finalizing; }, false},
      {"released", "journey-1", [](Entry& e) { e.capacity_state = ProcessCapacityState::Released; }, false},
      {"terminal", "journey-1", [](Entry& e) { e.terminal_state = TerminalState::Completed; }, false},
      {"another Journey", "journey-2", [](Entry&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases share one folder. Without this, the outbox of an earlier case would break the checks
    // that a deferred run wrote none.
    fs::remove(outbox_path());
    fs::remove(state / kRecoverySkipsLog);
    save_journal({stale()});
    const std::string journal = read_text(journal_path());
    {
      PiProcessState& processes = app->states().pi_process;
      PoisonMutex::Guard lock = processes.mutex.lock();
      // A fresh table drops the entry of the case before, which could otherwise defer this one.
      // The lock ends with this block, before the command needs the registry.
      processes.registry() = PiProcessTable();
      // Thread and run differ from those of the stale record, so a deferral can rest on the
      // Journey alone.
      auto reserved = processes.registry().reserve(testing::run_authority_for(c.journey, "thread-9", "run-9"), {});
      ASSERT_TRUE(reserved.ok());
      c.set(*processes.registry().matching_entry_mut(reserved.value()).value());
    }
    Result<ordered_json> answer = reconcile();
    if (c.deferred) {
      // An unexpected success compares as an empty string and fails here, without asking a good
      // result for its error.
      EXPECT_EQ(answer.ok() ? "" : answer.error(), "solvan_append_pi_recovery_active_lease");
      EXPECT_EQ(read_text(journal_path()), journal);
      EXPECT_FALSE(fs::exists(outbox_path()));
      EXPECT_FALSE(fs::exists(state / kRecoverySkipsLog));
    } else {
      ASSERT_TRUE(answer.ok()) << answer.error();
      EXPECT_EQ(stored().at(0).phase, TurnPhase::OutboxEnqueued);
    }
  }
}

TEST_F(Reconcile, ABadJourneyIdOrAPoisonedRegistryReadsNothing) {
  save_journal({stale()});
  const std::string journal = read_text(journal_path());
  EXPECT_EQ(reconcile("a/b").error(), "Journey id contains unsupported characters.");
  // Poisoned after the first call, so that call's error comes from the id alone. With the registry
  // unreadable, a live process cannot be ruled out, and the run is refused.
  app->states().pi_process.mutex.poison();
  EXPECT_EQ(reconcile().error(), "solvan_append_pi_recovery_occupancy_unavailable");
  EXPECT_EQ(read_text(journal_path()), journal);
  EXPECT_FALSE(fs::exists(outbox_path()));
}

}  // namespace
}  // namespace quillmar
