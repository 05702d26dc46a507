// The user avatar (in the application-data folder) and the Journey images
// (in the per-home state folder) as the page loads, imports and removes
// them. The caller holds SERIAL for the whole call; the two imports hold it
// while their file picker is open, waiting on the calling thread until the
// picker answers.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "home_state/home_state.h"
#include "platform/desktop.h"
#include "platform/paths.h"
#include "support/result.h"

namespace quillmar {

// -> the avatar's data URL, or null when there is none.
Result<nlohmann::ordered_json> load_user_avatar(const FolderResolver& app_data);
// -> the new avatar's data URL, or null when the picker was cancelled.
Result<nlohmann::ordered_json> import_user_avatar(Desktop& desktop, const FolderResolver& app_data);
// -> null; a missing avatar counts as removed.
Result<nlohmann::ordered_json> remove_user_avatar(const FolderResolver& app_data);

// -> the Journey image's data URL, or null when there is none.
Result<nlohmann::ordered_json> load_journey_custom_image(BoundHome& home, const std::string& journey_id);
// -> the new image's data URL, or null when the picker was cancelled.
Result<nlohmann::ordered_json> import_journey_custom_image(Desktop& desktop, BoundHome& home,
                                                           const std::string& journey_id);
// -> null; a missing image counts as removed.
Result<nlohmann::ordered_json> remove_journey_custom_image(BoundHome& home, const std::string& journey_id);

}  // namespace quillmar
