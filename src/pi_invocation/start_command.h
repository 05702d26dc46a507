// The command start_pi_invocation: checks the prompt and the provider
// command, has the run authority validated, and hands the turn to the
// registry's admission, which starts the turn's worker thread. It answers
// null as soon as that thread runs; the turn reports on "quillmar-pi-process".
#pragma once

#include <nlohmann/json.hpp>

#include "main/command_table.h"
#include "support/result.h"

namespace quillmar {

// Arguments prompt, config (ProviderConfig), runAuthority (RunAuthority).
// REQUIRES: native_command_serialization::SERIAL held (by the dispatcher).
Result<nlohmann::ordered_json> start_pi_invocation(CommandCall& call);

}  // namespace quillmar
