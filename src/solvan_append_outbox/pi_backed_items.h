// The Pi-backed "1.1.0" append item: a completed turn's exchange rebuilt
// from its journal record and the Pi session the real Pi wrote, with the
// turn's harness message ids and Pi's texts and time stamps. Nothing here
// writes except the conflicts log of a refused page item.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "home_state/home_state.h"
#include "journey_persistence/persistence_stripes.h"
#include "pi_session/active_branch.h"
#include "support/json.h"
#include "support/result.h"
#include "turn_identity/run_authority.h"
#include "turn_journal/turn_journal_record.h"

namespace quillmar {

inline constexpr std::string_view kPiEvidenceIncomplete = "solvan_append_pi_evidence_incomplete";
inline constexpr std::string_view kPiTranscriptInvalid = "solvan_append_pi_transcript_invalid";
inline constexpr std::string_view kPiEvidenceMismatch = "solvan_append_pi_evidence_mismatch";
inline constexpr std::string_view kPiRecoveryRecordMissing = "solvan_append_pi_recovery_record_missing";
inline constexpr std::string_view kPiRecoveryRecordIneligible = "solvan_append_pi_recovery_record_ineligible";
inline constexpr std::string_view kItemConflict = "solvan_append_item_conflict";

// Outcome "completed" in "terminal_durable", "projected" or
// "outbox_enqueued".
bool completed_past_pi(const TurnJournalRecord& record);

// The item of a completed record, built from the session's active branch
// (PiSessionBranch::branch) and checked against the record's Pi evidence;
// one of kPiEvidenceIncomplete, kPiTranscriptInvalid (the branch's error),
// "solvan_append_pi_turn_missing", kPiEvidenceMismatch, or the item check's
// code.
Result<ordered_json> create_pi_backed_solvan_append_item(const TurnJournalRecord& record, std::string_view session_file,
                                                         const Result<std::vector<PiBranchEntry>>& branch);

// The "1.0.0" item `legacy` and `pi_backed` describe the same exchange: the
// same identity members and item createdAt, and the same two messages but
// for their createdAt.
bool legacy_outbox_item_matches_pi_backed_item(const ordered_json& legacy, const ordered_json& pi_backed);

// A stored item belongs to `record`: its identity and message ids are the
// record's, and a "1.1.0" item also names its run, session and Pi entries.
bool outbox_item_matches_journal_record(const ordered_json& item, const TurnJournalRecord& record);

// The Pi-backed item when the page's item and it describe one exchange;
// otherwise a "normalize_legacy" record in the conflicts log beside
// `outbox_path` and kItemConflict.
Result<ordered_json> normalize_legacy_enqueue_item(const std::filesystem::path& outbox_path,
                                                   const ordered_json& page_item, const ordered_json& pi_backed);

// The Pi-backed item to store in place of the page's "1.0.0" item of the
// turn `authority` names. The journal is read under the Journey's stripe,
// released before the session is read; the outbox lock is not taken.
Result<ordered_json> pi_backed_enqueue_item(JourneyProjectionPersistenceState& stripes, BoundHome& home,
                                            const ordered_json& page_item, const RunAuthority& authority);

}  // namespace quillmar
