// The main window reopens where the user left it. Resize and move events
// record the outer frame; it is written to "window-geometry.json" in the
// application-data folder at most once per 400 ms from window events, and
// once per exit request. At start the saved geometry is applied only when it
// is plausible and visible on a monitor.
//
// Main thread only. Diagnostics go to standard error, one line each.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "platform/desktop.h"
#include "support/result.h"
#include "window_geometry/geometry.h"

namespace quillmar {

class App;

inline constexpr const char* kWindowGeometryFile = "window-geometry.json";
inline constexpr const char* kWindowGeometryStagingFile = "window-geometry.json.tmp";
inline constexpr uint64_t kWindowGeometryMaxBytes = 4096;

// The geometry as read back from the file: every member a signed 64-bit
// integer, not yet checked for plausibility.
struct SavedWindowGeometry {
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 0;
  int64_t height = 0;
  friend bool operator==(const SavedWindowGeometry&, const SavedWindowGeometry&) = default;
};

struct NoSavedWindowGeometry {
  friend bool operator==(const NoSavedWindowGeometry&, const NoSavedWindowGeometry&) = default;
};

// Why a file that exists is not used: "unreadable", "malformed" or
// "unsupported_schema".
struct UnusableWindowGeometry {
  std::string reason;
  friend bool operator==(const UnusableWindowGeometry&, const UnusableWindowGeometry&) = default;
};

using WindowGeometryLoad = std::variant<NoSavedWindowGeometry, UnusableWindowGeometry, SavedWindowGeometry>;

// On a resize or move of the main window: records its outer frame unless it
// is minimized or fullscreen, and flushes when no flush happened in the last
// 400 ms by the state's clock.
void record_window_geometry(App& app, Window& window);

// Writes the pending geometry, if any, into the application-data folder. A
// failed write is reported on standard error and the geometry is dropped.
void flush_window_geometry(App& app);

// Before the main window is first shown: applies the geometry saved in
// `app_data`, or leaves the default one and reports the reason when a file
// existed.
void apply_startup_window_geometry(Window& window, const std::filesystem::path& app_data);

// Reads "window-geometry.json" in `folder`. A missing file (or a dangling
// symbolic link) is no saved file.
WindowGeometryLoad load_window_geometry_at(const std::filesystem::path& folder);

// Replaces "window-geometry.json" in `folder` (created if missing) through
// the staging file, never through a symbolic link. The error is one sentence.
Status save_window_geometry_at(const std::filesystem::path& folder, const WindowGeometry& geometry);

}  // namespace quillmar
