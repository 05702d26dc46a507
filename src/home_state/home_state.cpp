#include "home_state/home_state.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "main/app_config.h"
#include "solvan_home/home_binding.h"
#include "solvan_home/path_text.h"

namespace quillmar {

namespace {

// Makes sure `path` is a real folder, creating that one folder (not its
// parents) when it is missing.
Status ensure_folder(const std::filesystem::path& path) {
  const Error not_ours = fail(path_text(path) + " is not a folder Quillmar made.");
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return not_ours;
  }
  if (errno != ENOENT) return fail("Could not inspect " + path_text(path) + ": " + system_text(errno));
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  int error = errno;
  // Another caller may have created it since it was examined.
  if (error == EEXIST && ::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return not_ours;
  }
  return fail("Could not create " + path_text(path) + ": " + system_text(error));
}

}  // namespace

Result<std::filesystem::path> home_state_dir(App&) {
  Result<std::filesystem::path> app_data = app_data_root();
  if (!app_data) return fail("Could not resolve app data directory: " + app_data.error());
  Result<std::optional<MarkedHome>> bound = load_home_binding(*app_data);
  if (!bound) return Error{bound.error()};
  if (!*bound) return fail(std::string(kHomeUnbound));

  const std::filesystem::path homes = *app_data / kHomesFolder;
  const std::filesystem::path folder = homes / (*bound)->home_id;
  if (Status made = ensure_folder(homes); !made) return Error{made.error()};
  if (Status made = ensure_folder(folder); !made) return Error{made.error()};
  return folder;
}

}  // namespace quillmar
