// Whether a conversation projection describes exactly the thread generation
// and the turn a run authority names. Each check builds on the one before
// it and answers success or one code; none changes a file.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/json.h"
#include "support/result.h"
#include "turn_identity/run_authority.h"

namespace quillmar {

inline constexpr std::string_view kProjectionCurrentTurnMismatch = "dedicated_projection_current_turn_mismatch";
inline constexpr std::string_view kProjectionPersistedAuthorityMissing =
    "dedicated_projection_persisted_authority_missing";
inline constexpr std::string_view kProjectionPersistedAuthorityInvalid =
    "dedicated_projection_persisted_authority_invalid";
inline constexpr std::string_view kProjectionPersistedCurrentTurnMismatch =
    "dedicated_projection_persisted_current_turn_mismatch";

// The run authority agrees with its correlation, and the projection's
// conversation identity and `liveIdentity` with the run authority; else
// kProjectionAuthorityMismatch.
Status validate_projection_live_authority(const ordered_json& projection, const RunAuthority& authority);

// The live check, and the first reconciliation turn with the run's turn id
// carries the run's run id and harness message ids.
Status validate_projection_payload_authority(const ordered_json& projection, const RunAuthority& authority);

// The payload check, and the run's turn is the last one
// (kProjectionCurrentTurnMismatch).
Status validate_current_projection_turn_authority(const ordered_json& projection, const RunAuthority& authority);

// The current-turn check on `projection`, then on the projection stored at
// `stored` (read within kProjectionMaxBytes, following links): unreadable
// gives kProjectionPersistedAuthorityMissing, not JSON
// kProjectionPersistedAuthorityInvalid, any failure of the check
// kProjectionPersistedCurrentTurnMismatch.
Status validate_active_pre_frontier_projection_at(const std::filesystem::path& stored, const ordered_json& projection,
                                                  const RunAuthority& authority);

// The element of `projection`'s conversation.reconciliation.turns at the
// first turn whose `turnId` is `turn_id`; null when there is none.
const ordered_json* first_turn_with_id(const ordered_json& projection, std::string_view turn_id);

// conversation.reconciliation.turns, or null when it is missing.
const ordered_json* projection_turns(const ordered_json& projection);

}  // namespace quillmar
