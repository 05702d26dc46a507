// The checks that tie an outbox item to the staged turn that made it (its
// RunAuthority) and to the conversation projection's record of that turn.
// All read; none writes. Only validate_post_frontier_outbox_authority
// (outbox_authority.h) takes a lock.
#pragma once

#include <filesystem>
#include <string_view>

#include "home_state/home_state.h"
#include "support/json.h"
#include "support/result.h"
#include "turn_identity/run_authority.h"

namespace quillmar {

inline constexpr std::string_view kAcknowledgementMissing = "solvan_append_acknowledgement_missing";
inline constexpr std::string_view kAcknowledgementAuthorityMismatch =
    "solvan_append_acknowledgement_authority_mismatch";

// The item was made from this turn: the correlation's own check, the item's
// identity and message ids; a "1.1.0" item also names the run's session,
// a page-built one is checked against the run's stored projection.
Status validate_outbox_item_run_authority_at(const std::filesystem::path& home_state, const ordered_json& item,
                                             const RunAuthority& authority);

// The stored projection records the turn as committed in Solvan with the
// run's two message ids.
Status validate_acknowledged_projection_authority(BoundHome& home, const RunAuthority& authority,
                                                  std::string_view item_id, std::string_view conversation_id);

}  // namespace quillmar
