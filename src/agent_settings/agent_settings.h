// The page's agent settings: one global profile and per-Journey and
// per-conversation overrides of model and thinking level, stored for the
// page as "agent-settings.json" directly in the application-data folder.
// The core checks every text against the document's rules of form on the
// way in and on the way out and never rewrites it: a load returns exactly
// the bytes the last save received. No state besides the file; no cache.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace quillmar {

inline constexpr const char* kAgentSettingsFile = "agent-settings.json";
inline constexpr const char* kAgentSettingsStagingFile = "agent-settings.json.tmp";
inline constexpr uint64_t kAgentSettingsMaxBytes = 262144;

// 1 to 160 bytes, each an ASCII letter or digit or one of "+-./:_~".
bool valid_agent_value(std::string_view text);
// 2 to 80 bytes of lowercase ASCII letters, digits and "-", with no "-" at
// either end.
bool valid_journey_id(std::string_view text);
// "<Journey id>|" or "<Journey id>|<Journey id>": exactly one "|".
bool valid_conversation_key(std::string_view text);

// Accepts a document or refuses it with the sentence of its first fault;
// override entries are examined in ascending byte order of their keys.
Status validate_agent_settings_payload(std::string_view text);

// The stored document, or nullopt when none is stored.
// REQUIRES: native_command_serialization::SERIAL held.
Result<std::optional<std::string>> load_agent_settings_at(const std::filesystem::path& folder);

// Examines `payload`, then replaces the stored document with it byte for
// byte, creating `folder` when missing. REQUIRES: SERIAL held.
Status save_agent_settings_at(const std::filesystem::path& folder, std::string_view payload);

}  // namespace quillmar
