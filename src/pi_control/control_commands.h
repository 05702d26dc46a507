// The page's turn-control commands: steer_pi_invocation (argument
// `request`), cancel_pi_invocation and reap_exited_pi_child (arguments
// `journeyId`, `runId`).
// REQUIRES: native_command_serialization::SERIAL held (by the dispatcher).
#pragma once

#include <nlohmann/json.hpp>

#include "main/command_table.h"
#include "support/result.h"

namespace quillmar {

// SteeringDelivery, or an error text.
Result<nlohmann::ordered_json> steer_pi_invocation_command(CommandCall& call);
// Null, or an error text.
Result<nlohmann::ordered_json> cancel_pi_invocation_command(CommandCall& call);
// PiExitedChildReap, or an error text.
Result<nlohmann::ordered_json> reap_exited_pi_child_command(CommandCall& call);

}  // namespace quillmar
