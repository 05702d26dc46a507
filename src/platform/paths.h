// The application's folders on Linux. app_data_dir is the one resolver of the
// application-data folder; everything that stores data asks it.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "support/result.h"

namespace quillmar {

// Gives a folder, or why it cannot be found; asked anew at every call.
using FolderResolver = std::function<Result<std::filesystem::path>()>;

// $HOME when it is set and absolute, else the home folder of the user in the
// password database.
Result<std::filesystem::path> home_dir();

// <data home>/<bundle_identifier>, where the data home is $XDG_DATA_HOME when
// it is set, non-empty and absolute, else <home>/.local/share. The identifier
// must be one folder name. Creates nothing.
Result<std::filesystem::path> app_data_dir(std::string_view bundle_identifier);

// <prefix>/share/quillmar, where <prefix>/bin holds the running executable
// (found through /proc/self/exe, never an environment variable). The same
// layout holds in the build tree and when installed. Creates nothing.
Result<std::filesystem::path> resources_dir();

}  // namespace quillmar
