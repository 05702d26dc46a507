// The turn correlation that agrees with a run authority.
#pragma once

#include "turn_identity/run_authority.h"

namespace quillmar::testing {

using quillmar::matching_correlation;

}  // namespace quillmar::testing
