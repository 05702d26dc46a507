// Small steps the command bodies share.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "main/command_table.h"
#include "support/result.h"
#include "support/task_pool.h"

namespace quillmar::bodies {

// A record argument that the bridge let through as an object but whose
// owner's reader refuses: the bridge's own form of message,
// "invalid args `<key>` for command `<name>`: <reason>".
Error invalid_arg(const CommandCall& call, std::string_view key, const std::string& reason);

// The answer of a body that succeeded without a value.
Result<nlohmann::ordered_json> done(const Status& status);

// A stored text as a JSON string, or null when nothing is stored.
Result<nlohmann::ordered_json> text_or_null(Result<std::optional<std::string>> text);

// Runs `work` as one task of `pool` and waits for its answer. A task that
// throws, or is dropped before it answers, gives `failure` followed by the
// exception's description.
Result<nlohmann::ordered_json> await_task(TaskPool& pool, std::function<Result<nlohmann::ordered_json>()> work,
                                          std::string_view failure);

}  // namespace quillmar::bodies
