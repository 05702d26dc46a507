// Where the core's events to the page go: any thread may send; sending never
// blocks and never fails, and events arrive in the order they were sent.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace quillmar {

using EventSink = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;

}  // namespace quillmar
