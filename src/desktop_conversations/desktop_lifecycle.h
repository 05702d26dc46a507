// Creating a Desktop Conversation and restarting one in a new generation,
// each in two recorded phases under the Journey's lifecycle lease (never
// SERIAL): every id and name is reserved in a pending record before the Pi
// session and the Solvan conversation are made (one task on the blocking
// pool), their identities are recorded next, and only then is the catalog
// changed under the Journey's stripe and the record removed. Each command
// first finishes its own kind of pending record (catalog_recovery.h) and,
// when it finished one, answers with that entry instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_conversations/catalog_recovery.h"
#include "journey_thread/lifecycle_lease.h"
#include "support/json.h"
#include "support/result.h"

namespace quillmar {

inline constexpr std::string_view kJourneyNameInvalid = "Desktop Conversation Journey name is invalid.";
inline constexpr std::string_view kHandoffInvalid = "Desktop Conversation handoff provenance is invalid.";
inline constexpr std::string_view kCatalogBecameFull = "Desktop Conversation catalog became full during provisioning.";
inline constexpr std::string_view kRecoveredResetElsewhere =
    "Recovered Desktop Conversation reset belongs to another conversation.";
inline constexpr std::string_view kOtherRuntimeChannel = "Desktop Conversation belongs to another runtime channel.";

// What the catalog's size check counts for a Pi session file and a Solvan
// conversation id that do not exist yet.
inline constexpr size_t kReservedSessionFileBytes = 4096;
inline constexpr size_t kReservedSolvanIdBytes = 256;

struct DesktopConversationRequest {
  std::string journey_id;
  std::string journey_name;
  std::string title;
  std::optional<std::string> source_conversation_id;
  std::optional<uint64_t> source_message_limit;
};

// The ids and names of one new Desktop Conversation, from the Journey id,
// the normalised Journey name and title, and the creation stamp in
// nanoseconds since the Unix epoch.
struct CreationNames {
  std::string conversation_id;       // "desktop-conversation-" J "-" H
  std::string requested_session_id;  // "desktop-" J "-" H
  std::string thread_id;             // "desktop-thread-" J "-" H
  std::string pi_session_name;       // 36 + " · " + 36 + " · Quillmar"
  std::string created_at;            // RFC 3339, milliseconds, "Z"
};
CreationNames desktop_creation_names(std::string_view journey_id, std::string_view journey_name, std::string_view title,
                                     uint64_t stamp_nanos);

// The ids and names of generation `next` of a conversation titled `title`.
struct GenerationNames {
  std::string requested_session_id;  // "desktop-" J52 "-g" N "-" H
  std::string pi_session_name;       // 48 characters + " · Quillmar · Generation N"
  std::string solvan_name;           // 72 characters + " · Generation N"
  std::string activated_at;          // RFC 3339, milliseconds, "Z"
};
GenerationNames desktop_generation_names(std::string_view journey_id, std::string_view title, uint64_t next,
                                         uint64_t stamp_nanos);

// The entry now at index 0 of the Journey's catalog, or the one an earlier
// interrupted creation published.
Result<ordered_json> create_desktop_conversation(const DesktopLifecycleContext& context,
                                                 JourneyProvisioningState& provisioning,
                                                 const DesktopConversationRequest& request);

// The entry switched to its next generation, or the one an earlier
// interrupted restart of the same conversation switched.
Result<ordered_json> restart_desktop_conversation(const DesktopLifecycleContext& context,
                                                  JourneyProvisioningState& provisioning, std::string_view journey_id,
                                                  std::string_view conversation_id);

}  // namespace quillmar
