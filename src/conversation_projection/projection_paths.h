// Where the conversation projection of each thread generation lives under
// the per-home state folder H:
//   H/dedicated-journey-conversations/<journeyId>/generation-<N>.json
//     for the Journey's own thread,
//   H/dedicated-journey-conversations/<journeyId>/threads/<threadId>/generation-<N>.json
//     for a Desktop Conversation thread.
// None of these touches the projection file or creates folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "home_state/home_state.h"
#include "support/result.h"

namespace quillmar {

inline constexpr const char* kProjectionsFolder = "dedicated-journey-conversations";
inline constexpr std::string_view kGenerationNotPositive = "Dedicated conversation generation must be positive.";

// The largest conversation projection that is read.
inline constexpr uint64_t kProjectionMaxBytes = 134217728;

// The Journey-level generation file of the Journey's own thread. Generation 0
// fails first, then an invalid Journey id.
Result<std::filesystem::path> dedicated_journey_conversation_path_at(const std::filesystem::path& root,
                                                                     std::string_view journey_id, uint64_t generation);

// The thread id is validated (sanitize_session_id), then the Journey id. When
// the Journey thread document under `root` reads and its thread object's
// `threadId` is `thread_id`, the thread is the Journey's own; otherwise (the
// document missing, unreadable or about another thread) it is placed in the
// Desktop Conversation layout. Generation 0 fails in both layouts.
Result<std::filesystem::path> conversation_projection_path_at(const std::filesystem::path& root,
                                                              std::string_view journey_id, std::string_view thread_id,
                                                              uint64_t generation);

// conversation_projection_path_at under the bound home's state folder; a
// failure T of that folder gives "Could not resolve app data directory: " T.
Result<std::filesystem::path> conversation_projection_path(BoundHome& home, std::string_view journey_id,
                                                           std::string_view thread_id, uint64_t generation);

// The Journey-level file of the older one-file-per-Journey layout:
// H/dedicated-journey-conversations/<journeyId>.json. The Journey id is
// validated before the state folder is looked at.
Result<std::filesystem::path> legacy_dedicated_journey_conversation_path(BoundHome& home, std::string_view journey_id);

}  // namespace quillmar
