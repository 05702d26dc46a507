/*
 * Builds the registry's path without checking that the file exists, and rewords a failed lookup of
 * the state folder.
 */
#include "journey_registry/registry_path.h"

#include "home_state/home_state.h"

namespace quillmar {

Result<std::filesystem::path> journey_registry_path(BoundHome& home) {
  const Result<std::filesystem::path>& dir = home.state_dir();
  if (!dir) return reworded(dir.failure(), "Could not resolve app data directory: " + dir.error());
  return *dir / kJourneyRegistryFile;
}

}  // namespace quillmar
