// The Journey's Solvan conversations as the bound home keeps them, relayed
// between the page and the Solvan host: listed, and renamed after the title
// rules. Nothing here is stored; the Desktop Conversation catalog is only
// read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "solvan_host_bridge/solvan_host_bridge.h"
#include "support/json.h"
#include "support/result.h"

namespace quillmar {

inline constexpr std::string_view kSolvanCatalogLimitInvalid = "Solvan conversation catalog limit is invalid.";
inline constexpr std::string_view kSolvanTitleInvalid = "Solvan conversation title is invalid.";
inline constexpr std::string_view kTerminalRecallUnavailable = "Terminal recall is not available in Quillmar yet.";

// Validates `journey_id` (its validator's sentence) and runs the host
// conversation operation `operation` with `args` (conversation_catalog),
// whose answer or sentence is returned unchanged.
Result<ordered_json> run_solvan_conversation_catalog(solvan_host_bridge::HostAccess host, std::string_view operation,
                                                     std::string_view journey_id, const std::vector<std::string>& args);

// The host's list of at most `limit` conversations of the Journey, in the
// host's order. A limit outside 1..100 gives kSolvanCatalogLimitInvalid
// before anything is sent.
Result<ordered_json> load_solvan_conversation_catalog(solvan_host_bridge::HostAccess host, std::string_view journey_id,
                                                      uint64_t limit);

// Gives the Solvan conversation `conversation_id` of the Journey the normal
// form of `title`, once it is 1 to 160 characters (else kSolvanTitleInvalid)
// and no other conversation of the Journey uses it; the conversation itself
// is left out of the check. Answers the host's report of the rename. The
// Desktop Conversation catalog is read (without its stripe) and not changed.
Result<ordered_json> rename_solvan_conversation(solvan_host_bridge::HostAccess host, std::string_view journey_id,
                                                std::string_view conversation_id, std::string_view title);

}  // namespace quillmar
