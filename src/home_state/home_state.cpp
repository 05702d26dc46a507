/*
 * Looks up the bound home and its state folder lazily, once for each BoundHome. state_dir() asks
 * app_data() and then home(), and each of the three stores its Result, failures included, so a
 * repeated call gets the same answer without a new lookup. Folders are made only after both
 * lookups succeeded.
 */
#include "home_state/home_state.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "solvan_home/home_binding.h"
#include "solvan_home/path_text.h"

namespace quillmar {

namespace {

// Makes sure `path` is a real folder, creating that one folder (not its
// parents) when it is missing.
Status ensure_folder(const std::filesystem::path& path) {
  const Error not_ours = fail(path_text(path) + " is not a folder Quillmar made.");
  struct stat st;
  // lstat examines the entry itself, so a symbolic link to a folder is not S_ISDIR here and is
  // refused.
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return not_ours;
  }
  if (errno != ENOENT) return fail("Could not inspect " + path_text(path) + ": " + system_text(errno));
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  // Copied at once, because the lstat below may overwrite errno while the last message must report
  // mkdir's error.
  int error = errno;
  // Another caller may have created it since it was examined.
  if (error == EEXIST && ::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return not_ours;
  }
  return fail("Could not create " + path_text(path) + ": " + system_text(error));
}

Result<std::filesystem::path> ensure_state_dir(const std::filesystem::path& app_data, const MarkedHome& home) {
  const std::filesystem::path homes = app_data / kHomesFolder;
  const std::filesystem::path folder = homes / home.home_id;
  // The outer folder comes first: ensure_folder makes one level only, so mkdir for the home's
  // folder would fail with ENOENT without it.
  if (Status made = ensure_folder(homes); !made) return made.failure();
  if (Status made = ensure_folder(folder); !made) return made.failure();
  return folder;
}

}  // namespace

HomeAccess marked_home_access(FolderResolver app_data) {
  HomeAccess access;
  access.app_data = std::move(app_data);
  access.load_binding = [](const std::filesystem::path& folder) { return load_home_binding(folder); };
  access.open = [](const std::filesystem::path& root) { return MarkedHome::open(root); };
  return access;
}

const Result<std::filesystem::path>& BoundHome::app_data() {
  if (!app_data_) app_data_.emplace(access_.app_data());
  return *app_data_;
}

const Result<MarkedHome>& BoundHome::home() {
  if (home_) return *home_;
  const Result<std::filesystem::path>& folder = app_data();
  if (!folder) {
    home_.emplace(folder.failure());
    return *home_;
  }
  Result<std::optional<MarkedHome>> bound = access_.load_binding(*folder);
  if (!bound) {
    home_.emplace(bound.failure());
  } else if (!*bound) {
    home_.emplace(fail(std::string(kHomeUnbound)));
  } else {
    // Moved into the member because `bound` ends with this call, while the returned reference must
    // outlive it.
    home_.emplace(std::move(**bound));
  }
  return *home_;
}

const Result<std::filesystem::path>& BoundHome::state_dir() {
  if (state_dir_) return *state_dir_;
  const Result<std::filesystem::path>& folder = app_data();
  if (!folder) {
    // app_data() is checked before home() so that a resolver failure gets this prefix; home()
    // would pass it on unprefixed.
    state_dir_.emplace(reworded(folder.failure(), "Could not resolve app data directory: " + folder.error()));
  } else if (const Result<MarkedHome>& bound = home(); !bound) {
    state_dir_.emplace(bound.failure());
  } else {
    state_dir_.emplace(ensure_state_dir(*folder, *bound));
  }
  return *state_dir_;
}

Result<std::filesystem::path> home_state_dir(const HomeAccess& access) {
  BoundHome home(access);
  // The result is copied out, since the reference points into the local `home`.
  return home.state_dir();
}

}  // namespace quillmar
