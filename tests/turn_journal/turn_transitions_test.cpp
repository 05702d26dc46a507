/*
 * Drives turn journal records through admission, phase steps, terminal adoption and inactive
 * interruption, checking both the returned error code and whether the journal file changed. The
 * earlier fixtures call the functions that take a file path, while the last one goes mainly
 * through `TurnJournals`, whose operations take a per-journey stripe. Each fixture admits one turn
 * in SetUp and keeps the last accepted state in `record`, from which the helpers take the revision
 * and phase of the next request. A test that changes the journal another way must refresh `record`
 * or pass literal revisions. Admission gives revision 1 and an accepted new step adds one, while
 * refusals and replays leave the file as it was.
 */
#include "turn_journal/turn_transitions.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "common/fake_desktop.h"
#include "gtest/gtest.h"
#include "main/app.h"
#include "solvan_home/home_test_fixture.h"
#include "turn_journal/journal_fixture.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::evidence_at;
using testing::journal_authority_for;
using testing::read_text;
using testing::record_in;
using testing::step;
using testing::terminal_step;
using P = TurnPhase;
using O = TurnTerminalOutcome;

// One admitted turn "run-1", and helpers that move it along.
class TurnTransition : public testing::JournalFolder {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests may rely on `record`
  // holding the admitted turn at revision 1.
  void SetUp() override {
    JournalFolder::SetUp();
    Result<TurnJournalRecord> admitted = admit_turn(path(), authority);
    ASSERT_TRUE(admitted.ok()) << admitted.error();
    record = *admitted;
  }

  // `inactive` is the policy flag handed to the transition. It stays false for ordinary steps, and
  // without it a projected turn cannot move to Interrupted.
  Result<TurnJournalRecord> apply(const TurnTransitionRequest& request, bool inactive = false) {
    return transition_turn_with_policy(path(), authority, request, inactive);
  }

  // Applies `request`, which must succeed, and keeps the record.
  void advance(const TurnTransitionRequest& request) {
    // ASSERT leaves only this helper, not the test that called it. After a failed step the test
    // goes on with the old `record`, so the next failure may be only a consequence of the first.
    Result<TurnJournalRecord> moved = apply(request);
    ASSERT_TRUE(moved.ok()) << moved.error();
    record = *moved;
  }

  // The proof is built from the record's own creation time because a Completed end is refused when
  // its execution started before admission. A fixed timestamp would break that comparison.
  TurnTerminalEvidence proof() const { return evidence_at(record.created_at, true); }

  // Admitted is written out as the expected phase, so this works only as the first step after
  // admission. The receipt id is spelled out too, because several tests replay exactly
  // "running-run-1".
  void to_running() { advance(step(record.revision, P::Admitted, P::Running, "running-run-1")); }
  // The id uses the outcome's number, so it differs from the ids that terminal_receipt_id builds.
  // Tests that compare a real terminal receipt must pass their own id.
  void to_terminal(O outcome) {
    advance(terminal_step(record.revision, record.phase, outcome, proof(), "terminal-" + std::to_string(int(outcome))));
  }
  // Naming the receipt after the target phase gives successive steps different ids. Reusing the
  // last id would be treated as a replay or a conflict instead of a new step.
  void to(P next) { advance(step(record.revision, record.phase, next, "to-" + std::string(to_string(next)))); }

  // The ASSERT comes first so that error() is read only from a result that failed.
  void expect_error(const Result<TurnJournalRecord>& result, const std::string& error) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), error);
  }

  TurnJournalAuthority authority = journal_authority_for("run-1");
  TurnJournalRecord record;
};

// ---- admission ---------------------------------------------------------------

TEST_F(TurnTransition, AdmissionCreatesTheFirstRevision) {
  EXPECT_EQ(record.phase, P::Admitted);
  EXPECT_EQ(record.revision, 1u);
  EXPECT_EQ(record.created_at, record.updated_at);
  EXPECT_TRUE(parse_rfc3339(record.created_at).ok());
  EXPECT_EQ(record.cancellation_intent, TurnCancellationIntent::None);
  EXPECT_EQ(record.recovery_disposition, TurnRecoveryDisposition::ResumeExecution);
  // The three optionals are tested together: if even one holds a value, the whole expression is
  // true and the check fails.
  EXPECT_FALSE(record.terminal_outcome || record.terminal_evidence || record.last_receipt);
  // Reads the raw text because a parsed record could not tell a key stored as null from a key left
  // out. The empty fields have to be written explicitly.
  const std::string text = read_text(path());
  for (const char* key : {"\"terminalOutcome\": null", "\"terminalEvidence\": null", "\"lastReceipt\": null"}) {
    EXPECT_NE(text.find(key), std::string::npos) << key;
  }
}

TEST_F(TurnTransition, AdmittingTheSameTurnAgainWritesNothing) {
  // The file stamp is compared instead of the content, since the aim is to show that no write took
  // place, not just that the same values came back.
  const testing::FileStamp stamp = testing::stamp_of(path());
  Result<TurnJournalRecord> again = admit_turn(path(), authority);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->revision, 1u);
  EXPECT_EQ(again->created_at, record.created_at);
  EXPECT_TRUE(testing::stamp_of(path()) == stamp);

  // The run id is unchanged and only the turn id differs. Admission therefore matches on the run
  // id first and then demands the same authority, answering with a conflict instead of adding a
  // second record.
  TurnJournalAuthority other_turn = authority;
  other_turn.turn_id = "turn-other";
  expect_error(admit_turn(path(), other_turn), "turn_journal_authority_conflict");
  EXPECT_TRUE(testing::stamp_of(path()) == stamp);
}

TEST_F(TurnTransition, AdmittingASettledTurnReturnsItAsItIs) {
  to_running();
  to_terminal(O::Completed);
  to(P::OutboxEnqueued);
  to(P::Settled);
  Result<TurnJournalRecord> again = admit_turn(path(), authority);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->phase, P::Settled);
  // Admission counts as revision 1 and the four steps to Running, TerminalDurable, OutboxEnqueued
  // and Settled bring it to 5. Admitting again neither reopens the turn nor raises the revision.
  EXPECT_EQ(again->revision, 5u);
}

TEST_F(TurnTransition, AdmissionKeepsCreatedOrder) {
  TurnJournalDocument document = *read_turn_journal(path());
  // A creation time far in the future shows that a new record is placed by creation time, not
  // appended. run-9 is admitted later than this write, yet has to land before run-0.
  document.records.push_back(record_in(P::Admitted, "run-0", std::nullopt, "thread-2", "2099-01-01T00:00:00.000Z"));
  ASSERT_TRUE(write_turn_journal(path(), document, "run-0", std::nullopt).ok());
  ASSERT_TRUE(admit_turn(path(), journal_authority_for("run-9")).ok());
  Result<TurnJournalDocument> read = read_turn_journal(path());
  ASSERT_TRUE(read.ok()) << read.error();
  std::vector<std::string> ids;
  for (const auto& r : read->records) ids.push_back(r.authority.run_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"run-1", "run-9", "run-0"}));
}

TEST_F(TurnTransition, RunIdsWhoseReceiptsCannotFitAreRefusedBeforeWriting) {
  const std::string before = read_text(path());
  // The longest receipts add 21 bytes to the run id: "inactive-interrupted-" is 21 by itself, and
  // "terminal-" with "-spawnfailed" is 9 + 12. A run id of 139 bytes gives 160, the limit for a
  // receipt id, while 140 gives 161. Checking at admission keeps a turn from starting that could
  // not record its own end.
  TurnJournalAuthority longest = journal_authority_for(std::string(139, 'r'), "thread-2");
  TurnJournalAuthority too_long = journal_authority_for(std::string(140, 'r'), "thread-2");
  expect_error(admit_turn(path(), too_long), "turn_journal_authority_invalid");
  EXPECT_EQ(read_text(path()), before);
  ASSERT_TRUE(admit_turn(path(), longest).ok());
  // Every core receipt of the longest admitted run id is itself valid.
  for (O outcome : {O::Completed, O::Cancelled, O::SpawnFailed, O::ProcessDied}) {
    EXPECT_TRUE(valid_receipt_id(terminal_receipt_id(longest.run_id, outcome)));
  }
  EXPECT_TRUE(valid_receipt_id(inactive_interruption_receipt_id(longest.run_id)));
  EXPECT_TRUE(valid_receipt_id(cancellation_receipt_id(longest.run_id)));
  EXPECT_TRUE(valid_receipt_id(running_receipt_id(longest.run_id)));
}

TEST_F(TurnTransition, InvalidAuthorityIsRefusedBeforeReading) {
  TurnJournalAuthority bad = journal_authority_for("run-2");
  bad.generation = 0;
  expect_error(admit_turn(path(), bad), "turn_journal_authority_invalid");
  // With an unreadable journal in place, the error code shows which check ran first. A bad
  // authority still gets the authority error, so it is refused before the file is parsed, and only
  // the valid authority at the end reaches the parse failure.
  testing::write_bytes(path(), "not a journal");
  bad = authority;
  // A leading blank is enough to make an id invalid; it is not trimmed.
  bad.thread_id = " thread-1";
  expect_error(admit_turn(path(), bad), "turn_journal_authority_invalid");
  expect_error(transition_turn_with_policy(path(), bad, step(1, P::Admitted, P::Running, "r"), false),
               "turn_journal_authority_invalid");
  expect_error(admit_turn(path(), authority), "turn_journal_invalid");
}

// ---- transitions -----------------------------------------------------------------

TEST_F(TurnTransition, AdmittedToRunningRaisesTheRevisionWithItsReceipt) {
  const testing::FileStamp before = testing::stamp_of(path());
  to_running();
  EXPECT_EQ(record.revision, 2u);
  EXPECT_EQ(record.phase, P::Running);
  EXPECT_EQ(record.recovery_disposition, TurnRecoveryDisposition::ResumeExecution);
  ASSERT_TRUE(record.last_receipt);
  EXPECT_EQ(record.last_receipt->receipt_id, "running-run-1");
  EXPECT_EQ(record.last_receipt->expected_phase, P::Admitted);
  EXPECT_EQ(record.last_receipt->next_phase, P::Running);
  // Fields the request did not carry stay empty in the receipt instead of taking a default. Replay
  // detection depends on this, because an explicit cancellation intent of None does not match an
  // absent one.
  EXPECT_FALSE(record.last_receipt->terminal_outcome);
  EXPECT_FALSE(record.last_receipt->terminal_evidence_digest);
  EXPECT_FALSE(record.last_receipt->cancellation_intent);
  EXPECT_FALSE(testing::stamp_of(path()) == before);
  Result<TurnJournalDocument> stored = read_turn_journal(path());
  ASSERT_TRUE(stored.ok());
  // The record handed back must equal the one on disk field for field, since callers take the
  // revision for their next step from it.
  EXPECT_EQ(write_compact(to_ordered_json(stored->records[0])), write_compact(to_ordered_json(record)));
}

TEST_F(TurnTransition, ReplayReturnsTheStoredRecordWithoutWriting) {
  to_running();
  const TurnJournalRecord stored = record;
  const testing::FileStamp stamp = testing::stamp_of(path());
  // The stored revision is 2, so neither 1 nor 5 is current. Both succeed because a matching last
  // receipt is recognised before the expected revision is compared, which lets a caller repeat a
  // step whose answer it lost.
  for (uint64_t expected_revision : {1u, 5u}) {
    Result<TurnJournalRecord> replay = apply(step(expected_revision, P::Admitted, P::Running, "running-run-1"));
    ASSERT_TRUE(replay.ok()) << replay.error();
    EXPECT_EQ(write_compact(to_ordered_json(*replay)), write_compact(to_ordered_json(stored)));
  }
  // The recovery disposition is not part of what identifies a replay. A request that differs only
  // there still returns the stored record, and the disposition it asks for is not applied.
  TurnTransitionRequest other_disposition = step(1, P::Admitted, P::Running, "running-run-1");
  other_disposition.recovery_disposition = TurnRecoveryDisposition::None;
  ASSERT_TRUE(apply(other_disposition).ok());
  EXPECT_TRUE(testing::stamp_of(path()) == stamp);
}

TEST_F(TurnTransition, SameReceiptIdForAnotherChangeConflicts) {
  to_running();
  const std::string before = read_text(path());
  // The id matches the last receipt but the target phase does not. The expected revision 1 is out
  // of date as well, yet the answer is a conflict and not stale, so the receipt comparison comes
  // first.
  expect_error(apply(step(1, P::Admitted, P::Interrupted, "running-run-1")), "turn_journal_receipt_conflict");
  TurnTransitionRequest with_intent = step(1, P::Admitted, P::Running, "running-run-1");
  // None given explicitly differs from no intent at all, which is what the stored receipt has, so
  // this is not a replay.
  with_intent.cancellation_intent = TurnCancellationIntent::None;
  expect_error(apply(with_intent), "turn_journal_receipt_conflict");
  EXPECT_EQ(read_text(path()), before);
}

TEST_F(TurnTransition, OutcomeWhereTheReceiptHasNoneConflicts) {
  to_running();
  // Revision 2 and phase Running are both current here, so only the reused receipt id stands in
  // the way. Under a new id the same terminal step would go through.
  TurnTransitionRequest terminal = terminal_step(2, P::Running, O::Cancelled, proof(), "running-run-1");
  expect_error(apply(terminal), "turn_journal_receipt_conflict");
}

TEST_F(TurnTransition, OlderReceiptIsStale) {
  to_running();
  advance(step(2, P::Running, P::Interrupted, "interrupt-1"));
  const std::string before = read_text(path());
  // Only the last receipt is kept on the record. Once "interrupt-1" has replaced "running-run-1",
  // repeating the first step can no longer be recognised as a replay and falls through to the
  // revision check, where 1 does not match 3.
  expect_error(apply(step(1, P::Admitted, P::Running, "running-run-1")), "turn_journal_transition_stale");
  // The same change under a new id is not a replay either. The record is already at revision 3 in
  // phase Interrupted.
  expect_error(apply(step(2, P::Running, P::Interrupted, "interrupt-2")), "turn_journal_transition_stale");
  EXPECT_EQ(read_text(path()), before);
}

TEST_F(TurnTransition, StaleRevisionOrPhaseIsRefused) {
  // Each request has one wrong expectation: here the revision is 2 instead of 1, and in the next
  // the phase is Running instead of Admitted. Either mismatch alone makes the step stale.
  expect_error(apply(step(2, P::Admitted, P::Running, "r")), "turn_journal_transition_stale");
  expect_error(apply(step(1, P::Running, P::Interrupted, "r")), "turn_journal_transition_stale");
}

TEST_F(TurnTransition, RecordIsFoundByRunIdAndMustCarryTheSameAuthority) {
  TurnJournalAuthority other = journal_authority_for("run-2");
  expect_error(transition_turn_with_policy(path(), other, step(1, P::Admitted, P::Running, "r"), false),
               "turn_journal_record_missing");
  // The run id still finds the record, but the generation differs, so the answer is a conflict and
  // not a missing record.
  TurnJournalAuthority changed = authority;
  changed.generation = 2;
  expect_error(transition_turn_with_policy(path(), changed, step(1, P::Admitted, P::Running, "r"), false),
               "turn_journal_authority_conflict");
  TurnJournalAuthority invalid = authority;
  invalid.schema_version = "0.2.0";
  expect_error(transition_turn_with_policy(path(), invalid, step(1, P::Admitted, P::Running, "r"), false),
               "turn_journal_authority_invalid");
}

// One receipt id with the expected verdict; `name` appears in the failure message, since the ids
// themselves can be 161 characters long.
struct ReceiptCase {
  const char* name;
  std::string id;
  bool valid;
};

// The limit counts bytes and includes 160. Blanks at either end, a leading hyphen and non-ASCII
// bytes are refused, while separators inside the id are allowed.
TEST_F(TurnTransition, ReceiptIdRule) {
  const ReceiptCase cases[] = {
      {"Bytes160", std::string(160, 'a'), true}, {"Bytes161", std::string(161, 'a'), false},
      {"LeadingBlank", " running", false},       {"TrailingBlank", "running ", false},
      {"LeadingHyphen", "-running", false},      {"Empty", "", false},
      {"Separators", "a1/b2:c3@d4+e5", true},    {"NonAscii", "r\xC3\xA9", false},
  };
  for (const ReceiptCase& c : cases) {
    EXPECT_EQ(valid_receipt_id(c.id), c.valid) << c.name;
  }
  expect_error(apply(step(1, P::Admitted, P::Running, std::string(161, 'a'))), "turn_journal_transition_invalid");
  // Still expects revision 1, because the refused 161-byte id before it changed nothing.
  advance(step(1, P::Admitted, P::Running, std::string(160, 'a')));
  EXPECT_EQ(record.revision, 2u);
}

// Declared ahead because the two types need each other: StepCase holds functions that take the
// fixture, and the fixture takes StepCase as its parameter type.
class TurnTransitionRefused;

struct StepCase {
  // Becomes part of the generated test name, so it must be unique in the table and made of
  // letters, digits or underscores.
  const char* name;
  std::function<void(TurnTransitionRefused&)> setup;  // moves the record to the step's phase
  // Called after `setup`, so the request carries the revision and phase that the setup steps
  // produced. Building it earlier would make it stale instead of invalid.
  std::function<TurnTransitionRequest(const TurnTransitionRefused&)> request;
};

// The helpers are public because the table's lambdas live outside the class. Requests use the
// receipt id "x", which no setup step uses, so no case can be taken for a replay.
class TurnTransitionRefused : public TurnTransition, public ::testing::WithParamInterface<StepCase> {
 public:
  void running() { to_running(); }
  void cancelled_projection() {
    to_running();
    to_terminal(O::Cancelled);
    to(P::Projected);
  }
  void settled() {
    to_running();
    to_terminal(O::Completed);
    to(P::OutboxEnqueued);
    to(P::Settled);
  }
  void interrupted() { to(P::Interrupted); }

  // A request from the record's current revision and phase.
  TurnTransitionRequest next(P phase) const { return step(record.revision, record.phase, phase, "x"); }
  // A "completed" terminal request whose proof is changed by `change`.
  TurnTransitionRequest completed_with(
      const std::function<void(TurnTerminalEvidence&, const std::string&)>& change) const {
    // Starts from a proof that would be accepted and changes one thing, so a refusal can be put
    // down to that change.
    TurnTerminalEvidence e = proof();
    change(e, record.created_at);
    return terminal_step(record.revision, record.phase, O::Completed, e, "x");
  }
  // Sets outcome and evidence exactly as given, including empty, which allows the incomplete or
  // mismatched pairs that terminal_step is not used for.
  TurnTransitionRequest with(P phase, std::optional<O> outcome, std::optional<TurnTerminalEvidence> evidence) const {
    TurnTransitionRequest r = next(phase);
    r.terminal_outcome = outcome;
    r.terminal_evidence = std::move(evidence);
    return r;
  }
};

TEST_P(TurnTransitionRefused, AsInvalid) {
  GetParam().setup(*this);
  // Setup steps report failures through ASSERT in a helper, which does not stop this body. Without
  // this check the request would run against a record in the wrong phase.
  ASSERT_FALSE(HasFatalFailure());
  const std::string before = read_text(path());
  expect_error(apply(GetParam().request(*this)), "turn_journal_transition_invalid");
  EXPECT_EQ(read_text(path()), before);
}

using R = TurnTransitionRefused;
// Leaves the record as SetUp admitted it, in phase Admitted at revision 1.
void stay(R&) {}
void run(R& t) { t.running(); }

TurnTerminalEvidence broken_capture() {
  TurnTerminalEvidence e = evidence_at("x", false);
  // Evidence from the same call is accepted for a SpawnFailed end elsewhere, so the emptied
  // capture time is what makes it invalid.
  e.captured_at = "";
  return e;
}

// The cases fall into four groups: moves the phase order does not allow, plain steps that carry an
// outcome or evidence, terminal steps that lack one of the two or have broken evidence, and
// Completed ends whose execution proof does not hold. Expected revision and phase are current in
// all of them, so "invalid" can't be hiding a stale request.
INSTANTIATE_TEST_SUITE_P(
    Steps, TurnTransitionRefused,
    ::testing::Values(
        StepCase{"RunningToProjected", run, [](const R& t) { return t.next(P::Projected); }},
        StepCase{"RunningToAdmitted", run, [](const R& t) { return t.next(P::Admitted); }},
        StepCase{"RunningToRunningWithoutRequest", run, [](const R& t) { return t.next(P::Running); }},
        StepCase{"AdmittedToSettled", stay, [](const R& t) { return t.next(P::Settled); }},
        StepCase{"AdmittedToProjected", stay, [](const R& t) { return t.next(P::Projected); }},
        StepCase{"SettledToSettled", [](R& t) { t.settled(); }, [](const R& t) { return t.next(P::Settled); }},
        StepCase{"InterruptedToRunning", [](R& t) { t.interrupted(); }, [](const R& t) { return t.next(P::Running); }},
        StepCase{"ProjectedToInterruptedWithoutPolicy", [](R& t) { t.cancelled_projection(); },
                 [](const R& t) { return t.next(P::Interrupted); }},
        StepCase{"PlainStepWithOutcome", stay, [](const R& t) { return t.with(P::Running, O::Cancelled, {}); }},
        StepCase{"PlainStepWithEvidence", run,
                 [](const R& t) { return t.with(P::Interrupted, {}, evidence_at("x", false)); }},
        StepCase{"TerminalWithoutEvidence", run,
                 [](const R& t) { return t.with(P::TerminalDurable, O::Cancelled, {}); }},
        StepCase{"TerminalWithoutOutcome", run,
                 [](const R& t) { return t.with(P::TerminalDurable, {}, evidence_at("x", false)); }},
        StepCase{"TerminalWithInvalidEvidence", run,
                 [](const R& t) { return t.with(P::TerminalDurable, O::ProcessDied, broken_capture()); }},
        StepCase{"CompletedWithoutExecution", run,
                 [](const R& t) { return t.completed_with([](auto& e, auto&) { e.pi_execution.reset(); }); }},
        StepCase{"CompletedStartedBeforeAdmission", run,
                 [](const R& t) {
                   return t.completed_with([](auto& e, const std::string& created) {
                     // One millisecond before admission is already too early, whereas a start at
                     // the admission time itself is accepted.
                     e.pi_execution->started_at = testing::shifted(created, milliseconds(-1));
                   });
                 }},
        StepCase{"CompletedCommittedBeforeStart", run,
                 [](const R& t) {
                   return t.completed_with([](auto& e, const std::string& created) {
                     // The unchanged start is not before admission, so a commit one millisecond
                     // before admission is also before the start.
                     e.pi_execution->committed_at = testing::shifted(created, milliseconds(-1));
                   });
                 }},
        StepCase{
            "CompletedWithEmptyText", run,
            [](const R& t) { return t.completed_with([](auto& e, auto&) { e.pi_execution->assistant_text = ""; }); }},
        StepCase{
            "CompletedWithUnparsableStart", run,
            [](const R& t) { return t.completed_with([](auto& e, auto&) { e.pi_execution->started_at = " "; }); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TurnTransition, ProcessDiedNeedsNoExecution) {
  to_running();
  TurnTerminalEvidence died = evidence_at("x", false);
  died.provider_failure = TurnProviderFailureEvidence{"rate limit", false};
  // Only a Completed end has to prove its execution. The literal 2 is the revision after admission
  // and the step to Running.
  advance(terminal_step(2, P::Running, O::ProcessDied, died, "terminal-run-1-processdied"));
  EXPECT_EQ(record.phase, P::TerminalDurable);
  EXPECT_EQ(record.terminal_outcome, O::ProcessDied);
  EXPECT_TRUE(*record.terminal_evidence == died);
  EXPECT_EQ(record.recovery_disposition, TurnRecoveryDisposition::ResumeProjection);
  // The receipt keeps a digest of the evidence, not the evidence itself, so a later request can be
  // compared with it.
  EXPECT_EQ(record.last_receipt->terminal_evidence_digest, terminal_evidence_digest(died));
  EXPECT_EQ(record.last_receipt->terminal_outcome, O::ProcessDied);
}

TEST_F(TurnTransition, CompletedStartingAtAdmissionIsAccepted) {
  to_running();
  // Relies on proof() using the creation time, which makes this the lower edge of the range: an
  // execution may start at admission but not before it.
  to_terminal(O::Completed);
  EXPECT_TRUE(has_current_completion_evidence(record));
}

// An answer cut at the evidence bound still completes its turn; the
// completion proof itself keeps asking for the whole text.
TEST_F(TurnTransition, ACompletionWithACutAnswerIsRecorded) {
  to_running();
  TurnTerminalEvidence cut = proof();
  // The two checks differ on purpose here: the transition accepts a truncated text, but
  // has_current_completion_evidence does not. Code that needs the whole answer must ask the latter
  // and not look at the outcome alone.
  cut.pi_execution->assistant_text_truncated = true;
  advance(terminal_step(record.revision, P::Running, O::Completed, cut, "terminal-run-1-completed"));
  EXPECT_EQ(record.phase, P::TerminalDurable);
  EXPECT_EQ(record.terminal_outcome, O::Completed);
  EXPECT_TRUE(record.terminal_evidence->pi_execution->assistant_text_truncated);
  EXPECT_FALSE(has_current_completion_evidence(record));
}

TEST_F(TurnTransition, DefaultAndGivenDispositions) {
  to_running();
  to_terminal(O::Cancelled);
  TurnTransitionRequest given = step(3, P::TerminalDurable, P::OutboxEnqueued, "outbox");
  // OutboxEnqueued would default to Complete, so getting None back shows that a disposition given
  // in the request wins over the phase's default.
  given.recovery_disposition = TurnRecoveryDisposition::None;
  Result<TurnJournalRecord> with_none = apply(given);
  ASSERT_TRUE(with_none.ok()) << with_none.error();
  EXPECT_EQ(with_none->recovery_disposition, TurnRecoveryDisposition::None);
  EXPECT_EQ(with_none->terminal_outcome, O::Cancelled);  // carried on by plain steps

  EXPECT_EQ(default_recovery_disposition(P::OutboxEnqueued), TurnRecoveryDisposition::Complete);
  EXPECT_EQ(default_recovery_disposition(P::Projected), TurnRecoveryDisposition::ResumeOutbox);
  EXPECT_EQ(default_recovery_disposition(P::Interrupted), TurnRecoveryDisposition::Interrupted);
  EXPECT_EQ(default_recovery_disposition(P::Settled), TurnRecoveryDisposition::Complete);
}

TEST_F(TurnTransition, TerminalToOutboxDefaultsToComplete) {
  to_running();
  to_terminal(O::Cancelled);
  to(P::OutboxEnqueued);
  EXPECT_EQ(record.recovery_disposition, TurnRecoveryDisposition::Complete);
}

TEST_F(TurnTransition, CancellationIsNeverUndone) {
  to_running();
  // A step from Running to Running is normally invalid; the cancellation request is what makes it
  // allowed. The phase and its disposition stay the same, but the revision still rises from 2 to
  // 3.
  TurnTransitionRequest cancel = step(2, P::Running, P::Running, cancellation_receipt_id("run-1"));
  cancel.cancellation_intent = TurnCancellationIntent::Requested;
  advance(cancel);
  EXPECT_EQ(record.cancellation_intent, TurnCancellationIntent::Requested);
  EXPECT_EQ(record.recovery_disposition, TurnRecoveryDisposition::ResumeExecution);
  EXPECT_EQ(record.revision, 3u);

  TurnTransitionRequest undo = step(3, P::Running, P::Interrupted, "interrupt");
  // An explicit None against a stored Requested is a conflict, while the next step leaves the
  // field empty and keeps Requested. Callers that don't mean to touch the intent must leave it
  // unset.
  undo.cancellation_intent = TurnCancellationIntent::None;
  expect_error(apply(undo), "turn_journal_cancellation_conflict");

  advance(step(3, P::Running, P::Interrupted, "interrupt"));
  EXPECT_EQ(record.cancellation_intent, TurnCancellationIntent::Requested);
}

TEST_F(TurnTransition, AdmittedRecordCanBeCancelledInPlace) {
  TurnTransitionRequest cancel = step(1, P::Admitted, P::Admitted, cancellation_receipt_id("run-1"));
  cancel.cancellation_intent = TurnCancellationIntent::Requested;
  advance(cancel);
  EXPECT_EQ(record.phase, P::Admitted);
  EXPECT_EQ(record.cancellation_intent, TurnCancellationIntent::Requested);
}

TEST_F(TurnTransition, CompletionProofAndSuccessorEligibility) {
  TurnJournalRecord r = record_in(P::Projected, "run-x", O::Completed);
  EXPECT_TRUE(has_current_completion_evidence(r));
  EXPECT_TRUE(is_successor_eligible(r));
  // A projected record needs its completion proof to make way for a successor. With another
  // outcome it isn't eligible, although its evidence is unchanged.
  r.terminal_outcome = O::Cancelled;
  EXPECT_FALSE(is_successor_eligible(r));
  r = record_in(P::Projected, "run-x", O::Completed);
  // 04:04:05 at +01:00 is 03:04:05 UTC, so times must be compared as instants. The next value is
  // one millisecond earlier and has to fail, though as plain text "04:04:04.999" would still sort
  // after "03:04:05".
  r.terminal_evidence->pi_execution->started_at = "2026-01-02T04:04:05.000+01:00";  // same instant as createdAt
  EXPECT_TRUE(has_current_completion_evidence(r));
  r.terminal_evidence->pi_execution->started_at = "2026-01-02T04:04:04.999+01:00";
  EXPECT_FALSE(has_current_completion_evidence(r));
  // From these phases a successor may follow whatever the outcome was, so even a cancelled turn
  // counts.
  for (P phase : {P::OutboxEnqueued, P::Settled, P::Interrupted}) {
    EXPECT_TRUE(is_successor_eligible(record_in(phase, "run-x", O::Cancelled)));
  }
  for (P phase : {P::Admitted, P::Running}) EXPECT_FALSE(is_successor_eligible(record_in(phase, "run-x")));
  // A durable Completed end is not enough while the turn has not been projected.
  EXPECT_FALSE(is_successor_eligible(record_in(P::TerminalDurable, "run-x", O::Completed)));
}

// ---- inactive interruption ------------------------------------------------------------

class TurnTransitionInactive : public TurnTransition {
 protected:
  // Uses the `authority` and `record` members, so a test that switches to another turn must
  // replace both before calling it.
  Result<TurnJournalRecord> interrupt(uint64_t active_generation = 1, bool occupied = false) {
    TurnTransitionRequest request =
        step(record.revision, record.phase, P::Interrupted, inactive_interruption_receipt_id(authority.run_id));
    request.recovery_disposition = TurnRecoveryDisposition::Interrupted;
    return interrupt_inactive_turn(path(), authority, request, active_generation, occupied);
  }
};

TEST_F(TurnTransitionInactive, ProjectedWithoutProofIsInterrupted) {
  to_running();
  to_terminal(O::Cancelled);
  to(P::Projected);
  // Cancelled gives no completion proof, which is why this projected turn may still be
  // interrupted. The outcome recorded earlier is carried along and not cleared.
  Result<TurnJournalRecord> interrupted = interrupt();
  ASSERT_TRUE(interrupted.ok()) << interrupted.error();
  EXPECT_EQ(interrupted->phase, P::Interrupted);
  EXPECT_EQ(interrupted->terminal_outcome, O::Cancelled);
  EXPECT_EQ(interrupted->recovery_disposition, TurnRecoveryDisposition::Interrupted);
}

TEST_F(TurnTransitionInactive, ProvenProjectedAndLaterPhasesAreUnsafe) {
  to_running();
  to_terminal(O::Completed);
  to(P::Projected);
  const std::string before = read_text(path());
  expect_error(interrupt(), "turn_journal_inactive_interruption_unsafe");
  // Calling the transition directly with the policy flag doesn't get round the proof either; only
  // the error code differs from the one given by interrupt_inactive_turn.
  expect_error(apply(step(record.revision, P::Projected, P::Interrupted, "x"), /*inactive=*/true),
               "turn_journal_transition_invalid");
  EXPECT_EQ(read_text(path()), before);
  to(P::OutboxEnqueued);
  expect_error(interrupt(), "turn_journal_inactive_interruption_unsafe");
}

TEST_F(TurnTransitionInactive, OccupancyAndNewerGenerationsAreUnsafe) {
  const std::string before = read_text(path());
  expect_error(interrupt(1, /*occupied=*/true), "turn_journal_inactive_interruption_unsafe");
  EXPECT_EQ(read_text(path()), before);

  // The turn has generation 3. An active generation of 2 is older than the turn and is refused,
  // while 4 shows that the turn has been left behind and may be interrupted.
  authority = journal_authority_for("run-3", "thread-1", 3);
  Result<TurnJournalRecord> admitted = admit_turn(path(), authority);
  ASSERT_TRUE(admitted.ok());
  record = *admitted;
  expect_error(interrupt(2), "turn_journal_inactive_interruption_unsafe");
  Result<TurnJournalRecord> allowed = interrupt(4);
  ASSERT_TRUE(allowed.ok()) << allowed.error();
  EXPECT_EQ(allowed->phase, P::Interrupted);
}

TEST_F(TurnTransitionInactive, RevisionMustMatch) {
  // The record is at revision 1. A mismatch here has its own error code, separate from the stale
  // code of ordinary transitions.
  TurnTransitionRequest request = step(2, P::Admitted, P::Interrupted, "inactive-interrupted-run-1");
  expect_error(interrupt_inactive_turn(path(), authority, request, 1, false), "turn_journal_inactive_revision_stale");
  TurnJournalAuthority unknown = authority;
  // This lookup compares the whole authority, so a different turn id means a missing record and
  // not a conflict. The request still has the wrong revision, which shows that the lookup comes
  // first.
  unknown.turn_id = "turn-x";
  expect_error(interrupt_inactive_turn(path(), unknown, request, 1, false), "turn_journal_record_missing");
}

TEST_F(TurnTransitionInactive, StoredRunIdTooLongForItsReceiptIsRefused) {
  TurnJournalDocument document = *read_turn_journal(path());
  // Admission would refuse this run id, so the record is written straight into the document. 21 +
  // 140 bytes make a receipt id of 161, one over the limit, and the interruption must fail at that
  // point.
  TurnJournalRecord long_run = record_in(P::Running, std::string(140, 'r'));
  document.records.push_back(long_run);
  ASSERT_TRUE(write_turn_journal(path(), document, "", std::nullopt).ok());
  authority = long_run.authority;
  record = long_run;
  expect_error(interrupt(), "turn_journal_transition_invalid");
}

// ---- lookups and messages --------------------------------------------------------------

TEST(TurnJournalLookups, FindByAuthorityAndOwedTurns) {
  TurnJournalDocument document;
  TurnJournalRecord cancelled = record_in(P::Running, "run-2");
  // Leaves run-2 in phase Running with a requested cancellation, which alone takes it off the owed
  // list. run-4 is left out because it already has its end, and the rest keep document order.
  cancelled.cancellation_intent = TurnCancellationIntent::Requested;
  document.records = {record_in(P::Admitted, "run-1"), cancelled, record_in(P::Running, "run-3"),
                      record_in(P::TerminalDurable, "run-4", O::Completed)};
  auto found = find_turn_journal_record(document, journal_authority_for("run-3"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->authority.run_id, "run-3");
  TurnJournalAuthority other = journal_authority_for("run-3");
  other.turn_id = "turn-other";
  EXPECT_FALSE(find_turn_journal_record(document, other));

  std::vector<std::string> owed;
  for (const auto& r : turns_owed_execution_outcome(document)) owed.push_back(r.authority.run_id);
  EXPECT_EQ(owed, (std::vector<std::string>{"run-1", "run-3"}));
}

TEST(TurnJournalAdmissionFailure, OnlyTheExactFullCodeGetsItsSentence) {
  EXPECT_EQ(describe_turn_journal_admission_failure("turn_journal_full"),
            "This Journey's turn journal is full and no finished turn can be retired yet; it makes room when a "
            "running turn in this Journey finishes (turn_journal_full).");
  // The code must match as a whole. A longer message that merely begins with it comes back
  // unchanged.
  EXPECT_EQ(describe_turn_journal_admission_failure("turn_journal_full: more"), "turn_journal_full: more");
  EXPECT_EQ(describe_turn_journal_admission_failure("turn_journal_invalid"), "turn_journal_invalid");
}

TEST(TurnJournalReceiptIds, CoreStepsNameTheirReceipts) {
  // Terminal ids put both run id and outcome in lower case, while the other three keep the run id
  // as given. Code that compares receipt ids must use these builders and not join the strings
  // itself.
  EXPECT_EQ(terminal_receipt_id("Run7", O::SpawnFailed), "terminal-run7-spawnfailed");
  EXPECT_EQ(terminal_receipt_id("Run7", O::Completed), "terminal-run7-completed");
  EXPECT_EQ(running_receipt_id("Run7"), "running-Run7");
  EXPECT_EQ(cancellation_receipt_id("Run7"), "cancellation-Run7");
  EXPECT_EQ(inactive_interruption_receipt_id("Run7"), "inactive-interrupted-Run7");
}

// ---- operations that take the stripe ---------------------------------------------------------

class TurnJournalLocked : public testing::HomeFixture {
 protected:
  // `app`, `home` and `journals` are already built when this runs, so the binding is written after
  // them but before the journal path is resolved or a turn is admitted.
  void SetUp() override {
    HomeFixture::SetUp();
    write_binding(make_home("home", "home-0001"));
    Result<fs::path> resolved = turn_journal_path(home, "journey-1");
    ASSERT_TRUE(resolved.ok()) << resolved.error();
    path = *resolved;
    Result<TurnJournalRecord> admitted = admit_turn_journal(journals, authority);
    ASSERT_TRUE(admitted.ok()) << admitted.error();
    record = *admitted;
  }

  // Goes to the file by path instead of through `journals`, and refreshes `record`. adopt() does
  // not refresh it, so tests read the result with stored() or pass the next revision as a literal.
  void move(const TurnTransitionRequest& request) {
    Result<TurnJournalRecord> moved = transition_turn_with_policy(path, authority, request, false);
    ASSERT_TRUE(moved.ok()) << moved.error();
    record = *moved;
  }
  void running() { move(step(record.revision, P::Admitted, P::Running, running_receipt_id(authority.run_id))); }

  // An empty `state` stands for a turn that has not ended, which adoption must refuse.
  Status adopt(std::optional<O> state, const TurnTerminalEvidence& evidence) {
    return adopt_terminal_journal(journals, authority, state, evidence);
  }
  TurnTerminalEvidence proof() const { return evidence_at(record.created_at, true); }
  // Reads the file again on each call and takes the first record, so it fits only tests in which
  // Run7 stays first.
  TurnJournalRecord stored() { return read_turn_journal(path)->records.at(0); }

  // The order of these members matters: each is built from the ones above it, and `home` and
  // `journals` depend on `app`.
  testing::FakeDesktop desktop;
  App app{desktop};
  BoundHome home{app.bound_home()};
  TurnJournals journals{app.states().journey_projection_persistence, home};
  fs::path path;
  // The capital letter is deliberate, as it makes the lower-casing of terminal receipt ids visible
  // in the expected values.
  TurnJournalAuthority authority = journal_authority_for("Run7");
  TurnJournalRecord record;
};

TEST_F(TurnJournalLocked, AdmissionUsesTheBoundHomesJournal) {
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(stored().authority, authority);
  TurnJournalAuthority bad_journey = journal_authority_for("run-2", "thread-1", 1, "a/b");
  Result<TurnJournalRecord> refused = admit_turn_journal(journals, bad_journey);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Journey id contains unsupported characters.");
}

TEST_F(TurnJournalLocked, PoisonedStripeIsUnavailableWithoutReading) {
  // Poisons the stripe of this journey only. All four operations below must report "unavailable"
  // ahead of their own answers; the agent start check, for one, would otherwise say that the
  // admitted turn is not running.
  turn_journal_stripe(app.states().journey_projection_persistence, "journey-1").poison();
  const std::string before = read_text(path);
  Result<TurnJournalRecord> admitted = admit_turn_journal(journals, journal_authority_for("run-2"));
  ASSERT_FALSE(admitted.ok());
  EXPECT_EQ(admitted.error(), "turn_journal_unavailable");
  Status adopted = adopt(O::Cancelled, evidence_at("x", false));
  ASSERT_FALSE(adopted.ok());
  EXPECT_EQ(adopted.error(), "turn_journal_unavailable");
  Status started = with_turn_journal_lock_check_agent_start(journals, "journey-1", authority);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "turn_journal_unavailable");
  Result<TurnJournalRecord> interrupted =
      with_turn_journal_lock_interrupt_inactive(journals, "journey-1", authority, 1, 1, false);
  ASSERT_FALSE(interrupted.ok());
  EXPECT_EQ(interrupted.error(), "turn_journal_unavailable");
  EXPECT_EQ(read_text(path), before);
}

TEST_F(TurnJournalLocked, AdoptingTheSameEndTwiceWritesOnce) {
  running();
  ASSERT_TRUE(adopt(O::Completed, proof()).ok());
  TurnJournalRecord after = stored();
  EXPECT_EQ(after.phase, P::TerminalDurable);
  EXPECT_EQ(after.terminal_outcome, O::Completed);
  EXPECT_EQ(after.recovery_disposition, TurnRecoveryDisposition::ResumeProjection);
  EXPECT_EQ(after.last_receipt->receipt_id, "terminal-run7-completed");
  const testing::FileStamp stamp = testing::stamp_of(path);
  // The creation time in `record` has not changed, so proof() yields equal evidence and the second
  // adoption is recognised as the same end. Another outcome would be a conflict, as the last step
  // shows.
  EXPECT_TRUE(adopt(O::Completed, proof()).ok());
  EXPECT_TRUE(testing::stamp_of(path) == stamp);

  Status other = adopt(O::Cancelled, evidence_at("x", false));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "turn_journal_terminal_conflict");
}

TEST_F(TurnJournalLocked, AdoptionAfterProjectionConflicts) {
  running();
  ASSERT_TRUE(adopt(O::SpawnFailed, evidence_at("x", false)).ok());
  EXPECT_EQ(stored().last_receipt->receipt_id, "terminal-run7-spawnfailed");
  // The revision is 3 by now: admission, Running, then the adoption, which `record` doesn't know
  // about.
  move(step(3, P::TerminalDurable, P::Projected, "projected"));
  // After projection even the outcome already stored is refused, so repeating an adoption works
  // only while the turn is still in TerminalDurable.
  for (O outcome : {O::SpawnFailed, O::Completed}) {
    Status again = adopt(outcome, evidence_at("x", false));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "turn_journal_terminal_conflict");
  }
}

TEST_F(TurnJournalLocked, AdoptingOpenTouchesNothing) {
  // If the file were parsed first, the error would be the one for an invalid journal. Getting the
  // terminal error shows that the missing outcome is refused before that.
  testing::write_file(path, "not a journal");
  Status open = adopt(std::nullopt, evidence_at("x", false));
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error(), "turn_journal_terminal_invalid");
  EXPECT_EQ(read_text(path), "not a journal");
}

TEST_F(TurnJournalLocked, AdoptingFromAdmittedAndRefusals) {
  // A spawn can fail before the turn was ever marked Running, so the end is adopted straight from
  // Admitted.
  ASSERT_TRUE(adopt(O::SpawnFailed, evidence_at("x", false)).ok());
  EXPECT_EQ(stored().phase, P::TerminalDurable);

  TurnJournalAuthority unknown = authority;
  unknown.turn_id = "turn-unknown";
  Status missing = adopt_terminal_journal(journals, unknown, O::Cancelled, evidence_at("x", false));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "turn_journal_record_missing");
}

TEST_F(TurnJournalLocked, CompletedAdoptionWithoutProofIsInvalid) {
  running();
  // Adoption goes through the same completion rules as a direct transition, and a refusal leaves
  // the stored turn Running.
  Status refused = adopt(O::Completed, evidence_at("x", false));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "turn_journal_transition_invalid");
  EXPECT_EQ(stored().phase, P::Running);
}

TEST_F(TurnJournalLocked, AdoptionReceiptMustFit) {
  struct Case {
    size_t run_id_bytes;
    O outcome;
    bool fits;
  };
  // "terminal-" and "-spawnfailed" or "-processdied" add 21 bytes, so 139 is the longest run id
  // that fits in 160. "-cancelled" and "-completed" are two bytes shorter and add 19, so 141 still
  // fits and 142 does not.
  const Case cases[] = {{139, O::SpawnFailed, true}, {140, O::SpawnFailed, false}, {140, O::ProcessDied, false},
                        {141, O::Cancelled, true},   {142, O::Cancelled, false},   {141, O::Completed, true},
                        {142, O::Completed, false}};
  for (const Case& c : cases) {
    // Records pile up from case to case in the same journal, which is why each run id needs its
    // own first letter. They are written directly because admission would refuse any run id over
    // 139 bytes.
    TurnJournalDocument document = *read_turn_journal(path);
    // Distinct run ids of the given length: a letter per case, then padding.
    TurnJournalRecord long_run =
        record_in(P::Running, std::string(1, char('a' + (&c - cases))) + std::string(c.run_id_bytes - 1, 'r'));
    ASSERT_EQ(long_run.authority.run_id.size(), c.run_id_bytes);
    // The evidence below is built from this creation time, which keeps the Completed proof valid.
    // Only the length of the receipt id can then decide the result.
    long_run.created_at = turn_journal_now();
    long_run.updated_at = long_run.created_at;
    document.records.push_back(long_run);
    ASSERT_TRUE(write_turn_journal(path, document, "", std::nullopt).ok());
    Status adopted =
        adopt_terminal_journal(journals, long_run.authority, c.outcome, evidence_at(long_run.created_at, true));
    EXPECT_EQ(adopted.ok(), c.fits) << c.run_id_bytes << " " << to_string(c.outcome);
    // Tests the result as well as the expectation, so error() is not read from an adoption that
    // wrongly succeeded; the check above has already reported that case.
    if (!c.fits && !adopted.ok()) {
      EXPECT_EQ(adopted.error(), "turn_journal_transition_invalid");
    }
  }
}

TEST_F(TurnJournalLocked, AgentStartCheck) {
  Status admitted = with_turn_journal_lock_check_agent_start(journals, "journey-1", authority);
  ASSERT_FALSE(admitted.ok());
  EXPECT_EQ(admitted.error(), "turn_journal_agent_start_not_running");
  running();
  const testing::FileStamp stamp = testing::stamp_of(path);
  EXPECT_TRUE(with_turn_journal_lock_check_agent_start(journals, "journey-1", authority).ok());
  EXPECT_TRUE(testing::stamp_of(path) == stamp);
  ASSERT_TRUE(adopt(O::Completed, proof()).ok());
  // A turn that has already completed still passes the check, while a cancelled one is refused
  // with the same code as a turn that is only admitted.
  EXPECT_TRUE(with_turn_journal_lock_check_agent_start(journals, "journey-1", authority).ok());

  TurnJournalAuthority other = journal_authority_for("run-2");
  ASSERT_TRUE(admit_turn_journal(journals, other).ok());
  ASSERT_TRUE(adopt_terminal_journal(journals, other, O::Cancelled, evidence_at("x", true)).ok());
  Status cancelled = with_turn_journal_lock_check_agent_start(journals, "journey-1", other);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), "turn_journal_agent_start_not_running");

  TurnJournalAuthority unknown = journal_authority_for("run-9");
  Status missing = with_turn_journal_lock_check_agent_start(journals, "journey-1", unknown);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "turn_journal_record_missing");
}

TEST_F(TurnJournalLocked, InactiveInterruptionUnderTheStripe) {
  // Brings the record to revision 2. The first call expects 1 and is stale; the second has the
  // right revision but reports the thread as occupied; only the third meets both conditions.
  running();
  Result<TurnJournalRecord> stale =
      with_turn_journal_lock_interrupt_inactive(journals, "journey-1", authority, 1, 1, false);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error(), "turn_journal_inactive_revision_stale");
  Result<TurnJournalRecord> occupied =
      with_turn_journal_lock_interrupt_inactive(journals, "journey-1", authority, 2, 1, true);
  ASSERT_FALSE(occupied.ok());
  EXPECT_EQ(occupied.error(), "turn_journal_inactive_interruption_unsafe");

  Result<TurnJournalRecord> interrupted =
      with_turn_journal_lock_interrupt_inactive(journals, "journey-1", authority, 2, 1, false);
  ASSERT_TRUE(interrupted.ok()) << interrupted.error();
  EXPECT_EQ(interrupted->phase, P::Interrupted);
  EXPECT_EQ(interrupted->revision, 3u);
  EXPECT_EQ(interrupted->recovery_disposition, TurnRecoveryDisposition::Interrupted);
  // The caller passed no receipt id, so the operation builds it from the run id.
  EXPECT_EQ(interrupted->last_receipt->receipt_id, "inactive-interrupted-Run7");
  // Interrupting a turn does not invent an end for it: the outcome stays empty if none was
  // recorded.
  EXPECT_FALSE(interrupted->terminal_outcome);
}

}  // namespace
}  // namespace quillmar
