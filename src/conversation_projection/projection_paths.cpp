/*
 * Builds projection file paths from a state folder, a Journey id, a thread id and a generation.
 * Ids go through their sanitizers before becoming path parts, and the BoundHome variants only
 * resolve the folder and add context to its failure. Choosing a thread's layout reads the Journey
 * thread document, so the same arguments can give another path once that document changes.
 */
#include "conversation_projection/projection_paths.h"

#include <string>

#include "journey_ids/journey_ids.h"
#include "journey_thread/journey_thread.h"

namespace quillmar {
namespace {

std::string generation_file(uint64_t generation) { return "generation-" + std::to_string(generation) + ".json"; }

}  // namespace

Result<std::filesystem::path> dedicated_journey_conversation_path_at(const std::filesystem::path& root,
                                                                     std::string_view journey_id, uint64_t generation) {
  if (generation == 0) return fail(std::string(kGenerationNotPositive));
  Result<std::string> id = sanitize_journey_id(journey_id);
  if (!id) return id.failure();
  return root / kProjectionsFolder / *id / generation_file(generation);
}

Result<std::filesystem::path> conversation_projection_path_at(const std::filesystem::path& root,
                                                              std::string_view journey_id, std::string_view thread_id,
                                                              uint64_t generation) {
  Result<std::string> thread = sanitize_session_id(thread_id);
  if (!thread) return thread.failure();
  Result<std::filesystem::path> document_path = journey_thread_path_at(root, journey_id);
  if (!document_path) return document_path.failure();

  // A failed read is not reported: it only means the thread cannot be shown to be the Journey's
  // own, and control falls through to the per-thread layout.
  if (Result<ordered_json> document = read_journey_thread_document(*document_path); document) {
    const ordered_json& own = journey_thread_authority(*document);
    if (own.is_object()) {
      auto id = own.find("threadId");
      // The comparison uses `thread_id` as passed in, not the sanitized `thread`.
      if (id != own.end() && id->is_string() && id->get_ref<const std::string&>() == thread_id) {
        return dedicated_journey_conversation_path_at(root, journey_id, generation);
      }
    }
  }

  // The Journey-level branch leaves this check to the function it calls, so it is needed again
  // here. Generation 3 of a thread ends in threads/<threadId>/generation-3.json.
  if (generation == 0) return fail(std::string(kGenerationNotPositive));
  Result<std::string> journey = sanitize_journey_id(journey_id);
  if (!journey) return journey.failure();
  return root / kProjectionsFolder / *journey / "threads" / *thread / generation_file(generation);
}

Result<std::filesystem::path> conversation_projection_path(BoundHome& home, std::string_view journey_id,
                                                           std::string_view thread_id, uint64_t generation) {
  const Result<std::filesystem::path>& state = home.state_dir();
  if (!state) return reworded(state.failure(), "Could not resolve app data directory: " + state.error());
  return conversation_projection_path_at(*state, journey_id, thread_id, generation);
}

Result<std::filesystem::path> legacy_dedicated_journey_conversation_path(BoundHome& home, std::string_view journey_id) {
  Result<std::string> id = sanitize_journey_id(journey_id);
  if (!id) return id.failure();
  const Result<std::filesystem::path>& state = home.state_dir();
  if (!state) return reworded(state.failure(), "Could not resolve app data directory: " + state.error());
  // The id becomes the file name itself rather than a folder, and no generation appears in the
  // path.
  return *state / kProjectionsFolder / (*id + ".json");
}

}  // namespace quillmar
