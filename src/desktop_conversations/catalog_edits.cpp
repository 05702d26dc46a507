/*
 * Changes one entry of a Journey's desktop conversation catalog, either its title or its update
 * time and message count. Both edits check their arguments first, then do their work in a callback
 * given to the shared catalog update, so the entry is looked up and judged in the same catalog
 * that is changed. A callback refuses before it touches the entry. On success it leaves a
 * key-sorted copy in a variable of the enclosing function, which returns it once the update has
 * succeeded.
 */
#include "desktop_conversations/catalog_edits.h"

#include <string>

#include "conversation_authority/catalog.h"
#include "desktop_conversations/conversation_titles.h"
#include "journey_ids/journey_ids.h"
#include "support/time.h"

namespace quillmar {
namespace {

// The first element of the catalog's `entries` for which `matches` holds.
template <typename Match>
ordered_json* find_entry(ordered_json& catalog, Match matches) {
  // The pointer leads into the catalog itself, so writing through it edits the catalog; it must
  // not be kept once the entries array changes. Where several entries match, the first is taken.
  auto entries = catalog.find("entries");
  if (entries == catalog.end() || !entries->is_array()) return nullptr;
  for (ordered_json& entry : *entries) {
    if (matches(entry)) return &entry;
  }
  return nullptr;
}

}  // namespace

Result<ordered_json> rename_desktop_conversation(JourneyProjectionPersistenceState& stripes,
                                                 solvan_host_bridge::HostAccess host, std::string_view journey_id,
                                                 std::string_view conversation_id, std::string_view title) {
  if (Result<std::string> id = sanitize_journey_id(journey_id); !id) return id.failure();
  if (Result<std::string> id = sanitize_session_id(conversation_id); !id) return id.failure();
  // The normalized title is the one measured, compared for uniqueness and stored, so the three
  // steps cannot disagree about spelling.
  const std::string normal = normalized_conversation_title(title);
  if (!conversation_title_fits(normal)) return fail(std::string(kDesktopTitleInvalid));
  Result<std::filesystem::path> path = desktop_conversation_catalog_path(host.home, journey_id);
  if (!path) return path.failure();

  ordered_json renamed;
  Status updated = update_desktop_conversation_catalog_at(
      stripes, *path, journey_id,
      [&](ordered_json& catalog) -> Status {
        if (Status unique = ensure_unique_associated_conversation_title(host, journey_id, catalog, normal,
                                                                        conversation_id, std::nullopt);
            !unique) {
          return unique;
        }
        // All three members must match, so an entry with this conversation id but another kind
        // counts as unavailable and is not renamed.
        ordered_json* entry = find_entry(catalog, [&](const ordered_json& e) {
          return json_text_equals(e, "conversationId", conversation_id) &&
                 json_text_equals(e, "journeyId", journey_id) && json_text_equals(e, "kind", "desktop_conversation");
        });
        if (entry == nullptr) return fail(std::string(kRenameTargetUnavailable));
        (*entry)["title"] = normal;
        // Copied after the assignment so that the answer carries the new title.
        renamed = sorted_keys(*entry);
        return {};
      },
      kRenameWriteFailed);
  if (!updated) return updated.failure();
  return renamed;
}

Result<ordered_json> reconcile_desktop_conversation_catalog_entry(JourneyProjectionPersistenceState& stripes,
                                                                  BoundHome& home, std::string_view journey_id,
                                                                  std::string_view thread_id, uint64_t generation,
                                                                  std::string_view updated_at, uint64_t message_count) {
  if (Result<std::string> id = sanitize_journey_id(journey_id); !id) return id.failure();
  if (Result<std::string> id = sanitize_session_id(thread_id); !id) return id.failure();
  // The time is parsed only to prove it valid; the entry later receives the caller's text
  // unchanged.
  if (message_count > kCatalogMessageCountMax || !parse_rfc3339(updated_at)) {
    return fail(std::string(kCatalogMetadataInvalid));
  }
  Result<std::filesystem::path> path = desktop_conversation_catalog_path(home, journey_id);
  if (!path) return path.failure();

  ordered_json reconciled;
  Status updated = update_desktop_conversation_catalog_at(
      stripes, *path, journey_id,
      [&](ordered_json& catalog) -> Status {
        // This lookup goes by thread id, not by conversation id, and does not look at the entry's
        // kind.
        ordered_json* entry = find_entry(catalog, [&](const ordered_json& e) {
          return json_text_equals(e, "threadId", thread_id) && json_text_equals(e, "journeyId", journey_id);
        });
        if (entry == nullptr) return fail(std::string(kCatalogAuthorityUnavailable));
        const ordered_json* authority = json_member(*entry, "authority");
        const std::optional<uint64_t> active =
            json_non_negative_integer(authority != nullptr ? json_member(*authority, "activeGeneration") : nullptr);
        // With active generation 4, a call for generation 3 is refused, so late figures from an
        // older generation do not overwrite those of the active one. An entry that is not "ready"
        // gets the same answer even when the generations agree.
        if (active != generation || !json_text_equals(*entry, "availability", "ready")) {
          return fail(std::string(kCatalogGenerationMismatch));
        }
        (*entry)["updatedAt"] = std::string(updated_at);
        (*entry)["messageCount"] = message_count;
        reconciled = sorted_keys(*entry);
        return {};
      },
      kReconcileWriteFailed);
  if (!updated) return updated.failure();
  return reconciled;
}

}  // namespace quillmar
