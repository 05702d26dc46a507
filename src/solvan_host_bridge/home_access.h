// What host access needs of the Solvan home module: the home binding of the
// application-data folder and the reopening of a home's marker.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "solvan_host/solvan_host.h"
#include "support/result.h"

namespace quillmar {

struct HomeAccess {
  // load_home_binding: the bound home, nothing when no home is bound, or the
  // binding file's user sentence.
  std::function<Result<std::optional<HostHome>>(const std::filesystem::path& app_data)> load_binding;
  // MarkedHome::open: the home at `root` with its marker read afresh.
  OpenHome open;
};

// The home module's own: load_home_binding and MarkedHome::open.
HomeAccess marked_home_access();

}  // namespace quillmar
