/*
 * Remembers the main window's outer frame between runs, writing it sparingly while the window
 * moves and putting it back at startup. An event stores its frame in `pending`, then either
 * flushes at once or leaves the work to one scheduled flush. The flush takes the frame out of the
 * state, stamps the time and saves it through a staging file that replaces the target. Startup
 * runs the other way: the file is parsed strictly, the result is checked against the limits and
 * the monitors, and only then are size and position set.
 */
#include "window_geometry/window_geometry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>

#include "platform/paths.h"
#include "support/files.h"
#include "support/json.h"
#include "support/utf8.h"

namespace quillmar {

namespace {

constexpr std::chrono::nanoseconds kFlushInterval = std::chrono::milliseconds(400);

// The limits are inclusive: x = -32767 and a width of 860 pass, a width of 859 does not.
constexpr int64_t kMaxCoordinate = 32767;
constexpr int64_t kMinWidth = 860;
constexpr int64_t kMinHeight = 620;
constexpr int64_t kMaxSize = 32768;
// The overlap has to be reached on one monitor; parts lying on several monitors are not added up.
constexpr int64_t kMinHorizontalOverlap = 120;
constexpr int64_t kMinVerticalOverlap = 48;

void print_line(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Follows symbolic links and takes any stat failure as absence, so a dangling link is not found
// either.
bool can_be_found(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// load_window_geometry_at accepts exactly these keys and this version text, so a change here needs
// the same change there.
std::string document(const WindowGeometry& g) {
  // nlohmann::json objects keep their keys sorted, which is the file's order.
  nlohmann::json doc = {
      {"schemaVersion", "1.0.0"},
      {"window", {{"x", g.x}, {"y", g.y}, {"width", g.width}, {"height", g.height}}},
  };
  return write_compact(doc);
}

// The reason the saved geometry is not applied, or null when it is.
const char* rejection(const SavedWindowGeometry& g, const std::vector<ScreenRect>& monitors) {
  auto within = [](int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; };
  if (!within(g.x, -kMaxCoordinate, kMaxCoordinate) || !within(g.y, -kMaxCoordinate, kMaxCoordinate) ||
      !within(g.width, kMinWidth, kMaxSize) || !within(g.height, kMinHeight, kMaxSize)) {
    return "implausible_size";
  }
  if (monitors.empty()) return "no_monitors_reported";
  // Monitor rectangles are arbitrary 64-bit values; 128 bits hold every sum.
  __extension__ typedef __int128 Wide;
  const Wide x = g.x, y = g.y, right = x + g.width, bottom = y + g.height;
  for (const ScreenRect& m : monitors) {
    const Wide mx = m.x, my = m.y, m_right = mx + Wide(m.width), m_bottom = my + Wide(m.height);
    // The top edge may not lie above the monitor's: with my = 0, y = -1 rules this monitor out
    // however much of the window it shows.
    if (y < my) continue;
    // The width of the shared strip, negative when the two are apart. On a monitor from 0 to 1920,
    // a window 1000 wide at x = 1800 shares 1920 - 1800 = 120 and passes; at x = 1801 it shares
    // 119 and does not.
    if (std::min(m_right, right) - std::max(x, mx) < kMinHorizontalOverlap) continue;
    // No maximum of the two tops is needed, since y is at least my here.
    if (std::min(m_bottom, bottom) - y < kMinVerticalOverlap) continue;
    return nullptr;
  }
  return "no_visible_monitor_overlap";
}

}  // namespace

void record_window_geometry(WindowGeometryState& state, Window& window, const FolderResolver& app_data) {
  if (window.is_minimized().value_or(false) || window.is_fullscreen().value_or(false)) return;
  std::optional<ScreenRect> frame = window.outer_frame();
  if (!frame) return;

  {
    PoisonMutex::Guard guard = state.pending_mutex.lock();
    if (guard.poisoned()) return;
    // Replaces a frame still waiting, so a burst leaves just its newest one to write.
    state.pending = WindowGeometry{frame->x, frame->y, frame->width, frame->height};
  }
  bool due;
  std::chrono::steady_clock::duration wait{};
  {
    PoisonMutex::Guard guard = state.last_write_mutex.lock();
    if (guard.poisoned()) return;
    // The first event is due at once. After a flush at 1000 ms, an event at 1150 ms is not due and
    // waits about 250 ms; one at 1400 ms is due.
    due = !state.last_write || state.now() - *state.last_write >= kFlushInterval;
    if (!due) {
      // A flush already scheduled will pick up the frame stored above, so a second timer is not
      // needed.
      if (state.trailing || !state.later) return;
      state.trailing = true;
      wait = kFlushInterval - (state.now() - *state.last_write);
    }
  }
  // Runs after the guard's block has ended, because the flush locks last_write_mutex itself.
  if (due) {
    flush_window_geometry(state, app_data);
    return;
  }
  // Rounding up keeps the timer from being asked to fire before the interval is over. The task
  // holds references, so the state and the resolver must outlive it.
  state.later(std::chrono::ceil<std::chrono::milliseconds>(wait), [&state, &app_data] {
    {
      PoisonMutex::Guard guard = state.last_write_mutex.lock();
      if (guard.poisoned()) return;
      // Without this reset no later burst could schedule its trailing flush.
      state.trailing = false;
    }
    flush_window_geometry(state, app_data);
  });
}

void flush_window_geometry(WindowGeometryState& state, const FolderResolver& app_data) {
  std::optional<WindowGeometry> taken;
  {
    PoisonMutex::Guard guard = state.pending_mutex.lock();
    if (guard.poisoned()) return;
    // Leaves `pending` empty, so the frame is written at most once and is not retried after a
    // failure.
    taken.swap(state.pending);
  }
  // A trailing flush can find nothing when a due event has flushed first; last_write then stays as
  // it was.
  if (!taken) return;
  {
    // Set before writing: a failed write still counts as a flush.
    PoisonMutex::Guard guard = state.last_write_mutex.lock();
    if (!guard.poisoned()) state.last_write = state.now();
  }
  Result<std::filesystem::path> folder = app_data();
  if (!folder) return;
  Status saved = save_window_geometry_at(*folder, *taken);
  if (!saved) print_line("Quillmar could not record window geometry: " + saved.error());
}

void apply_startup_window_geometry(Window& window, const std::filesystem::path& app_data) {
  std::vector<ScreenRect> monitors = window.monitors();
  WindowGeometryLoad loaded = load_window_geometry_at(app_data);
  if (std::holds_alternative<NoSavedWindowGeometry>(loaded)) return;
  if (auto* unusable = std::get_if<UnusableWindowGeometry>(&loaded)) {
    print_line("Quillmar opened at the default window geometry: " + unusable->reason);
    return;
  }
  const SavedWindowGeometry& g = std::get<SavedWindowGeometry>(loaded);
  // Size and position are applied together or not at all. Passing also means both sizes are
  // positive, so the unsigned casts below keep their values.
  if (const char* reason = rejection(g, monitors)) {
    print_line(std::string("Quillmar opened at the default window geometry: ") + reason);
    return;
  }
  // Outer and content size are the same for the main window.
  (void)window.set_size(static_cast<uint64_t>(g.width), static_cast<uint64_t>(g.height));
  (void)window.set_position(g.x, g.y);
}

WindowGeometryLoad load_window_geometry_at(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / kWindowGeometryFile;
  if (!can_be_found(path)) return NoSavedWindowGeometry{};
  auto unusable = [](const char* reason) -> WindowGeometryLoad { return UnusableWindowGeometry{reason}; };

  // Refuses a symbolic link, anything not a regular file and anything larger
  // than the bound before reading it.
  Result<std::string> text = read_bounded_file(path, kWindowGeometryMaxBytes);
  if (!text || !is_valid_utf8(*text)) return unusable("unreadable");

  Result<ordered_json> parsed = parse_strict_json(*text);
  if (!parsed || !parsed->is_object()) return unusable("malformed");
  const ordered_json& doc = *parsed;
  // Two members with both names present leaves no room for a third. This comes before the version
  // check, so an extra key reads as malformed whatever the version.
  if (doc.size() != 2 || !doc.contains("schemaVersion") || !doc.contains("window")) return unusable("malformed");
  const ordered_json& version = doc["schemaVersion"];
  if (!version.is_string() || version.get_ref<const std::string&>() != "1.0.0") {
    return unusable("unsupported_schema");
  }
  Result<ObjectReader> window = ObjectReader::exact(doc["window"], {"x", "y", "width", "height"});
  if (!window) return unusable("malformed");
  Result<int64_t> x = window->int64("x");
  Result<int64_t> y = window->int64("y");
  Result<int64_t> width = window->int64("width");
  Result<int64_t> height = window->int64("height");
  // Ranges are not checked here: a width of -5 loads, and rejection() refuses it later.
  if (!x || !y || !width || !height) return unusable("malformed");
  return SavedWindowGeometry{*x, *y, *width, *height};
}

Status save_window_geometry_at(const std::filesystem::path& folder, const WindowGeometry& geometry) {
  if (!can_be_found(folder)) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail("Could not create window geometry directory: " + ec.message());
  }
  struct stat st;
  // lstat does not follow links, so a folder path that is itself a symbolic link fails the
  // directory check below.
  if (::lstat(folder.c_str(), &st) != 0)
    return fail("Could not inspect window geometry directory: " + system_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail("Window geometry directory is unsafe.");

  const std::filesystem::path target = folder / kWindowGeometryFile;
  if (can_be_found(target)) {
    if (::lstat(target.c_str(), &st) != 0)
      return fail("Could not inspect window geometry target: " + system_text(errno));
    if (!S_ISREG(st.st_mode)) return fail("Window geometry target is not a safe regular file.");
  }

  const std::filesystem::path staging = folder / kWindowGeometryStagingFile;
  if (can_be_found(staging)) {
    if (::lstat(staging.c_str(), &st) != 0)
      return fail("Could not inspect staged window geometry: " + system_text(errno));
    if (!S_ISREG(st.st_mode)) return fail("Staged window geometry path is unsafe.");
    // A leftover has to go first, because the replacement below refuses an existing staging file.
    if (::unlink(staging.c_str()) != 0) return fail("Could not clear staged window geometry: " + system_text(errno));
  }

  // Exclusive and no-follow: whatever appeared at the staging path since the
  // check above is never opened. The file is flushed, the folder is not; a
  // staging file left by a failed write is cleared by the next save.
  ReplaceOptions options;
  options.temporary = staging;
  options.mode = 0666;
  options.existing_temporary = ExistingEntry::Refuse;
  options.check_close = false;
  options.sync_folder = false;
  options.keep_temporary_on_failure = true;
  Status replaced = replace_file(target, document(geometry), options);
  if (!replaced) {
    const Error& failure = replaced.failure();
    const char* sentence = "Could not stage window geometry: ";
    // The step that failed picks the sentence; steps not named here keep the staging one.
    if (failure.step == FileStep::Write || failure.step == FileStep::Flush) {
      sentence = "Could not write staged window geometry: ";
    } else if (failure.step == FileStep::Rename) {
      sentence = "Could not publish window geometry: ";
    }
    return fail(sentence + system_text(failure));
  }
  return {};
}

}  // namespace quillmar
