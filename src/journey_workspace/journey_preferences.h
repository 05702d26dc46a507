// Journey preferences (one opaque text in "journey-preferences.json" of the
// per-home state folder) and the registered project folder of a Journey.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "home_state/home_state.h"
#include "support/result.h"

namespace quillmar {

inline constexpr const char* kJourneyPreferencesFile = "journey-preferences.json";

// The preferences file; a state-folder failure T gives
// "Could not resolve app data directory: " T.
Result<std::filesystem::path> journey_preferences_path(BoundHome& home);

// The stored text as a JSON string; null when the file cannot be inspected.
Result<nlohmann::ordered_json> load_journey_preferences(BoundHome& home);

// Stores `payload` byte for byte (temporary file + rename), creating the
// folder when missing.
Status save_journey_preferences(BoundHome& home, std::string_view payload);

// The answer for what the project folder picker returned: null, the path's
// text, or a refusal of anything that is not a real folder (links included).
Result<nlohmann::ordered_json> picked_project_directory(const std::vector<std::filesystem::path>& chosen);

// The Journey's registered project folder: the node's projectPath, trimmed,
// with "~" alone or a leading "~/" expanded to the user's home folder. The
// path may be relative; each caller checks it for itself.
Result<std::filesystem::path> registered_journey_root(BoundHome& home, std::string_view journey_id);

// Depth-first, in document order: the projectPath text of the first node whose
// id equals journey_id (none when that node's projectPath is not a string).
std::optional<std::string> find_registered_journey_path(const nlohmann::json& nodes, std::string_view journey_id);

// The folder a projectPath text names, or none for a text blank after trimming.
std::optional<std::filesystem::path> registered_project_path(std::string_view project_path,
                                                             const std::filesystem::path& user_home);

}  // namespace quillmar
