// The page's reading and replacing of a Journey thread document. Both
// commands run with native_command_serialization::SERIAL held (the
// dispatcher takes it).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "main/app.h"
#include "main/command_table.h"
#include "support/json.h"
#include "support/result.h"

namespace quillmar {

// The stored document's text exactly as read, or nullopt when nothing is
// found at its path. The document must have `schemaVersion` "1.0.0" and a
// `thread` whose `journeyId` is `journey_id`, made by this build's channel.
Result<std::optional<std::string>> load_journey_thread(App& app, std::string_view journey_id);

// Replaces the document by `payload`'s exact bytes after the checks of
// load_journey_thread (with their own sentence); the previous document
// stays whole on every failure.
Status save_journey_thread(App& app, std::string_view journey_id, std::string_view payload);

// `load_journey_thread` {journeyId}: the text as a JSON string, or null.
Result<nlohmann::ordered_json> load_journey_thread_command(CommandCall& call);
// `save_journey_thread` {journeyId, payload}: null.
Result<nlohmann::ordered_json> save_journey_thread_command(CommandCall& call);

}  // namespace quillmar
