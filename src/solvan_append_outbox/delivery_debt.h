// Delivery debt left by turns whose process ended without writing their end:
// an open journal record ("admitted" or "running", no outcome, no
// cancellation) is attributed to the exchange Pi wrote for it, and the
// reconciliation resolves it from that durable evidence alone, then rebuilds
// the Journey's owed items.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "home_state/home_state.h"
#include "journey_persistence/persistence_stripes.h"
#include "pi_process_registry/pi_process_state.h"
#include "pi_session/active_branch.h"
#include "pi_session/transcript.h"
#include "solvan_append_outbox/outbox_state.h"
#include "support/json.h"
#include "support/result.h"
#include "turn_journal/turn_journal_record.h"

namespace quillmar {

inline constexpr std::string_view kRecoveryTimestampInvalid = "solvan_append_pi_recovery_timestamp_invalid";
inline constexpr std::string_view kRecoveryRequestMissing = "solvan_append_pi_recovery_request_missing";
inline constexpr std::string_view kRecoveryRequestOpen = "solvan_append_pi_recovery_request_open";
inline constexpr std::string_view kRecoveryAmbiguous = "solvan_append_pi_recovery_ambiguous";
inline constexpr std::string_view kRecoveryFrontierMismatch = "solvan_append_pi_recovery_frontier_mismatch";
inline constexpr std::string_view kRecoveryOccupancyUnavailable = "solvan_append_pi_recovery_occupancy_unavailable";
inline constexpr std::string_view kRecoveryActiveLease = "solvan_append_pi_recovery_active_lease";
inline constexpr std::string_view kRecoveryTranscriptInvalid = "solvan_append_pi_recovery_transcript_invalid";
inline constexpr std::string_view kRecoveryRecordStale = "solvan_append_pi_recovery_record_stale";

// "admitted" or "running", without an outcome or a cancellation request.
bool open_journal_record(const TurnJournalRecord& record);

// The completed Pi turn of `open` among `turns`, or nothing when no completed
// exchange is its own while a later turn of its session has begun; else one
// of the recovery codes above. Only user entries of the active branch that no
// sibling record (same thread, generation and Pi session) claimed and that
// Pi wrote from the record's creation up to the next sibling's count; times
// are compared as instants.
Result<std::optional<DedicatedPiTranscriptTurn>> attribute_stale_pi_record(
    const TurnJournalRecord& open, const std::vector<TurnJournalRecord>& records,
    const std::vector<PiBranchEntry>& branch, const std::vector<DedicatedPiTranscriptTurn>& turns);

// The terminal evidence of a stale record recovered as `turn`: empty output,
// the turn's Pi entries, its answer cut by bounded_utf8 and flagged when cut.
TurnTerminalEvidence pi_recovery_evidence(const DedicatedPiTranscriptTurn& turn);

// What the reconciliation needs of the application.
struct DebtReconciliation {
  PiProcessState& processes;
  JourneyProjectionPersistenceState& stripes;
  SolvanAppendOutboxState& outbox;
  BoundHome& home;
};

// The command's work (the caller holds SERIAL): open records of the Journey
// resolved from their Pi sessions ("terminal_durable" completed, or
// "interrupted"), the undecided ones logged as recovery skips, the Journey's
// completed debt materialised, and the Journey's outbox summaries answered.
// Refused while the registry holds a live entry of the Journey.
Result<ordered_json> reconcile_pi_backed_solvan_delivery_debt(DebtReconciliation parts, std::string_view journey_id);

}  // namespace quillmar
