// The page's what's-new record, stored for it in "whats-new-state.v1.json"
// in the application-data folder. The core gives the record no meaning: it
// validates every document before writing and after reading, and keeps the
// text byte for byte as the page sent it. Errors are the two codes below;
// the underlying system error never reaches the page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace quillmar {

inline constexpr const char* kWhatsNewStateFile = "whats-new-state.v1.json";
inline constexpr const char* kWhatsNewStateStagingFile = "whats-new-state.v1.json.tmp";
inline constexpr uint64_t kWhatsNewStateMaxBytes = 120000;

inline constexpr const char* kWhatsNewStateInvalid = "whats_new_state_invalid";
inline constexpr const char* kWhatsNewStateUnavailable = "whats_new_state_unavailable";

// Success, or "whats_new_state_invalid" when `text` is larger than 120000
// bytes, is not one JSON object, or breaks a rule of the document.
Status validate_payload(std::string_view text);

// The stored text exactly as saved, or nullopt when there is no document.
// Errors: "whats_new_state_unavailable", "whats_new_state_invalid".
// REQUIRES: native_command_serialization::SERIAL held.
Result<std::optional<std::string>> load_whats_new_state_at(const std::filesystem::path& app_data);

// Validates `payload` and replaces the document with it, creating
// `app_data` when missing. On failure the previous document stays.
// REQUIRES: native_command_serialization::SERIAL held.
Status save_whats_new_state_at(const std::filesystem::path& app_data, std::string_view payload);

}  // namespace quillmar
