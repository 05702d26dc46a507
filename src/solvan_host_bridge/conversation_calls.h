// The Solvan conversations of a Journey as the host keeps them: listed,
// inspected, renamed and rebound through the bound home. Every conversation
// id sent or received is checked by is_solvan_identifier; answers that do
// not match what was asked are refused whole. Nothing here writes a file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "solvan_host_bridge/solvan_host_bridge.h"
#include "support/json.h"
#include "support/result.h"

namespace quillmar::solvan_host_bridge {

inline constexpr std::string_view kCatalogRejected = "Solvan conversation catalog operation was rejected.";
inline constexpr std::string_view kConversationDeleteUnavailable =
    "Deleting Conversations is not available in Quillmar yet.";
inline constexpr std::string_view kCatalogResultSchema = "1.0.0";
inline constexpr std::string_view kUntitledConversation = "Untitled conversation";
inline constexpr uint64_t kCatalogMaxLimit = 100;

// 8 to 256 bytes: an ASCII letter or digit, then ASCII letters, digits,
// "-", ".", ":" or "_".
bool is_solvan_identifier(std::string_view id);

// One subcommand on the conversations of `journey_id` (already validated by
// the caller); `args` holds option names each followed by its value
// ("--limit", "--conversation-id", "--title"), the first occurrence with a
// following element counting:
//   "catalog" --limit 1..100 (optional "+"): {…, entries}; a failed host
//       call gives its own sentence;
//   "inspect" --conversation-id: {…, conversationId};
//   "rename" --conversation-id --title: {…, conversationId, title};
//   "rebind-journey" --conversation-id: {…, conversationId, rebound,
//       previousJourneyId};
//   "delete": kConversationDeleteUnavailable, nothing sent.
// Every result starts with schemaVersion, operation, status "ok" and
// journeyId. Bad options, a refused or failed host call of the last three,
// an answer that does not match, and any other subcommand give
// kCatalogRejected; options are checked before anything is sent.
Result<ordered_json> conversation_catalog(HostAccess host, std::string_view subcommand, std::string_view journey_id,
                                          const std::vector<std::string>& args);

// The operation result of "rename" and "rebind-journey" for the host's
// answer `result` to a call naming `journey_id` and `conversation_id`, or
// kCatalogRejected when the answer names others or lacks its members.
Result<ordered_json> rename_response(std::string_view journey_id, std::string_view conversation_id,
                                     const ordered_json& result);
Result<ordered_json> rebind_response(std::string_view journey_id, std::string_view conversation_id,
                                     const ordered_json& result);

}  // namespace quillmar::solvan_host_bridge
