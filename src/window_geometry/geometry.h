// The main window's outer frame as recorded while it is moved or resized:
// outer position (top-left corner) and outer size, in physical pixels.
#pragma once

#include "platform/desktop.h"

namespace quillmar {

using WindowGeometry = ScreenRect;

}  // namespace quillmar
