// The page's reading and replacing of a Journey thread document. Callers
// hold native_command_serialization::SERIAL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "home_state/home_state.h"
#include "support/json.h"
#include "support/result.h"

namespace quillmar {

// The stored document's text exactly as read, or nullopt when nothing is
// found at its path. The document must have `schemaVersion` "1.0.0" and a
// `thread` whose `journeyId` is `journey_id`, made by this build's channel.
Result<std::optional<std::string>> load_journey_thread(BoundHome& home, std::string_view journey_id);

// Replaces the document by `payload`'s exact bytes after the checks of
// load_journey_thread (with their own sentence); the previous document
// stays whole on every failure.
Status save_journey_thread(BoundHome& home, std::string_view journey_id, std::string_view payload);

}  // namespace quillmar
