// The turn journal's document and records: the types, their strict JSON
// reading, their writing (every declared key, in declared order, absent
// optional values as null), and the receipts on which replays rest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"
#include "turn_identity/turn_journal_authority.h"
#include "turn_journal/turn_evidence.h"

namespace quillmar {

inline constexpr const char* kTurnJournalSchemaVersion = "0.1.0";

// Error codes of the turn journal, returned as the error text
// (kTurnJournalAuthorityInvalid comes with TurnJournalAuthority).
inline constexpr const char* kTurnJournalUnavailable = "turn_journal_unavailable";
inline constexpr const char* kTurnJournalInvalid = "turn_journal_invalid";
inline constexpr const char* kTurnJournalFull = "turn_journal_full";
inline constexpr const char* kTurnJournalAuthorityConflict = "turn_journal_authority_conflict";
inline constexpr const char* kTurnJournalTransitionInvalid = "turn_journal_transition_invalid";
inline constexpr const char* kTurnJournalRecordMissing = "turn_journal_record_missing";
inline constexpr const char* kTurnJournalReceiptConflict = "turn_journal_receipt_conflict";
inline constexpr const char* kTurnJournalTransitionStale = "turn_journal_transition_stale";
inline constexpr const char* kTurnJournalTerminalConflict = "turn_journal_terminal_conflict";
inline constexpr const char* kTurnJournalCancellationConflict = "turn_journal_cancellation_conflict";
inline constexpr const char* kTurnJournalTerminalInvalid = "turn_journal_terminal_invalid";
inline constexpr const char* kTurnJournalInactiveRevisionStale = "turn_journal_inactive_revision_stale";
inline constexpr const char* kTurnJournalInactiveInterruptionUnsafe = "turn_journal_inactive_interruption_unsafe";
inline constexpr const char* kTurnJournalAgentStartNotRunning = "turn_journal_agent_start_not_running";

// Enumerations in declared order; tables elsewhere are indexed by it.
enum class TurnPhase { Admitted, Running, TerminalDurable, Projected, OutboxEnqueued, Settled, Interrupted };
enum class TurnTerminalOutcome { Completed, Cancelled, SpawnFailed, ProcessDied };
enum class TurnCancellationIntent { None, Requested };
enum class TurnRecoveryDisposition { None, ResumeExecution, ResumeProjection, ResumeOutbox, Complete, Interrupted };

// The stored lower-case names ("terminal_durable", "spawn_failed", ...).
std::string_view to_string(TurnPhase phase);
std::string_view to_string(TurnTerminalOutcome outcome);
std::string_view to_string(TurnCancellationIntent intent);
std::string_view to_string(TurnRecoveryDisposition disposition);
// "Completed", "Cancelled", "SpawnFailed", "ProcessDied".
std::string_view compact_name(TurnTerminalOutcome outcome);

// Exactly the stored names; anything else is none.
std::optional<TurnPhase> turn_phase_from(std::string_view name);
std::optional<TurnTerminalOutcome> turn_terminal_outcome_from(std::string_view name);
std::optional<TurnCancellationIntent> turn_cancellation_intent_from(std::string_view name);
std::optional<TurnRecoveryDisposition> turn_recovery_disposition_from(std::string_view name);

// One requested change of a record; never stored.
struct TurnTransitionRequest {
  uint64_t expected_revision = 0;
  TurnPhase expected_phase = TurnPhase::Admitted;
  TurnPhase next_phase = TurnPhase::Admitted;
  std::string receipt_id;
  std::optional<TurnTerminalOutcome> terminal_outcome;
  std::optional<TurnTerminalEvidence> terminal_evidence;
  std::optional<TurnCancellationIntent> cancellation_intent;
  std::optional<TurnRecoveryDisposition> recovery_disposition;
};

// The remembered effect of a record's latest applied transition.
struct TurnTransitionReceipt {
  std::string receipt_id;
  TurnPhase expected_phase = TurnPhase::Admitted;
  TurnPhase next_phase = TurnPhase::Admitted;
  std::optional<TurnTerminalOutcome> terminal_outcome;
  std::optional<std::string> terminal_evidence_digest;  // 64 lower-case hex digits
  std::optional<TurnCancellationIntent> cancellation_intent;

  bool operator==(const TurnTransitionReceipt&) const = default;
};

// The durable state of one turn.
struct TurnJournalRecord {
  std::string schema_version = kTurnJournalSchemaVersion;
  TurnJournalAuthority authority;
  TurnPhase phase = TurnPhase::Admitted;
  std::optional<TurnTerminalOutcome> terminal_outcome;
  std::optional<TurnTerminalEvidence> terminal_evidence;
  TurnCancellationIntent cancellation_intent = TurnCancellationIntent::None;
  TurnRecoveryDisposition recovery_disposition = TurnRecoveryDisposition::ResumeExecution;
  uint64_t revision = 1;
  std::string created_at;
  std::string updated_at;
  std::optional<TurnTransitionReceipt> last_receipt;

  bool operator==(const TurnJournalRecord&) const = default;
};

// One Journey's journal file.
struct TurnJournalDocument {
  std::string schema_version = kTurnJournalSchemaVersion;
  std::vector<TurnJournalRecord> records;
  std::string saved_at;

  bool operator==(const TurnJournalDocument&) const = default;
};

// The receipt an accepted request leaves; the digest is taken over the
// request's evidence when it carries one.
TurnTransitionReceipt build_receipt(const TurnTransitionRequest& request);

ordered_json to_ordered_json(const TurnTransitionRequest& request);
ordered_json to_ordered_json(const TurnTransitionReceipt& receipt);
ordered_json to_ordered_json(const TurnJournalRecord& record);
ordered_json to_ordered_json(const TurnJournalDocument& document);

// Strict readers of an already parsed value (a command argument; the
// authority's reader is read_turn_journal_authority): exact key sets, exact
// types, exact enumeration names, null only for optional keys. Values are
// not tested: schema versions, bounds and invariants are the
// store's and the phase machine's.
Result<TurnTransitionRequest> read_turn_transition_request(const ordered_json& value, std::string where = {});
Result<TurnTransitionReceipt> read_turn_transition_receipt(const ordered_json& value, std::string where = {});
Result<TurnJournalRecord> read_turn_journal_record(const ordered_json& value, std::string where = {});
Result<TurnJournalDocument> read_turn_journal_document(const ordered_json& value);

// The journal file's text: exactly one JSON value with no duplicate keys.
Result<TurnJournalDocument> parse_turn_journal_document(std::string_view text);
// The journal file's layout: two-space indentation, no final line break.
std::string write_turn_journal_document(const TurnJournalDocument& document);

}  // namespace quillmar
