/*
 * Loads and replaces one JSON document per journey, putting both directions through the same
 * checks. The path comes from the home and the journey id. The text is then parsed strictly,
 * matched against the schema version and the id, and its `thread` goes to the runtime channel
 * check. The parsed form serves only for checking: load returns the text it read, and save hands
 * the payload's own bytes to the staged replacement.
 */
#include "journey_thread/thread_store.h"

#include <system_error>

#include "journey_thread/journey_thread.h"
#include "journey_thread/lifecycle_lease.h"
#include "journey_thread/thread_files.h"
#include "runtime_channel/runtime_profile.h"

namespace quillmar {

namespace {

// schemaVersion "1.0.0" and a `thread` whose journeyId is the requested id.
bool document_names_journey(const ordered_json& document, std::string_view journey_id) {
  // Each value's type is tested before get_ref, which throws when the JSON type differs.
  if (!document.is_object()) return false;
  auto version = document.find("schemaVersion");
  if (version == document.end() || !version->is_string() ||
      version->get_ref<const std::string&>() != kJourneyThreadSchemaVersion) {
    return false;
  }
  auto thread = document.find("thread");
  if (thread == document.end() || !thread->is_object()) return false;
  auto id = thread->find("journeyId");
  return id != thread->end() && id->is_string() && id->get_ref<const std::string&>() == journey_id;
}

}  // namespace

Result<std::optional<std::string>> load_journey_thread(BoundHome& home, std::string_view journey_id) {
  Result<std::filesystem::path> path = journey_thread_path(home, journey_id);
  if (!path) return path.failure();
  // An empty optional is a success, so callers can tell a journey without a document from one that
  // failed to load.
  if (!exists_following_links(*path)) return std::optional<std::string>();
  Result<std::string> text = read_text_following_links(*path);
  if (!text) return reworded(text.failure(), "Could not load Journey thread: " + text.error());
  Result<ordered_json> document = parse_strict_json(*text);
  if (!document) return reworded(document.failure(), "Could not parse Journey thread: " + document.error());
  if (!document_names_journey(*document, journey_id)) return fail("Stored Journey thread authority is invalid.");
  if (Status channel = validate_thread_runtime_channel(home, (*document)["thread"]); !channel) {
    return channel.failure();
  }
  return std::optional<std::string>(std::move(text).value());
}

Status save_journey_thread(BoundHome& home, std::string_view journey_id, std::string_view payload) {
  Result<std::filesystem::path> path = journey_thread_path(home, journey_id);
  if (!path) return path.failure();
  Result<ordered_json> document = parse_strict_json(payload);
  if (!document) return reworded(document.failure(), "Could not parse Journey thread: " + document.error());
  if (!document_names_journey(*document, journey_id)) {
    return fail("Journey thread authority does not match the requested Journey.");
  }
  if (Status channel = validate_thread_runtime_channel(home, (*document)["thread"]); !channel) {
    return channel.failure();
  }
  // The folder is made only after the payload has passed its checks, so a refused payload creates
  // nothing here.
  const std::filesystem::path folder = path->parent_path();
  if (folder.empty()) return fail("Journey thread path has no parent.");
  if (Status made = create_folders(folder); !made) {
    return reworded(made.failure(), "Could not create Journey thread directory: " + made.error());
  }
  std::filesystem::path temporary = *path;
  // replace_extension swaps the last extension: a path ending in `a.json` gives
  // `a.json.<nanoseconds>.tmp` in the same folder, where a rename stays within one file system.
  temporary.replace_extension("json." + std::to_string(unix_nanos_now()) + ".tmp");
  return replace_staged(*path, payload,
                        {temporary, "Could not stage Journey thread: ", "Could not activate Journey thread: "});
}

}  // namespace quillmar
