// The shared Solvan host: created by the first host call of any command and
// kept for the application's life. The mutex is held for the whole of one
// host call and no other lock is taken while it is held.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "platform/paths.h"
#include "solvan_host/solvan_host.h"
#include "support/poison_mutex.h"
#include "support/result.h"

namespace quillmar {

struct SolvanHostState {
  PoisonMutex mutex;
  std::optional<SolvanHost> host;  // guarded by mutex

  // The resources folder holding the host runtime folder. Replaced only
  // before the first host call (tests use a copied runtime folder).
  std::function<Result<std::filesystem::path>()> resources = [] { return resources_dir(); };
};

}  // namespace quillmar
