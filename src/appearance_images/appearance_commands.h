// The page's commands on appearance images. Every body runs on the
// asynchronous pool under SERIAL (taken by the dispatcher) for its whole run;
// the two imports hold it while their file picker is open, waiting on the
// worker thread until the picker answers.
#pragma once

#include <nlohmann/json.hpp>

#include "main/command_table.h"
#include "support/result.h"

namespace quillmar {

// -> the avatar's data URL, or null when there is none.
Result<nlohmann::ordered_json> load_user_avatar(CommandCall& call);
// -> the new avatar's data URL, or null when the picker was cancelled.
Result<nlohmann::ordered_json> import_user_avatar(CommandCall& call);
// -> null; a missing avatar counts as removed.
Result<nlohmann::ordered_json> remove_user_avatar(CommandCall& call);

// journeyId -> the Journey image's data URL, or null when there is none.
Result<nlohmann::ordered_json> load_journey_custom_image(CommandCall& call);
// journeyId -> the new image's data URL, or null when the picker was cancelled.
Result<nlohmann::ordered_json> import_journey_custom_image(CommandCall& call);
// journeyId -> null; a missing image counts as removed.
Result<nlohmann::ordered_json> remove_journey_custom_image(CommandCall& call);

}  // namespace quillmar
