// The application's folders on Linux, and the canonical form of a path.
// app_data_dir is the one resolver of the application-data folder; everything
// that stores data asks it.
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

// The running executable, read from /proc/self/exe (never an environment
// variable).
Result<std::filesystem::path> executable_path();

// <prefix>/share/quillmar, where <prefix>/bin holds executable_path(). The
// same layout holds in the build tree and when installed. Creates nothing.
Result<std::filesystem::path> resources_dir();

// What std::filesystem::canonical gives for an existing `path` (absolute,
// every symbolic link, "." and ".." resolved), in a few system calls instead
// of one readlink per component: the path is opened (O_PATH, following
// links) and the kernel's name of the open file is read from /proc/self/fd,
// then checked to name that same file. When that name cannot be had or does
// not check out (no /proc, a file removed meanwhile, another mount
// namespace's view), std::filesystem::canonical decides. A failure is an
// ErrorKind::Io error with its errno; its text is the system's text alone.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

}  // namespace quillmar
