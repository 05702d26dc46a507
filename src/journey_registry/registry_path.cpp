#include "journey_registry/registry_path.h"

#include "home_state/home_state.h"

namespace quillmar {

Result<std::filesystem::path> journey_registry_path(App& app) {
  auto dir = home_state_dir(app);
  if (!dir) return fail("Could not resolve app data directory: " + dir.error());
  return *dir / kJourneyRegistryFile;
}

}  // namespace quillmar
