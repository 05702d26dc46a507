// The bound Solvan home and its per-home state folder "homes/<homeId>" in the
// application-data folder. Every per-home store joins its own names to that
// folder, so binding another home switches them all at once.
//
// HomeAccess is the one way in: the application holds one, every command
// body makes a BoundHome of it for its call, and tests replace its parts.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "platform/paths.h"
#include "solvan_home/marked_home.h"
#include "support/result.h"

namespace quillmar {

inline constexpr const char* kHomesFolder = "homes";

// Where the bound home is looked up. Replaced only before the first call.
struct HomeAccess {
  // The shell's path resolver: the application-data folder of this build.
  FolderResolver app_data;
  // load_home_binding: the bound home, nothing when no home is bound, or the
  // binding file's user sentence.
  std::function<Result<std::optional<MarkedHome>>(const std::filesystem::path& app_data)> load_binding;
  // MarkedHome::open: the home at `root` with its marker read afresh.
  std::function<Result<MarkedHome>(const std::filesystem::path& root)> open;
};

// load_home_binding and MarkedHome::open, with `app_data` as the resolver.
HomeAccess marked_home_access(FolderResolver app_data);

// The bound home as one call sees it: the application-data folder, the
// binding and the state folder are each looked up at their first use and
// kept for the rest of the call, so a call reads the binding at most once.
// Copies keep what was looked up. One thread at a time.
class BoundHome {
 public:
  explicit BoundHome(HomeAccess access) : access_(std::move(access)) {}

  const HomeAccess& access() const { return access_; }

  // The resolver's answer.
  const Result<std::filesystem::path>& app_data();

  // The bound home: the resolver's failure unchanged, load_home_binding's
  // sentence unchanged, or kHomeUnbound when no home is bound.
  const Result<MarkedHome>& home();

  // The bound home's state folder, a real folder when this returns. "homes"
  // and then the home's folder are each created with mode 0700 when missing;
  // an existing folder is used as it is, and a symbolic link or anything else
  // that is not a folder at either level is refused, never followed. Fails
  // with one sentence: "Could not resolve app data directory: " and the
  // resolver's text, the binding's sentence or kHomeUnbound unchanged, or a
  // sentence naming the path. Concurrent first calls of several calls all
  // succeed.
  const Result<std::filesystem::path>& state_dir();

 private:
  HomeAccess access_;
  std::optional<Result<std::filesystem::path>> app_data_;
  std::optional<Result<MarkedHome>> home_;
  std::optional<Result<std::filesystem::path>> state_dir_;
};

// One lookup of the state folder, for callers with nothing else to read.
Result<std::filesystem::path> home_state_dir(const HomeAccess& access);

}  // namespace quillmar
