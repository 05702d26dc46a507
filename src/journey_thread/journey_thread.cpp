/*
 * Turns Journey ids into file paths and reads the documents found there. Each path is built from
 * the id that sanitize_journey_id returns, not from the caller's text. Reading ends at a parsed
 * JSON value, from which the authority can then be picked out without a copy.
 */
#include "journey_thread/journey_thread.h"

#include <string>

#include "home_state/home_state.h"
#include "journey_ids/journey_ids.h"
#include "support/files.h"
#include "support/utf8.h"

namespace quillmar {

Result<std::filesystem::path> journey_thread_path_at(const std::filesystem::path& root, std::string_view journey_id) {
  Result<std::string> id = sanitize_journey_id(journey_id);
  if (!id) return id.failure();
  return root / kJourneyThreadsFolder / (*id + ".json");
}

Result<std::filesystem::path> journey_thread_path(BoundHome& home, std::string_view journey_id) {
  // Checked before the state folder is looked up, so a bad id is reported even when the folder
  // cannot be resolved. journey_thread_path_at sanitizes again, which relies on a sanitized id
  // being accepted unchanged.
  Result<std::string> id = sanitize_journey_id(journey_id);
  if (!id) return id.failure();
  const Result<std::filesystem::path>& state = home.state_dir();
  if (!state) return reworded(state.failure(), "Could not resolve app data directory: " + state.error());
  return journey_thread_path_at(*state, *id);
}

Result<std::filesystem::path> journey_thread_operation_path(BoundHome& home, std::string_view journey_id) {
  Result<std::string> id = sanitize_journey_id(journey_id);
  if (!id) return id.failure();
  const Result<std::filesystem::path>& state = home.state_dir();
  if (!state) return reworded(state.failure(), "Could not resolve app data directory: " + state.error());
  return *state / kJourneyThreadOperationsFolder / (*id + ".json");
}

Result<ordered_json> read_journey_thread_document(const std::filesystem::path& path) {
  Result<std::string> text = read_bounded_file(path, kJourneyThreadDocumentMaxBytes);
  if (!text) return text.failure();
  // Tested ahead of the parser so that bad bytes are reported with the file's path.
  if (!is_valid_utf8(*text)) return fail(path.string() + " is not valid UTF-8.");
  return parse_strict_json(*text);
}

// The result refers into `document`, which must outlive it. A `thread` member of any type is
// returned, even null; only a missing one falls back to the document.
const ordered_json& journey_thread_authority(const ordered_json& document) {
  if (document.is_object()) {
    auto thread = document.find("thread");
    if (thread != document.end()) return *thread;
  }
  return document;
}

}  // namespace quillmar
