/*
 * Turns the turn journal's enumerations, requests, receipts, records and documents into JSON and
 * back. Name tables at the top tie each enumerator to its stored word, and the writers and readers
 * both go through them. Writing builds an ordered tree from the document down to each record and
 * its last receipt. Reading takes the same path in reverse, and the first failure returns at once,
 * so a caller gets either a complete value or an error. No state is shared between calls; checks
 * on what the values mean are left to the callers.
 */
#include "turn_journal/turn_journal_record.h"

#include <array>

namespace quillmar {
namespace {

// Each table is indexed by its enumeration's declared order: index 2 is "terminal_durable" because
// TurnPhase::TerminalDurable is the third enumerator. A new or moved enumerator needs the same
// change here, or names already stored would read back as another value.
constexpr std::array<std::string_view, 7> kPhaseNames = {"admitted",        "running", "terminal_durable", "projected",
                                                         "outbox_enqueued", "settled", "interrupted"};
constexpr std::array<std::string_view, 4> kOutcomeNames = {"completed", "cancelled", "spawn_failed", "process_died"};
// Runs parallel to kOutcomeNames but serves compact_name alone. The readers below don't accept
// these spellings: "SpawnFailed" in a journal is refused, "spawn_failed" is taken.
constexpr std::array<std::string_view, 4> kOutcomeCompactNames = {"Completed", "Cancelled", "SpawnFailed",
                                                                  "ProcessDied"};
constexpr std::array<std::string_view, 2> kIntentNames = {"none", "requested"};
// "interrupted" stands in this table at index 5 and in kPhaseNames at index 6. That is no clash,
// since a lookup is always given the one table that belongs to its type.
constexpr std::array<std::string_view, 6> kDispositionNames = {"none",          "resume_execution", "resume_projection",
                                                               "resume_outbox", "complete",         "interrupted"};

// Compares the name with each entry and turns the matching index into the enumerator: "settled"
// matches at i = 5, which is TurnPhase::Settled. The match is exact, so "Settled" gives none. E
// can't be deduced from the table, so the caller must name it and pass the table that goes with
// it.
template <typename E, size_t N>
std::optional<E> from_name(const std::array<std::string_view, N>& names, std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

// The inverse of from_name. The index isn't checked, so the value must be a declared enumerator.
// The view returned points at a string literal and stays valid for the life of the process.
template <typename E, size_t N>
std::string_view name_of(const std::array<std::string_view, N>& names, E value) {
  return names[static_cast<size_t>(value)];
}

// Lists the accepted names for an error message, each in quotes and in table order; kIntentNames
// gives "none", "requested".
template <size_t N>
std::string one_of(const std::array<std::string_view, N>& names) {
  std::string text;
  for (size_t i = 0; i < N; ++i) {
    if (i > 0) text += ", ";
    text.append("\"").append(names[i]).append("\"");
  }
  return text;
}

// The failure names both the member's path and the accepted names, so that a bad word deep inside
// a document can be found from the message alone.
template <typename E, size_t N>
Result<E> enum_value(const std::array<std::string_view, N>& names, const std::string& name, const std::string& path) {
  if (auto value = from_name<E>(names, name)) return *value;
  return fail("`" + path + "` must be one of " + one_of(names));
}

template <typename E, size_t N>
Result<E> required_enum(const ObjectReader& r, std::string_view key, const std::array<std::string_view, N>& names) {
  auto text = r.string(key);
  if (!text) return text.failure();
  return enum_value<E>(names, *text, r.path(key));
}

// Keeps three results apart: a failure, success without a value, and success with one. An unknown
// name is a failure and is not treated as if the member were absent.
template <typename E, size_t N>
Result<std::optional<E>> optional_enum(const ObjectReader& r, std::string_view key,
                                       const std::array<std::string_view, N>& names) {
  auto text = r.optional_string(key);
  if (!text) return text.failure();
  // The first dereference opens the Result, the second the optional inside it. Nothing inside
  // means the member had no value, which is a success here.
  if (!*text) return std::optional<E>();
  auto value = enum_value<E>(names, **text, r.path(key));
  if (!value) return value.failure();
  return std::optional<E>(*value);
}

// The "terminalEvidence" member, read when it is there.
Result<std::optional<TurnTerminalEvidence>> optional_terminal_evidence(const ObjectReader& r) {
  auto evidence = r.optional_object("terminalEvidence");
  if (!evidence) return evidence.failure();
  // A null pointer inside a successful result means there is no evidence to read; it must be
  // tested before the double dereference below.
  if (*evidence == nullptr) return std::optional<TurnTerminalEvidence>();
  auto read = read_terminal_evidence(**evidence, r.path("terminalEvidence"));
  if (!read) return read.failure();
  return std::optional<TurnTerminalEvidence>(std::move(*read));
}

// Both branches are made ordered_json because the conditional operator needs one common type.
template <typename E>
ordered_json optional_name(const std::optional<E>& value) {
  return value ? ordered_json(std::string(to_string(*value))) : ordered_json(nullptr);
}

}  // namespace

std::string_view to_string(TurnPhase phase) { return name_of(kPhaseNames, phase); }
std::string_view to_string(TurnTerminalOutcome outcome) { return name_of(kOutcomeNames, outcome); }
std::string_view to_string(TurnCancellationIntent intent) { return name_of(kIntentNames, intent); }
std::string_view to_string(TurnRecoveryDisposition disposition) { return name_of(kDispositionNames, disposition); }
std::string_view compact_name(TurnTerminalOutcome outcome) { return name_of(kOutcomeCompactNames, outcome); }

std::optional<TurnPhase> turn_phase_from(std::string_view name) { return from_name<TurnPhase>(kPhaseNames, name); }
std::optional<TurnTerminalOutcome> turn_terminal_outcome_from(std::string_view name) {
  return from_name<TurnTerminalOutcome>(kOutcomeNames, name);
}
std::optional<TurnCancellationIntent> turn_cancellation_intent_from(std::string_view name) {
  return from_name<TurnCancellationIntent>(kIntentNames, name);
}
std::optional<TurnRecoveryDisposition> turn_recovery_disposition_from(std::string_view name) {
  return from_name<TurnRecoveryDisposition>(kDispositionNames, name);
}

// expected_revision and recovery_disposition are not carried over, so two requests that differ
// only in those leave receipts that compare equal. The evidence itself is reduced to its digest.
TurnTransitionReceipt build_receipt(const TurnTransitionRequest& request) {
  TurnTransitionReceipt receipt;
  receipt.receipt_id = request.receipt_id;
  receipt.expected_phase = request.expected_phase;
  receipt.next_phase = request.next_phase;
  receipt.terminal_outcome = request.terminal_outcome;
  if (request.terminal_evidence)
    receipt.terminal_evidence_digest = terminal_evidence_digest(*request.terminal_evidence);
  receipt.cancellation_intent = request.cancellation_intent;
  return receipt;
}

// ---- Writing ----

ordered_json to_ordered_json(const TurnTransitionRequest& request) {
  // ordered_json keeps keys in the order of insertion, so the order of these assignments is the
  // order in the output. The same holds for the writers below.
  ordered_json out = ordered_json::object();
  out["expectedRevision"] = request.expected_revision;
  out["expectedPhase"] = to_string(request.expected_phase);
  out["nextPhase"] = to_string(request.next_phase);
  out["receiptId"] = request.receipt_id;
  out["terminalOutcome"] = optional_name(request.terminal_outcome);
  out["terminalEvidence"] =
      request.terminal_evidence ? to_ordered_json(*request.terminal_evidence) : ordered_json(nullptr);
  out["cancellationIntent"] = optional_name(request.cancellation_intent);
  out["recoveryDisposition"] = optional_name(request.recovery_disposition);
  return out;
}

ordered_json to_ordered_json(const TurnTransitionReceipt& receipt) {
  ordered_json out = ordered_json::object();
  out["receiptId"] = receipt.receipt_id;
  out["expectedPhase"] = to_string(receipt.expected_phase);
  out["nextPhase"] = to_string(receipt.next_phase);
  out["terminalOutcome"] = optional_name(receipt.terminal_outcome);
  out["terminalEvidenceDigest"] =
      receipt.terminal_evidence_digest ? ordered_json(*receipt.terminal_evidence_digest) : ordered_json(nullptr);
  out["cancellationIntent"] = optional_name(receipt.cancellation_intent);
  return out;
}

// The keys here must match those read_turn_journal_record declares, since it refuses a key it
// doesn't know. The store also reads this tree back after writing a record and compares the result
// with the record to decide whether its text can be reused, so a field left out of either side
// would break that comparison.
ordered_json to_ordered_json(const TurnJournalRecord& record) {
  ordered_json out = ordered_json::object();
  out["schemaVersion"] = record.schema_version;
  out["authority"] = turn_journal_authority_json(record.authority);
  out["phase"] = to_string(record.phase);
  out["terminalOutcome"] = optional_name(record.terminal_outcome);
  out["terminalEvidence"] =
      record.terminal_evidence ? to_ordered_json(*record.terminal_evidence) : ordered_json(nullptr);
  // A record always has an intent and a disposition, so their absence is the word "none" and not
  // null. In a request, by contrast, null means the member was not given.
  out["cancellationIntent"] = to_string(record.cancellation_intent);
  out["recoveryDisposition"] = to_string(record.recovery_disposition);
  out["revision"] = record.revision;
  out["createdAt"] = record.created_at;
  out["updatedAt"] = record.updated_at;
  out["lastReceipt"] = record.last_receipt ? to_ordered_json(*record.last_receipt) : ordered_json(nullptr);
  return out;
}

// The store's journal_text assembles the same layout from separate record texts, so a change of
// keys or their order here must be made there too.
ordered_json to_ordered_json(const TurnJournalDocument& document) {
  // Made an array explicitly so that a document without records writes [] and not null.
  ordered_json records = ordered_json::array();
  for (const TurnJournalRecord& record : document.records) records.push_back(to_ordered_json(record));
  ordered_json out = ordered_json::object();
  out["schemaVersion"] = document.schema_version;
  out["records"] = std::move(records);
  out["savedAt"] = document.saved_at;
  return out;
}

std::string write_turn_journal_document(const TurnJournalDocument& document) {
  return write_pretty(to_ordered_json(document));
}

// ---- Reading ----

Result<TurnTransitionRequest> read_turn_transition_request(const ordered_json& value, std::string where) {
  // The first list holds the required keys, the second the optional ones.
  auto r = ObjectReader::exact(value, {"expectedRevision", "expectedPhase", "nextPhase", "receiptId"},
                               {"terminalOutcome", "terminalEvidence", "cancellationIntent", "recoveryDisposition"},
                               std::move(where));
  if (!r) return r.failure();
  TurnTransitionRequest out;
  // The fields are read one by one into locals, and the order of the reads decides which error is
  // reported when several members are wrong.
  auto revision = r->uint64("expectedRevision");
  if (!revision) return revision.failure();
  auto expected = required_enum<TurnPhase>(*r, "expectedPhase", kPhaseNames);
  if (!expected) return expected.failure();
  auto next = required_enum<TurnPhase>(*r, "nextPhase", kPhaseNames);
  if (!next) return next.failure();
  auto receipt = r->string("receiptId");
  if (!receipt) return receipt.failure();
  auto outcome = optional_enum<TurnTerminalOutcome>(*r, "terminalOutcome", kOutcomeNames);
  if (!outcome) return outcome.failure();
  auto evidence = optional_terminal_evidence(*r);
  if (!evidence) return evidence.failure();
  out.terminal_evidence = std::move(*evidence);
  auto intent = optional_enum<TurnCancellationIntent>(*r, "cancellationIntent", kIntentNames);
  if (!intent) return intent.failure();
  auto disposition = optional_enum<TurnRecoveryDisposition>(*r, "recoveryDisposition", kDispositionNames);
  if (!disposition) return disposition.failure();
  out.expected_revision = *revision;
  out.expected_phase = *expected;
  out.next_phase = *next;
  out.receipt_id = std::move(*receipt);
  out.terminal_outcome = *outcome;
  out.cancellation_intent = *intent;
  out.recovery_disposition = *disposition;
  return out;
}

Result<TurnTransitionReceipt> read_turn_transition_receipt(const ordered_json& value, std::string where) {
  auto r = ObjectReader::exact(value, {"receiptId", "expectedPhase", "nextPhase"},
                               {"terminalOutcome", "terminalEvidenceDigest", "cancellationIntent"}, std::move(where));
  if (!r) return r.failure();
  TurnTransitionReceipt out;
  auto id = r->string("receiptId");
  if (!id) return id.failure();
  auto expected = required_enum<TurnPhase>(*r, "expectedPhase", kPhaseNames);
  if (!expected) return expected.failure();
  auto next = required_enum<TurnPhase>(*r, "nextPhase", kPhaseNames);
  if (!next) return next.failure();
  auto outcome = optional_enum<TurnTerminalOutcome>(*r, "terminalOutcome", kOutcomeNames);
  if (!outcome) return outcome.failure();
  auto digest = r->optional_string("terminalEvidenceDigest");
  if (!digest) return digest.failure();
  auto intent = optional_enum<TurnCancellationIntent>(*r, "cancellationIntent", kIntentNames);
  if (!intent) return intent.failure();
  out.receipt_id = std::move(*id);
  out.expected_phase = *expected;
  out.next_phase = *next;
  out.terminal_outcome = *outcome;
  out.terminal_evidence_digest = std::move(*digest);
  out.cancellation_intent = *intent;
  return out;
}

// Unlike in a request, the cancellation intent and recovery disposition are required here.
Result<TurnJournalRecord> read_turn_journal_record(const ordered_json& value, std::string where) {
  auto r = ObjectReader::exact(value,
                               {"schemaVersion", "authority", "phase", "cancellationIntent", "recoveryDisposition",
                                "revision", "createdAt", "updatedAt"},
                               {"terminalOutcome", "terminalEvidence", "lastReceipt"}, std::move(where));
  if (!r) return r.failure();
  TurnJournalRecord out;
  auto version = r->string("schemaVersion");
  if (!version) return version.failure();
  auto authority_value = r->object("authority");
  if (!authority_value) return authority_value.failure();
  auto authority = read_turn_journal_authority(**authority_value, r->path("authority"));
  if (!authority) return authority.failure();
  auto phase = required_enum<TurnPhase>(*r, "phase", kPhaseNames);
  if (!phase) return phase.failure();
  auto outcome = optional_enum<TurnTerminalOutcome>(*r, "terminalOutcome", kOutcomeNames);
  if (!outcome) return outcome.failure();
  auto evidence = optional_terminal_evidence(*r);
  if (!evidence) return evidence.failure();
  out.terminal_evidence = std::move(*evidence);
  auto intent = required_enum<TurnCancellationIntent>(*r, "cancellationIntent", kIntentNames);
  if (!intent) return intent.failure();
  auto disposition = required_enum<TurnRecoveryDisposition>(*r, "recoveryDisposition", kDispositionNames);
  if (!disposition) return disposition.failure();
  // Zero is read like any other number; the store's check_document is what refuses a record with
  // revision 0.
  auto revision = r->uint64("revision");
  if (!revision) return revision.failure();
  auto created = r->string("createdAt");
  if (!created) return created.failure();
  auto updated = r->string("updatedAt");
  if (!updated) return updated.failure();
  auto receipt = r->optional_object("lastReceipt");
  if (!receipt) return receipt.failure();
  if (*receipt != nullptr) {
    // The nested path is handed on so that errors inside the receipt are reported from the
    // document's root.
    auto read = read_turn_transition_receipt(**receipt, r->path("lastReceipt"));
    if (!read) return read.failure();
    out.last_receipt = std::move(*read);
  }
  out.schema_version = std::move(*version);
  out.authority = std::move(*authority);
  out.phase = *phase;
  out.terminal_outcome = *outcome;
  out.cancellation_intent = *intent;
  out.recovery_disposition = *disposition;
  out.revision = *revision;
  out.created_at = std::move(*created);
  out.updated_at = std::move(*updated);
  return out;
}

Result<TurnJournalDocument> read_turn_journal_document(const ordered_json& value) {
  auto r = ObjectReader::exact(value, {"schemaVersion", "records", "savedAt"});
  if (!r) return r.failure();
  TurnJournalDocument out;
  auto version = r->string("schemaVersion");
  if (!version) return version.failure();
  auto records = r->array("records");
  if (!records) return records.failure();
  auto saved = r->string("savedAt");
  if (!saved) return saved.failure();
  out.records.reserve((*records)->size());
  // The index goes into the path, so an error in the third record carries "[2]". One unreadable
  // record fails the whole document; the records before it are not returned.
  for (size_t i = 0; i < (*records)->size(); ++i) {
    auto record = read_turn_journal_record((**records)[i], r->path("records") + "[" + std::to_string(i) + "]");
    if (!record) return record.failure();
    out.records.push_back(std::move(*record));
  }
  out.schema_version = std::move(*version);
  out.saved_at = std::move(*saved);
  return out;
}

// Fails either because the text is not strict JSON or because the parsed value has the wrong
// shape. The store's read_turn_journal answers both with kTurnJournalInvalid, so the detailed
// message reaches only direct callers.
Result<TurnJournalDocument> parse_turn_journal_document(std::string_view text) {
  auto parsed = parse_strict_json(text);
  if (!parsed) return parsed.failure();
  return read_turn_journal_document(*parsed);
}

}  // namespace quillmar
