// The page's edits of one Desktop Conversation catalog entry: a new title,
// and the time and count of the active generation's messages after a turn.
// Each is one read-modify-write of the catalog under the Journey's stripe
// with key 0; neither touches the generations.
#pragma once

#include <cstdint>
#include <string_view>

#include "journey_persistence/persistence_stripes.h"
#include "solvan_host_bridge/solvan_host_bridge.h"
#include "support/json.h"
#include "support/result.h"

namespace quillmar {

inline constexpr std::string_view kDesktopTitleInvalid = "Desktop Conversation title is invalid.";
inline constexpr std::string_view kRenameTargetUnavailable = "Desktop Conversation rename target is unavailable.";
inline constexpr std::string_view kRenameWriteFailed = "Could not durably rename Desktop Conversation.";
inline constexpr std::string_view kCatalogMetadataInvalid = "Desktop Conversation catalog metadata is invalid.";
inline constexpr std::string_view kCatalogAuthorityUnavailable =
    "Desktop Conversation catalog authority is unavailable.";
inline constexpr std::string_view kCatalogGenerationMismatch =
    "Desktop Conversation catalog generation authority mismatch.";
inline constexpr std::string_view kReconcileWriteFailed =
    "Could not durably reconcile Desktop Conversation catalog metadata.";
inline constexpr uint64_t kCatalogMessageCountMax = 1000000;

// Sets the `title` of the Journey's Desktop Conversation `conversation_id` to
// the normal form of `title` (1 to 160 characters, else kDesktopTitleInvalid,
// judged before the catalog is read) once no other conversation of the
// Journey uses it; the conversation itself is left out of that check, which
// asks the host while the stripe is held. Every other member stays. Answers
// the changed entry.
Result<ordered_json> rename_desktop_conversation(JourneyProjectionPersistenceState& stripes,
                                                 solvan_host_bridge::HostAccess host, std::string_view journey_id,
                                                 std::string_view conversation_id, std::string_view title);

// Stores `updated_at` (an RFC 3339 date-time, kept as sent) and
// `message_count` (at most kCatalogMessageCountMax) in the entry of thread
// `thread_id`, whose active generation must be `generation`. Smaller or
// earlier values replace larger or later ones. Answers the changed entry.
Result<ordered_json> reconcile_desktop_conversation_catalog_entry(JourneyProjectionPersistenceState& stripes,
                                                                  BoundHome& home, std::string_view journey_id,
                                                                  std::string_view thread_id, uint64_t generation,
                                                                  std::string_view updated_at, uint64_t message_count);

}  // namespace quillmar
