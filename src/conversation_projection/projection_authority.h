// The checks of a conversation projection against a run authority. Pure:
// no file, no lock.
#pragma once

#include <string_view>

#include "support/json.h"
#include "support/result.h"
#include "turn_identity/run_authority.h"

namespace quillmar {

inline constexpr std::string_view kDedicatedProjectionAuthorityMismatch = "dedicated_projection_authority_mismatch";

// The run authority agrees with its correlation, and the projection's
// conversation and live identity are the run's thread generation.
Status validate_projection_live_authority(const ordered_json& projection, const RunAuthority& authority);

// validate_projection_live_authority, and the first reconciliation turn
// with the run's turnId carries its runId and harness message ids.
Status validate_projection_payload_authority(const ordered_json& projection, const RunAuthority& authority);

}  // namespace quillmar
