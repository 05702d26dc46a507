// The local copy of the Journey tree kept in step with the host: read,
// refreshed from the host, and republished after each Journey change sent to
// it. Callers hold native_command_serialization::SERIAL, across the host call
// too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "home_state/home_state.h"
#include "solvan_host_bridge/solvan_host_bridge.h"
#include "support/json.h"
#include "support/result.h"

namespace quillmar {

inline constexpr const char* kDedicatedConversationsFolder = "dedicated-journey-conversations";

// The registry text as stored, unvalidated; nullopt when the file cannot be
// inspected.
Result<std::optional<std::string>> load_journey_registry(BoundHome& home);

// Reads the host's tree, publishes it and returns the text read back.
Result<std::string> refresh_journey_registry(solvan_host_bridge::HostAccess host);

// Runs one Journey mutation request (`request_json`) on the host and
// publishes the tree it answers with, which must still hold the selected
// Journey: `active_journey_id`, or for a deletion of the active Journey the
// explicit `replacement_journey_id`. A Journey with dedicated conversation
// history is never sent for deletion. Returns {"registry": document},
// compact.
Result<std::string> mutate_journey_registry(solvan_host_bridge::HostAccess host, std::string_view active_journey_id,
                                            std::string_view request_json,
                                            const std::optional<std::string>& replacement_journey_id);

}  // namespace quillmar
