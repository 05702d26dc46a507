// Where the build tree of the running tests is.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace quillmar::testing {

// The build folder named by QUILLMAR_BUILD_DIR (ctest sets it); throws
// std::runtime_error when it is not set.
inline std::filesystem::path build_dir() {
  const char* dir = std::getenv("QUILLMAR_BUILD_DIR");
  if (dir == nullptr) throw std::runtime_error("QUILLMAR_BUILD_DIR is not set");
  return dir;
}

}  // namespace quillmar::testing
