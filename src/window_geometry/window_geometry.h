// The main window reopens where the user left it. Resize and move events
// record the outer frame; it is written to "window-geometry.json" in the
// application-data folder at most once per 400 ms from window events (the
// last event of a burst by a trailing timer), and once per exit request. At start the saved geometry is applied only
// when it is plausible and visible on a monitor.
//
// Main thread only. Diagnostics go to standard error, one line each.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "platform/desktop.h"
#include "platform/paths.h"
#include "support/poison_mutex.h"
#include "support/result.h"
#include "window_geometry/geometry.h"

namespace quillmar {

inline constexpr const char* kWindowGeometryFile = "window-geometry.json";
inline constexpr const char* kWindowGeometryStagingFile = "window-geometry.json.tmp";
inline constexpr uint64_t kWindowGeometryMaxBytes = 4096;

// The main window's geometry waiting to be written, and the last write.
// No thread holds both mutexes at once.
struct WindowGeometryState {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  PoisonMutex pending_mutex;
  std::optional<WindowGeometry> pending;  // guarded by pending_mutex
  PoisonMutex last_write_mutex;
  // When the last flush began; none before the first.
  std::optional<std::chrono::steady_clock::time_point> last_write;  // guarded by last_write_mutex

  // Whether a trailing flush is scheduled; guarded by last_write_mutex.
  bool trailing = false;

  // The monotonic clock of the write throttle. Replaced only before the
  // window's first event (tests use a manual clock).
  Clock now = [] { return std::chrono::steady_clock::now(); };

  // Runs a task on the main thread after a delay: the window's timer. Set
  // before the window's first event; without it a burst's last geometry
  // waits for the next event or the exit request.
  std::function<void(std::chrono::milliseconds, std::function<void()>)> later;
};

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
// 400 ms by the state's clock; else schedules one flush (through `later`)
// for when the 400 ms are over, so the last event of a burst is written.
void record_window_geometry(WindowGeometryState& state, Window& window, const FolderResolver& app_data);

// Writes the pending geometry, if any, into the application-data folder. A
// failed write is reported on standard error and the geometry is dropped.
void flush_window_geometry(WindowGeometryState& state, const FolderResolver& app_data);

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
