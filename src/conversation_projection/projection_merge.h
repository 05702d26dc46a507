// What a save carries from the stored projection of a thread generation into
// the one being saved, so that no save loses stored history or changes a
// committed Solvan delivery receipt.
#pragma once

#include <optional>
#include <string_view>

#include "support/json.h"
#include "support/result.h"
#include "turn_identity/run_authority.h"

namespace quillmar {

inline constexpr std::string_view kProjectionTurnRegression = "dedicated_projection_turn_regression";
inline constexpr std::string_view kProjectionReceiptRegression = "dedicated_projection_receipt_regression";
inline constexpr std::string_view kProjectionReceiptConflict = "dedicated_projection_receipt_conflict";
inline constexpr std::string_view kProjectionReceiptAuthorityMismatch =
    "dedicated_projection_receipt_authority_mismatch";

// Puts the stored messages that `payload` no longer carries back in front
// of its own (a page that loaded only a recent window, or none), and the
// stored terminal agent action evidence of messages the payload does not
// carry. True when `payload` changed; kProjectionInvalid when it has no
// `conversation.messages` array.
Result<bool> preserve_durable_conversation_history(const ordered_json& stored, ordered_json& payload);

// Refuses a payload that drops or rewrites a stored turn (other than
// `except_turn`), carries every committed stored receipt into it and keeps
// the stored Solvan checkpoint unless the payload's is ahead. True when
// `payload` changed.
Result<bool> merge_persisted_solvan_evidence_except(const ordered_json& stored, ordered_json& payload,
                                                    std::optional<std::string_view> except_turn);

// The document a post-frontier save stores: the stored projection with the
// run's receipt and checkpoint brought in when it has the run's turn, else
// the payload with the stored turns, messages, evidence and receipts merged
// back. A committed receipt never changes or disappears.
Result<ordered_json> merge_post_frontier_receipt_into_persisted(const ordered_json& stored, const ordered_json& payload,
                                                                const RunAuthority& authority);

}  // namespace quillmar
