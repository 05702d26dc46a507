// The Journey thread document: one JSON file per Journey, named after the
// Journey id with ".json" in "journey-threads" of the per-home state folder,
// whose `thread` member is the ConversationThreadAuthority of the Journey's
// own thread, and its crash-recovery operation record in
// "journey-thread-operations". Here: their places and the bounded reading
// used by the turn journal and the conversation stores.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "home_state/home_state.h"
#include "support/json.h"
#include "support/result.h"

namespace quillmar {

inline constexpr const char* kJourneyThreadsFolder = "journey-threads";
inline constexpr const char* kJourneyThreadOperationsFolder = "journey-thread-operations";
inline constexpr const char* kJourneyThreadSchemaVersion = "1.0.0";

// The largest Journey thread document that is read.
inline constexpr uint64_t kJourneyThreadDocumentMaxBytes = 4 * 1024 * 1024;

// root/"journey-threads"/<journeyId>.json, without touching the disk. Fails
// only with sanitize_journey_id's sentence.
Result<std::filesystem::path> journey_thread_path_at(const std::filesystem::path& root, std::string_view journey_id);

// journey_thread_path_at under the per-home state folder. The id is validated
// first; a failure T of home_state_dir gives "Could not resolve app data
// directory: " T.
Result<std::filesystem::path> journey_thread_path(BoundHome& home, std::string_view journey_id);

// The operation record: <per-home state>/"journey-thread-operations"/<id>.json,
// with the failures of journey_thread_path.
Result<std::filesystem::path> journey_thread_operation_path(BoundHome& home, std::string_view journey_id);

// The document at `path` as parsed: a regular file (a symbolic link at the
// path is refused) of at most kJourneyThreadDocumentMaxBytes, valid UTF-8 and
// one strict JSON value. Fails with the read's or the parser's text. Nothing
// in the document is validated.
Result<ordered_json> read_journey_thread_document(const std::filesystem::path& path);

// The document's member `thread`, or the document itself when it has none.
const ordered_json& journey_thread_authority(const ordered_json& document);

}  // namespace quillmar
