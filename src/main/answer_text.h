// The text of one answer to the page, as the window and the harness send it.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace quillmar {

// {"ok":true,"result":V} with V written compactly (an answer that is
// already JSON text as it is), or {"ok":false,"error":E}.
std::string answer_envelope(const Result<nlohmann::ordered_json>& result);

}  // namespace quillmar
