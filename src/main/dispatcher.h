// Takes one call from the shell, finds the command, decodes its arguments,
// runs its body on the main thread (sync) or the asynchronous pool (async)
// and answers.
#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "main/app.h"
#include "main/command_table.h"
#include "support/result.h"

namespace quillmar {

// REQUIRES: called on the main thread. Answers "Command {} not found" for a
// name outside the table.
void dispatch(App& app, std::string_view name, nlohmann::json args, Reply reply);

// Dispatches one call of a known row. REQUIRES: `spec` outlives the call.
void dispatch(App& app, const CommandSpec& spec, nlohmann::json args, Reply reply);

// Runs one call of `spec` on the calling thread, holding SERIAL when the
// row says so, and answers through `reply` (now, or later for a body that
// defers). An exception from the body is reported as a panic and answered
// with an error.
void run_command(App& app, const CommandSpec& spec, const nlohmann::json& args, Reply reply);

// The same for callers that need the answer at once; a body that defers
// is refused. An answer that is JSON text (support/json_text.h) is given as
// its value.
Result<nlohmann::ordered_json> run_command(App& app, const CommandSpec& spec, const nlohmann::json& args);

}  // namespace quillmar
