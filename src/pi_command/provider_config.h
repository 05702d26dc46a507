// The page's ProviderConfig as a turn reads it, and the three modes a turn
// runs in.
#pragma once

#include <nlohmann/json.hpp>

#include "pi_process_registry/pi_process_state.h"
#include "support/result.h"

namespace quillmar {

enum class TurnMode {
  SafeTest,  // "cat" without arguments, the prompt on standard input
  Solvan,    // Pi in RPC mode with the Solvan context
  Raw,       // the command as given
};

// SafeTest when safeTestMode; else Solvan when invocationMode is exactly
// "solvan"; else Raw.
TurnMode turn_mode(const ProviderConfig& config);

// An object with the five members (unknown members ignored), or an array
// of exactly those five values in declared order. Errors read like the
// command bridge's: "missing field `command`", "invalid type: string \"x\",
// expected a boolean", "invalid length 4, expected struct ProviderConfig
// with 5 elements", "invalid length 6, expected fewer elements in array".
Result<ProviderConfig> read_provider_config(const nlohmann::json& value);

}  // namespace quillmar
