// The Journey host calls: a page's Journey mutation envelope turned into one
// host method, sent for the bound home with the host's Journey refusals
// turned into sentences; the search of a Journey tree; and the Solvan
// conversation of a Journey's Pi session. Every call goes through request or
// request_for, so it names the bound home's database and holds the shared
// host's mutex for its one exchange only. Nothing here writes a file.
#pragma once

#include <string>
#include <string_view>

#include "solvan_host/solvan_host_error.h"
#include "solvan_host_bridge/solvan_host_bridge.h"
#include "support/json.h"
#include "support/result.h"

namespace quillmar::solvan_host_bridge {

inline constexpr std::string_view kJourneyMutationSchema = "solvan.journey-mutation@1.0";
inline constexpr std::string_view kJourneyMutationMalformed = "Journey mutation request is malformed.";
inline constexpr std::string_view kJourneyRefusalName = "JourneyCallRejectedError";
inline constexpr std::string_view kConversationInterface = "quillmar";
inline constexpr std::string_view kNoConversationAuthority = "Solvan did not return native conversation authority.";

struct JourneyCall {
  std::string method;
  ordered_json params;  // an object
};

// The host method and params of a Journey mutation envelope: an object of
// at most `schemaVersion` (exactly kJourneyMutationSchema), `requestId` (not
// read), `operation` and `payload` (an object holding only the operation's
// members, its required ones present); the params are the payload, with
// `parentId` null added to a "move_journey" without one and `projectPath`
// null to a "clear_project_path". Payload values are left to the host.
// Anything else gives kJourneyMutationMalformed.
Result<JourneyCall> journey_call(const ordered_json& envelope);

// Sends `method` for the bound home with params {request: params}; the
// host's result unchanged, the bound home's sentence, or a refusal's
// sentence (describe_journey_refusal).
Result<ordered_json> request_journey(HostAccess host, std::string_view method, const ordered_json& params);

// The sentence of a failed Journey call: a Rejected error named
// kJourneyRefusalName is told by its reason, everything else gets describe().
std::string describe_journey_refusal(const SolvanHostError& error);

// True when a node of `nodes` (an array), or of a node's `children` array at
// any depth, has a string `id` equal to `journey_id`. Not an array: false.
bool tree_contains(const ordered_json& nodes, std::string_view journey_id);

// The Solvan conversation of the Pi session `session_id` of the Journey,
// created by the host on first use: "ensureConversation" for the bound
// home, whose answer must name the same Journey and a non-empty
// conversationId. Blocks for up to the host's 15 s deadline: run it on a
// blocking task.
Result<std::string> ensure_conversation(HostAccess host, std::string_view session_id, std::string_view journey_id,
                                        std::string_view title);

}  // namespace quillmar::solvan_host_bridge
