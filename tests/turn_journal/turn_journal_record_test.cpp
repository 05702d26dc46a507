/*
 * Pins the stored JSON form of turn journals: key order, explicit nulls, layout, the exact names
 * of enumeration values, and what the readers refuse. sample_document supplies a filled first
 * record and a bare second one, and most tests write it, alter the text or the JSON tree, and read
 * it again. One fault anywhere refuses the whole document. The last tests leave the document
 * behind and cover transition requests, the receipts built from them, and equality of authorities.
 */
#include "turn_journal/turn_journal_record.h"

#include <functional>
#include <string>

#include "gtest/gtest.h"
#include "support/json.h"
#include "turn_journal/journal_fixture.h"

namespace quillmar {
namespace {

using testing::evidence_at;
using testing::record_in;

// A document with one record of every optional value present.
TurnJournalDocument sample_document() {
  // The fixture gives a record with an outcome its evidence as well; the digest below dereferences
  // it, so a phase or outcome without evidence would not do here.
  TurnJournalRecord record = record_in(TurnPhase::TerminalDurable, "run-1", TurnTerminalOutcome::Completed);
  record.revision = 3;
  TurnTransitionReceipt receipt;
  receipt.receipt_id = "terminal-run-1-completed";
  receipt.expected_phase = TurnPhase::Running;
  receipt.next_phase = TurnPhase::TerminalDurable;
  receipt.terminal_outcome = TurnTerminalOutcome::Completed;
  receipt.terminal_evidence_digest = terminal_evidence_digest(*record.terminal_evidence);
  record.last_receipt = receipt;
  record.recovery_disposition = TurnRecoveryDisposition::ResumeProjection;
  TurnJournalDocument document;
  // The filled record must stay first, since the refusal cases edit its receipt and evidence as
  // objects. The second has no outcome or receipt, which the test for absent keys relies on.
  document.records = {record, record_in(TurnPhase::Admitted, "run-2")};
  document.saved_at = "2026-01-02T03:04:06.000Z";
  return document;
}

TEST(TurnJournalRecordJson, WritesEveryKeyInDeclaredOrderWithNulls) {
  TurnJournalRecord fresh = record_in(TurnPhase::Admitted, "run-1");
  // Values that are not set are written as null instead of being left out. cancellationIntent is
  // different in a record, where it always has a value and starts as "none"; in the request below
  // it is optional and so null.
  EXPECT_EQ(write_compact(to_ordered_json(fresh)),
            "{\"schemaVersion\":\"0.1.0\",\"authority\":{\"schemaVersion\":\"0.1.0\",\"journeyId\":\"journey-1\","
            "\"runId\":\"run-1\",\"turnId\":\"turn-run-1\",\"threadId\":\"thread-1\",\"generation\":1,"
            "\"piSessionId\":\"session-1\",\"solvanConversationId\":\"conversation-1\","
            "\"harnessUserMessageId\":\"user-run-1\",\"harnessAssistantMessageId\":\"assistant-run-1\"},"
            "\"phase\":\"admitted\",\"terminalOutcome\":null,\"terminalEvidence\":null,"
            "\"cancellationIntent\":\"none\",\"recoveryDisposition\":\"resume_execution\",\"revision\":1,"
            "\"createdAt\":\"2026-01-02T03:04:05.000Z\",\"updatedAt\":\"2026-01-02T03:04:05.000Z\","
            "\"lastReceipt\":null}");

  TurnTransitionRequest request = testing::step(1, TurnPhase::Admitted, TurnPhase::Running, "r");
  EXPECT_EQ(write_compact(to_ordered_json(request)),
            "{\"expectedRevision\":1,\"expectedPhase\":\"admitted\",\"nextPhase\":\"running\",\"receiptId\":\"r\","
            "\"terminalOutcome\":null,\"terminalEvidence\":null,\"cancellationIntent\":null,"
            "\"recoveryDisposition\":null}");
}

TEST(TurnJournalRecordJson, PrettyLayoutHasTwoSpacesAndNoFinalNewline) {
  TurnJournalDocument empty;
  empty.saved_at = "2026-01-02T03:04:05.000Z";
  // An empty list stays on one line as [], and the text ends at the closing brace. Comparing the
  // full text means a change of indentation or a final newline shows up here.
  EXPECT_EQ(write_turn_journal_document(empty),
            "{\n  \"schemaVersion\": \"0.1.0\",\n  \"records\": [],\n  \"savedAt\": \"2026-01-02T03:04:05.000Z\"\n}");
}

TEST(TurnJournalRecordJson, DocumentRoundTrips) {
  const TurnJournalDocument document = sample_document();
  const std::string text = write_turn_journal_document(document);
  Result<TurnJournalDocument> back = parse_turn_journal_document(text);
  ASSERT_TRUE(back.ok()) << back.error();
  // Comparing the rewritten text covers each written field at once; the checks below add typed
  // equality for the parts that have their own operator.
  EXPECT_EQ(write_turn_journal_document(*back), text);
  ASSERT_EQ(back->records.size(), 2u);
  EXPECT_TRUE(back->records[0].authority == document.records[0].authority);
  EXPECT_TRUE(*back->records[0].last_receipt == *document.records[0].last_receipt);
  EXPECT_TRUE(*back->records[0].terminal_evidence == *document.records[0].terminal_evidence);
}

TEST(TurnJournalRecordJson, AbsentAndNullOptionalKeysReadTheSame) {
  ordered_json value = to_ordered_json(sample_document());
  // A reference into value, so the erasures below change the tree that is read afterwards.
  ordered_json& record = value["records"][1];
  record.erase("terminalOutcome");
  record.erase("lastReceipt");
  Result<TurnJournalDocument> back = read_turn_journal_document(value);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_FALSE(back->records[1].terminal_outcome);
  EXPECT_FALSE(back->records[1].last_receipt);
  ordered_json again = to_ordered_json(*back);
  // Reading a missing key and reading null give the same empty optional, so writing the document
  // again brings the key back as null.
  EXPECT_TRUE(again["records"][1]["terminalOutcome"].is_null());
  EXPECT_TRUE(again["records"][1]["lastReceipt"].is_null());
}

struct Breakage {
  const char* name;
  // Works on the JSON tree and not on the record types, because those could not hold faults such
  // as a string for the revision or an unknown phase.
  std::function<void(ordered_json&)> change;
};

class TurnJournalRecordJsonRefuses : public ::testing::TestWithParam<Breakage> {};

TEST_P(TurnJournalRecordJsonRefuses, TheWholeDocument) {
  ordered_json value = to_ordered_json(sample_document());
  GetParam().change(value);
  // The altered tree goes through text, so the case exercises the parser as well as the reader of
  // the tree.
  EXPECT_FALSE(parse_turn_journal_document(write_pretty(value)).ok());
}

// Returns a reference so that cases can assign through it. It points at the filled record; with a
// null lastReceipt or terminalEvidence, adding "extra" would turn the null into an object and test
// something else.
ordered_json& first(ordered_json& doc) { return doc["records"][0]; }

// Revisions given as 1.0 or 1e3 are floating-point values and are refused even though they are
// whole. Enumeration names must match exactly, so neither a capital nor a hyphen passes. Unknown
// keys are refused at each level: document, record, authority, receipt and evidence.
INSTANTIATE_TEST_SUITE_P(
    Cases, TurnJournalRecordJsonRefuses,
    ::testing::Values(Breakage{"RevisionFraction", [](auto& d) { first(d)["revision"] = 1.0; }},
                      Breakage{"RevisionExponent", [](auto& d) { first(d)["revision"] = 1e3; }},
                      Breakage{"RevisionNegative", [](auto& d) { first(d)["revision"] = -1; }},
                      Breakage{"RevisionString", [](auto& d) { first(d)["revision"] = "1"; }},
                      Breakage{"GenerationString", [](auto& d) { first(d)["authority"]["generation"] = "1"; }},
                      Breakage{"PhaseCapital", [](auto& d) { first(d)["phase"] = "Terminal_durable"; }},
                      Breakage{"PhaseHyphen", [](auto& d) { first(d)["phase"] = "terminal-durable"; }},
                      Breakage{"OutcomeUnknown", [](auto& d) { first(d)["terminalOutcome"] = "done"; }},
                      Breakage{"IntentNull", [](auto& d) { first(d)["cancellationIntent"] = nullptr; }},
                      Breakage{"DispositionMissing", [](auto& d) { first(d).erase("recoveryDisposition"); }},
                      Breakage{"CreatedAtNull", [](auto& d) { first(d)["createdAt"] = nullptr; }},
                      Breakage{"ExtraDocumentKey", [](auto& d) { d["extra"] = 1; }},
                      Breakage{"ExtraRecordKey", [](auto& d) { first(d)["extra"] = 1; }},
                      Breakage{"ExtraAuthorityKey", [](auto& d) { first(d)["authority"]["extra"] = 1; }},
                      Breakage{"ExtraReceiptKey", [](auto& d) { first(d)["lastReceipt"]["extra"] = 1; }},
                      Breakage{"ExtraEvidenceKey", [](auto& d) { first(d)["terminalEvidence"]["extra"] = 1; }},
                      Breakage{"AuthorityMissingKey", [](auto& d) { first(d)["authority"].erase("turnId"); }},
                      Breakage{"ReceiptPhaseUnknown", [](auto& d) { first(d)["lastReceipt"]["nextPhase"] = "done"; }},
                      Breakage{"RecordsNotArray", [](auto& d) { d["records"] = ordered_json::object(); }},
                      Breakage{"SavedAtMissing", [](auto& d) { d.erase("savedAt"); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TurnJournalRecordJson, RefusesDuplicateKeysAndTrailingText) {
  const std::string text = write_turn_journal_document(sample_document());
  // Depends on the revision of 3 set in sample_document and on the space that the pretty layout
  // puts after the colon. The assertion below guards this, since replacing at npos would throw.
  const std::string key = "\"revision\": 3,";
  ASSERT_NE(text.find(key), std::string::npos);
  std::string duplicated = text;
  // The second key has the same value as the first, so it is the repetition itself that is refused
  // and not a conflict between values.
  duplicated.replace(duplicated.find(key), key.size(), key + " \"revision\": 3,");
  EXPECT_FALSE(parse_turn_journal_document(duplicated).ok());
  EXPECT_FALSE(parse_turn_journal_document(text + " x").ok());
  // White space after the document is allowed, while other trailing text is not.
  EXPECT_TRUE(parse_turn_journal_document(text + " \n").ok());
}

TEST(TurnJournalRecordJson, ReadsRecordsOutOfCreatedOrder) {
  TurnJournalDocument document = sample_document();
  // Makes the second record older than the first. Order by creation time is no condition for
  // reading.
  document.records[1].created_at = "2000-01-01T00:00:00.000Z";
  EXPECT_TRUE(parse_turn_journal_document(write_turn_journal_document(document)).ok());
}

TEST(TurnJournalRecordJson, RequestReadsFromAParsedValue) {
  TurnTransitionRequest request = testing::terminal_step(4, TurnPhase::Running, TurnTerminalOutcome::ProcessDied,
                                                         evidence_at("x", false), "terminal-run-1-processdied");
  request.cancellation_intent = TurnCancellationIntent::Requested;
  request.recovery_disposition = TurnRecoveryDisposition::None;
  Result<TurnTransitionRequest> back = read_turn_transition_request(to_ordered_json(request));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->expected_revision, 4u);
  EXPECT_EQ(back->terminal_outcome, TurnTerminalOutcome::ProcessDied);
  EXPECT_EQ(back->cancellation_intent, TurnCancellationIntent::Requested);
  EXPECT_EQ(back->recovery_disposition, TurnRecoveryDisposition::None);
  EXPECT_TRUE(*back->terminal_evidence == *request.terminal_evidence);

  // Leaves out three optional keys and gives cancellationIntent as null. A request accepts that
  // null, while a record refuses it (the IntentNull case).
  ordered_json bare = {{"expectedRevision", 1u},
                       {"expectedPhase", "admitted"},
                       {"nextPhase", "running"},
                       {"receiptId", "r"},
                       {"cancellationIntent", nullptr}};
  Result<TurnTransitionRequest> no_intent = read_turn_transition_request(bare);
  ASSERT_TRUE(no_intent.ok()) << no_intent.error();
  EXPECT_FALSE(no_intent->cancellation_intent);
  EXPECT_FALSE(no_intent->recovery_disposition);

  bare["priority"] = 1;
  EXPECT_FALSE(read_turn_transition_request(bare).ok());
}

TEST(TurnJournalRecordJson, AuthorityEqualityIsExact) {
  TurnJournalAuthority a = testing::journal_authority_for("run-1");
  TurnJournalAuthority b = a;
  EXPECT_TRUE(a == b);
  b.run_id = "RUN-1";
  EXPECT_FALSE(a == b);
  // Starting again from a before each edit keeps the objects one field apart, so an inequality
  // can't come from the previous step.
  b = a;
  b.schema_version = "0.1.1";
  EXPECT_FALSE(a == b);
  b = a;
  b.generation = 2;
  EXPECT_FALSE(a == b);
}

TEST(TurnJournalRecordJson, ReceiptCarriesDigestOnlyWithEvidence) {
  TurnTransitionRequest plain = testing::step(7, TurnPhase::Admitted, TurnPhase::Running, "r");
  plain.recovery_disposition = TurnRecoveryDisposition::None;
  TurnTransitionReceipt receipt = build_receipt(plain);
  EXPECT_EQ(receipt.receipt_id, "r");
  EXPECT_FALSE(receipt.terminal_evidence_digest);
  EXPECT_FALSE(receipt.terminal_outcome);
  EXPECT_FALSE(receipt.cancellation_intent);
  TurnTransitionRequest other_revision = plain;
  other_revision.expected_revision = 9;
  other_revision.recovery_disposition.reset();
  // The requests differ in expected revision and recovery disposition, yet their receipts are
  // equal: a receipt carries neither. Code that compares receipts therefore can't tell such
  // requests apart.
  EXPECT_TRUE(build_receipt(other_revision) == receipt);

  TurnTransitionRequest terminal =
      testing::terminal_step(1, TurnPhase::Running, TurnTerminalOutcome::Cancelled, evidence_at("x", false), "t");
  TurnTransitionReceipt with_digest = build_receipt(terminal);
  // The receipt holds the digest and not the evidence itself, so it has to agree with a digest
  // computed separately from the request.
  EXPECT_EQ(with_digest.terminal_evidence_digest, terminal_evidence_digest(*terminal.terminal_evidence));
}

TEST(TurnJournalRecordJson, EnumerationNamesAreExact) {
  EXPECT_EQ(turn_phase_from("outbox_enqueued"), TurnPhase::OutboxEnqueued);
  EXPECT_FALSE(turn_phase_from("Outbox_enqueued"));
  EXPECT_EQ(to_string(TurnTerminalOutcome::SpawnFailed), "spawn_failed");
  // Two spellings exist for one value: "spawn_failed" is the name used in JSON, "SpawnFailed" the
  // joined form. The reader takes just the first kind, so "processdied" without its underscore is
  // refused below.
  EXPECT_EQ(compact_name(TurnTerminalOutcome::SpawnFailed), "SpawnFailed");
  EXPECT_EQ(turn_recovery_disposition_from("resume_outbox"), TurnRecoveryDisposition::ResumeOutbox);
  EXPECT_EQ(turn_cancellation_intent_from("requested"), TurnCancellationIntent::Requested);
  EXPECT_FALSE(turn_terminal_outcome_from("processdied"));
}

}  // namespace
}  // namespace quillmar
