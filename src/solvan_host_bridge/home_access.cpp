/*
 * Supplies the HomeAccess functions from the home module, converting each MarkedHome into the
 * HostHome that host calls take.
 */
#include "solvan_host_bridge/home_access.h"

#include "solvan_home/home_binding.h"
#include "solvan_home/marked_home.h"

namespace quillmar {

namespace {

// Takes the home by value and moves its members out, so the callers give up theirs.
HostHome host_home(MarkedHome home) {
  return HostHome{std::move(home.root), std::move(home.database), std::move(home.home_id)};
}

}  // namespace

HomeAccess marked_home_access() {
  HomeAccess access;
  access.load_binding = [](const std::filesystem::path& app_data) -> Result<std::optional<HostHome>> {
    Result<std::optional<MarkedHome>> bound = load_home_binding(app_data);
    if (!bound) return Error{bound.error()};
    // An unbound home is a success holding an empty optional, distinct from the Error returned
    // above when loading fails.
    if (!*bound) return std::optional<HostHome>();
    return std::optional<HostHome>(host_home(std::move(**bound)));
  };
  access.open = [](const std::filesystem::path& root) -> Result<HostHome> {
    Result<MarkedHome> home = MarkedHome::open(root);
    if (!home) return Error{home.error()};
    return host_home(std::move(home).value());
  };
  return access;
}

}  // namespace quillmar
