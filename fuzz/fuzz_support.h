// What the fuzz targets share: the check that aborts, and a scratch file for
// the readers that take a path.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace quillmar::fuzz {

inline void require(bool condition) {
  if (!condition) std::abort();
}

inline std::filesystem::path scratch_folder() {
  return std::filesystem::temp_directory_path() / ("quillmar-fuzz-" + std::to_string(::getpid()));
}

// One file of this process's own, rewritten with each input; its folder goes
// when the process exits.
inline const std::filesystem::path& scratch_file(std::string_view text) {
  static const std::filesystem::path path = [] {
    std::filesystem::path folder = scratch_folder();
    std::filesystem::create_directories(folder);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch_folder(), ignored);
    });
    return folder / "input";
  }();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  require(static_cast<bool>(out));
  return path;
}

}  // namespace quillmar::fuzz
