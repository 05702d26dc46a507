// Where the local copy of the Journey tree lives.
#pragma once

#include <filesystem>

#include "home_state/home_state.h"
#include "support/result.h"

namespace quillmar {

inline constexpr const char* kJourneyRegistryFile = "journey-registry.json";

// "journey-registry.json" of the per-home state folder. A failure T of
// home_state_dir gives "Could not resolve app data directory: " T.
Result<std::filesystem::path> journey_registry_path(BoundHome& home);

}  // namespace quillmar
