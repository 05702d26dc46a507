/*
 * Lists and renames a Journey's Solvan conversations by passing requests to the Solvan host. Both
 * paths end in run_solvan_conversation_catalog, which checks the journey id before the host is
 * called. A rename first passes its local checks on id, title and uniqueness, so a refused title
 * never reaches the host.
 */
#include "desktop_conversations/solvan_conversations.h"

#include "conversation_authority/catalog.h"
#include "desktop_conversations/conversation_titles.h"
#include "journey_ids/journey_ids.h"
#include "solvan_host_bridge/conversation_calls.h"

namespace quillmar {

Result<ordered_json> run_solvan_conversation_catalog(solvan_host_bridge::HostAccess host, std::string_view operation,
                                                     std::string_view journey_id,
                                                     const std::vector<std::string>& args) {
  Result<std::string> id = sanitize_journey_id(journey_id);
  if (!id) return id.failure();
  // The id sent is the checked one in `id`, not the caller's text.
  return solvan_host_bridge::conversation_catalog(host, operation, *id, args);
}

Result<ordered_json> load_solvan_conversation_catalog(solvan_host_bridge::HostAccess host, std::string_view journey_id,
                                                      uint64_t limit) {
  // Zero is refused here as well, so a caller cannot use it to mean "no limit".
  if (limit < 1 || limit > solvan_host_bridge::kCatalogMaxLimit) return fail(std::string(kSolvanCatalogLimitInvalid));
  return run_solvan_conversation_catalog(host, "catalog", journey_id, {"--limit", std::to_string(limit)});
}

Result<ordered_json> rename_solvan_conversation(solvan_host_bridge::HostAccess host, std::string_view journey_id,
                                                std::string_view conversation_id, std::string_view title) {
  Result<std::string> id = sanitize_session_id(conversation_id);
  if (!id) return id.failure();
  const std::string normal = normalized_conversation_title(title);
  if (!conversation_title_fits(normal)) return fail(std::string(kSolvanTitleInvalid));
  Result<std::filesystem::path> path = desktop_conversation_catalog_path(host.home, journey_id);
  if (!path) return path.failure();
  Result<ordered_json> catalog = load_desktop_conversation_catalog_at(*path, journey_id);
  if (!catalog) return catalog.failure();
  // Passing *id leaves this conversation out, so giving it the title it already has is no clash.
  if (Status unique =
          ensure_unique_associated_conversation_title(host, journey_id, *catalog, normal, std::nullopt, *id);
      !unique) {
    return unique.failure();
  }
  // Sends `normal`, the same string the length and uniqueness checks saw.
  return run_solvan_conversation_catalog(host, "rename", journey_id, {"--conversation-id", *id, "--title", normal});
}

}  // namespace quillmar
