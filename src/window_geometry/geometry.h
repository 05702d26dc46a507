// The main window's outer frame as recorded while it is moved or resized.
#pragma once

#include <cstdint>

namespace quillmar {

// Outer position (top-left corner) and outer size, in physical pixels.
struct WindowGeometry {
  int64_t x = 0;
  int64_t y = 0;
  uint64_t width = 0;
  uint64_t height = 0;
  friend bool operator==(const WindowGeometry&, const WindowGeometry&) = default;
};

}  // namespace quillmar
