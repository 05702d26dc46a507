// The user's model intents: up to twelve named pairs of a model and a
// thinking level, stored for the page as "model-intents.json" directly in
// the application-data folder. The core checks every text on the way in
// and on the way out and never rewrites it: a load returns exactly the
// bytes the last save received.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace quillmar {

inline constexpr const char* kModelIntentsFile = "model-intents.json";
inline constexpr const char* kModelIntentsStagingFile = "model-intents.json.tmp";
inline constexpr uint64_t kModelIntentsMaxBytes = 65536;
inline constexpr size_t kModelIntentsMaxCount = 12;

// Trimmed of White_Space, 1 to 80 scalar values; no control character
// (U+0000-U+001F, U+007F-U+009F), U+2028 or U+2029 anywhere in `label`.
// REQUIRES: `label` is well-formed UTF-8.
bool valid_label(std::string_view label);

// 1 to 160 bytes; an ASCII letter or digit first, then ASCII letters,
// digits and "+-./:_".
bool valid_machine_value(std::string_view text);

// Accepts a document or refuses it with the sentence of its first fault.
// A key given twice in one object counts by its last occurrence.
Status validate_model_intents_payload(std::string_view text);

// The stored document, or nullopt when none is stored.
// REQUIRES: native_command_serialization::SERIAL held.
Result<std::optional<std::string>> load_model_intents_at(const std::filesystem::path& folder);

// Validates `payload`, then replaces the stored document with it byte for
// byte, creating `folder` when missing. REQUIRES: SERIAL held.
Status save_model_intents_at(const std::filesystem::path& folder, std::string_view payload);

}  // namespace quillmar
