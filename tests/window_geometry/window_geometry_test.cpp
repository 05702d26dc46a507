/*
 * Tests the two ends of remembering the main window: recording its frame while it moves and
 * applying the saved frame at startup. Recording goes from a fake window through a pending value
 * to the file, at most once per 400 ms, with a trailing timer or an explicit flush for what is
 * left over; time is a number the tests set, so nothing waits. Startup reads a file, checks it
 * against size limits and the monitors, and either sends the window requests or prints one line
 * with the reason, which the tests capture from standard error.
 */
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/fake_desktop.h"
#include "common/scoped_env.h"
#include "common/temp_folder.h"
#include "gtest/gtest.h"
#include "main/app.h"
#include "main/app_config.h"
#include "window_geometry/fake_window.h"
#include "window_geometry/window_geometry.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using testing::FakeWindow;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

// Builds the same member order that a save writes, so the result can be compared with the file
// byte by byte. Width and height are signed here so that a test can also write a size such as
// -900.
std::string document(int64_t x, int64_t y, int64_t width, int64_t height) {
  return R"({"schemaVersion":"1.0.0","window":{"height":)" + std::to_string(height) + R"(,"width":)" +
         std::to_string(width) + R"(,"x":)" + std::to_string(x) + R"(,"y":)" + std::to_string(y) + "}}";
}

// An App whose application-data folder is inside a temporary folder and
// whose throttle reads a manual clock.
class WindowGeometryRecordingTest : public ::testing::Test {
 protected:
  WindowGeometryRecordingTest() {
    // The clock stands still until a test changes `elapsed`. The lambda holds `this`, which works
    // because the App it is stored in is a member of the same fixture.
    state().now = [this] { return std::chrono::steady_clock::time_point(elapsed); };
  }

  WindowGeometryState& state() { return app.states().window_geometry; }
  // Must match the folder the App derives from XDG_DATA_HOME plus the application identifier.
  fs::path file() const { return temp / "data" / application_context().identifier / "window-geometry.json"; }
  std::optional<std::string> written() const { return read_file(file()); }

  // Plays one move or resize event. `at` is a point in time and not a step, and it becomes the new
  // `elapsed`; callers that pass `elapsed + milliseconds(100)` therefore count from the previous
  // event.
  void move_to(nanoseconds at, ScreenRect frame) {
    elapsed = at;
    window.frame = frame;
    record_window_geometry(app.states().window_geometry, window, app.homes().app_data);
  }

  // Declaration order matters: members are built from top to bottom, so XDG_DATA_HOME already
  // points into the temporary folder when the App is constructed. Destruction runs the other way,
  // so the App is gone before the variable is restored and the folder deleted.
  TempFolder temp;
  testing::ScopedDataHome data_home{temp / "data"};
  testing::FakeDesktop desktop;
  App app{desktop};
  FakeWindow window;
  nanoseconds elapsed{1'000'000'000'000};
};

// The first event is written at once. Those at 100, 200 and 300 ms fall inside the 400 ms and
// leave the file alone; the one at 450 ms is due again and writes its own frame, and the skipped
// ones never reach the file.
TEST_F(WindowGeometryRecordingTest, WritesAtMostOncePer400Milliseconds) {
  struct Step {
    int ms;
    ScreenRect frame;
    std::string file_after;
  };
  const std::string first = document(0, 0, 900, 700);
  const std::vector<Step> steps = {
      {0, {0, 0, 900, 700}, first},
      {100, {10, 0, 900, 700}, first},
      {200, {20, 0, 900, 700}, first},
      {300, {30, 0, 900, 700}, first},
      {450, {40, 5, 910, 710}, document(40, 5, 910, 710)},
  };
  const nanoseconds start = elapsed;
  for (const Step& s : steps) {
    move_to(start + milliseconds(s.ms), s.frame);
    EXPECT_EQ(written(), s.file_after) << "after the move at " << s.ms << " ms";
  }
  // A write takes the pending value with it, so nothing is left to flush.
  EXPECT_FALSE(state().pending.has_value());
}

// A kill after a burst loses nothing: its last event is written by one
// trailing timer when the 400 ms are over.
TEST_F(WindowGeometryRecordingTest, TheLastEventOfABurstIsWrittenByATrailingTimer) {
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
  // Timers are only collected here; the test fires one by calling its stored task.
  state().later = [&](std::chrono::milliseconds delay, std::function<void()> task) {
    timers.emplace_back(delay, std::move(task));
  };
  const nanoseconds start = elapsed;
  move_to(start, {0, 0, 900, 700});
  EXPECT_TRUE(timers.empty()) << "a write that is due needs no timer";
  move_to(start + milliseconds(100), {10, 0, 900, 700});
  move_to(start + milliseconds(250), {20, 0, 950, 700});
  ASSERT_EQ(timers.size(), 1u) << "one timer for the burst";
  // The timer is set by the first held-back event, at 100 ms, for the rest of the interval: 400 -
  // 100 = 300. The event at 250 ms only replaces the pending frame and relies on the same timer.
  EXPECT_EQ(timers[0].first, milliseconds(300));
  EXPECT_EQ(written(), document(0, 0, 900, 700));

  // Sets the clock directly, as move_to would record another event.
  elapsed = start + milliseconds(400);
  timers[0].second();
  EXPECT_EQ(written(), document(20, 0, 950, 700));
  EXPECT_FALSE(state().pending.has_value());

  // The next burst gets its own timer; one that finds nothing pending writes nothing.
  move_to(start + milliseconds(500), {30, 0, 950, 700});
  // The timer wrote at 400 ms, so the move at 500 ms is held back again and needs a second timer.
  ASSERT_EQ(timers.size(), 2u);
  // Empties the pending value before the second timer fires. With the file removed as well, a
  // needless write by that timer would show as a new file.
  flush_window_geometry(state(), app.homes().app_data);
  EXPECT_EQ(written(), document(30, 0, 950, 700));
  fs::remove(file());
  timers[1].second();
  EXPECT_FALSE(fs::exists(file()));
}

// Checks the limit to the nanosecond: a gap of 399,999,999 ns leaves 0,0 in the file, and one of
// 400,000,000 ns writes 1,1.
TEST_F(WindowGeometryRecordingTest, FlushIsDueAtExactly400Milliseconds) {
  struct Case {
    nanoseconds gap;
    bool writes;
  };
  for (Case c : {Case{nanoseconds(399'999'999), false}, Case{nanoseconds(400'000'000), true}}) {
    fs::remove(file());
    // Without a last write the first move of each round is due at once, whatever the round before
    // did.
    state().last_write.reset();
    move_to(elapsed, {0, 0, 900, 700});
    move_to(elapsed + c.gap, {1, 1, 900, 700});
    EXPECT_EQ(written(), document(c.writes ? 1 : 0, c.writes ? 1 : 0, 900, 700)) << c.gap.count() << " ns";
  }
}

// A window known to be minimized or fullscreen is not recorded, as its frame is not the one to
// restore. An unanswered state query counts as "no", so recording goes on, but without a frame
// there is nothing to record.
TEST_F(WindowGeometryRecordingTest, RecordsNothingWhenMinimizedFullscreenOrUnknown) {
  struct Case {
    const char* name;
    std::optional<bool> minimized;
    std::optional<bool> fullscreen;
    std::optional<ScreenRect> frame;
    bool records;
  };
  const std::vector<Case> cases = {
      {"minimized", true, false, ScreenRect{0, 0, 900, 700}, false},
      {"fullscreen", false, true, ScreenRect{0, 0, 900, 700}, false},
      {"both", true, true, ScreenRect{0, 0, 900, 700}, false},
      {"frame unknown", false, false, std::nullopt, false},
      {"state queries fail", std::nullopt, std::nullopt, ScreenRect{0, 0, 900, 700}, true},
      {"normal", false, false, ScreenRect{0, 0, 900, 700}, true},
  };
  for (const Case& c : cases) {
    fs::remove(file());
    // Makes each row due at once, so a missing file means the frame was rejected and not merely
    // held back.
    state().last_write.reset();
    window.minimized = c.minimized;
    window.fullscreen = c.fullscreen;
    window.frame = c.frame;
    record_window_geometry(app.states().window_geometry, window, app.homes().app_data);
    EXPECT_EQ(fs::exists(file()), c.records) << c.name;
    // Empty in both outcomes: a recorded frame was written at once, and a rejected one was never
    // stored.
    EXPECT_FALSE(state().pending.has_value()) << c.name;
  }
}

TEST_F(WindowGeometryRecordingTest, ExitRequestWritesWhatABurstLeftPending) {
  move_to(elapsed, {0, 0, 900, 700});
  move_to(elapsed + milliseconds(100), {50, 60, 1000, 800});
  EXPECT_EQ(written(), document(0, 0, 900, 700));

  // The clock still stands 100 ms after the last write, so this shows that an explicit flush
  // ignores the throttle.
  flush_window_geometry(app.states().window_geometry, app.homes().app_data);
  EXPECT_EQ(written(), document(50, 60, 1000, 800));
  EXPECT_FALSE(state().pending.has_value());

  // Nothing pending: nothing written.
  fs::remove(file());
  flush_window_geometry(app.states().window_geometry, app.homes().app_data);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(WindowGeometryRecordingTest, FailedWriteIsReportedDroppedAndCountsAsAFlush) {
  fs::create_directories(file().parent_path());
  write_file(temp / "elsewhere", "keep");
  // A link to an existing file at the target makes the save fail until it is removed below.
  fs::create_symlink(temp / "elsewhere", file());

  ::testing::internal::CaptureStderr();
  move_to(elapsed, {0, 0, 900, 700});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Quillmar could not record window geometry: Window geometry target is not a safe regular file.\n");
  // The failed frame is given up, not kept for another try.
  EXPECT_FALSE(state().pending.has_value());

  fs::remove(file());
  // The path is clear now, yet this event comes only 100 ms after the failure and is held back,
  // because a failed write restarts the interval like a good one.
  move_to(elapsed + milliseconds(100), {1, 1, 900, 700});
  EXPECT_FALSE(fs::exists(file())) << "the failed write started the 400 ms";
  flush_window_geometry(app.states().window_geometry, app.homes().app_data);
  EXPECT_EQ(written(), document(1, 1, 900, 700));
  EXPECT_EQ(read_file(temp / "elsewhere"), "keep");
}

// The second move leaves 1,1 pending before the lock is poisoned. The third comes 600 ms after the
// write and would be due, so the unchanged file and pending value are the effect of the poisoned
// lock.
TEST_F(WindowGeometryRecordingTest, PoisonedPendingLockStopsRecordingAndFlushing) {
  move_to(elapsed, {0, 0, 900, 700});
  move_to(elapsed + milliseconds(100), {1, 1, 900, 700});
  state().pending_mutex.poison();

  move_to(elapsed + milliseconds(500), {2, 2, 900, 700});
  flush_window_geometry(app.states().window_geometry, app.homes().app_data);
  EXPECT_EQ(written(), document(0, 0, 900, 700));
  EXPECT_EQ(state().pending, (WindowGeometry{1, 1, 900, 700}));
}

// Without the last-write time the throttle cannot tell whether a write is due, so the event stays
// pending. The explicit flush does not need that time and still writes.
TEST_F(WindowGeometryRecordingTest, PoisonedLastWriteLockStopsOnlyThrottledFlushes) {
  state().last_write_mutex.poison();
  move_to(elapsed, {0, 0, 900, 700});
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(state().pending, (WindowGeometry{0, 0, 900, 700}));

  flush_window_geometry(app.states().window_geometry, app.homes().app_data);
  EXPECT_EQ(written(), document(0, 0, 900, 700));
}

// Startup: a saved geometry and the monitors the system reports.
class WindowGeometryStartupTest : public ::testing::Test {
 protected:
  // What the window was asked, or the line printed; "" when neither.
  std::string apply(const std::optional<std::string>& saved, std::vector<ScreenRect> monitors) {
    TempFolder t;
    // With no saved text the file is left out, which is the case of a first start.
    if (saved) write_file(t / "window-geometry.json", *saved);
    FakeWindow window;
    window.monitor_list = std::move(monitors);
    ::testing::internal::CaptureStderr();
    apply_startup_window_geometry(window, t.path());
    std::string printed = ::testing::internal::GetCapturedStderr();
    std::string asked;
    for (const std::string& r : window.requests) asked += (asked.empty() ? "" : "; ") + r;
    // A start should either send requests or print a reason. The "both: " prefix matches no
    // expected value, so doing both at once fails the test.
    if (!printed.empty() && !asked.empty()) return "both: " + printed + " / " + asked;
    return printed.empty() ? asked : printed;
  }
};

constexpr const char* kDefault = "Quillmar opened at the default window geometry: ";
const ScreenRect kMonitor{0, 0, 1920, 1080};

// Sizes from 860x620 up to 32768x32768 and positions from -32767 to 32767 are accepted, limits
// included; a position outside them is reported as implausible_size too. The last row has both a
// bad size and no monitors, which shows that the numbers are checked first.
TEST_F(WindowGeometryStartupTest, AppliesOnlyPlausibleGeometry) {
  // Spans x from -40000 to 60000 and y from 0 to 100000, so the extreme rows cannot fail for lack
  // of overlap and only the limits decide.
  const ScreenRect huge{-40000, 0, 100000, 100000};
  struct Case {
    int64_t x, y, width, height;
    std::vector<ScreenRect> monitors;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {0, 0, 860, 620, {kMonitor}, "size 860x620; position 0,0"},
      {0, 0, 859, 620, {kMonitor}, std::string(kDefault) + "implausible_size\n"},
      {0, 0, 860, 619, {kMonitor}, std::string(kDefault) + "implausible_size\n"},
      {0, 0, 32768, 32768, {huge}, "size 32768x32768; position 0,0"},
      {0, 0, 32769, 620, {huge}, std::string(kDefault) + "implausible_size\n"},
      {0, 0, 860, 32769, {huge}, std::string(kDefault) + "implausible_size\n"},
      {32767, 0, 900, 700, {huge}, "size 900x700; position 32767,0"},
      {32768, 0, 900, 700, {huge}, std::string(kDefault) + "implausible_size\n"},
      {-32767, 0, 900, 700, {huge}, "size 900x700; position -32767,0"},
      {-32768, 0, 900, 700, {huge}, std::string(kDefault) + "implausible_size\n"},
      {0, 32768, 900, 700, {huge}, std::string(kDefault) + "implausible_size\n"},
      {0, 0, -900, 700, {huge}, std::string(kDefault) + "implausible_size\n"},
      {0, 0, 900, 700, {}, std::string(kDefault) + "no_monitors_reported\n"},
      {0, 0, 859, 700, {}, std::string(kDefault) + "implausible_size\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(apply(document(c.x, c.y, c.width, c.height), c.monitors), c.expected)
        << c.x << "," << c.y << " " << c.width << "x" << c.height;
  }
}

// One monitor alone must show at least 120 px of the width and 48 px of the height, and the
// window's top edge may not lie above that monitor's. At x 1800 the overlap is 1920 - 1800 = 120
// and passes; at x -780 it is -780 + 900 = 120; at y 1032 it is 1080 - 1032 = 48.
TEST_F(WindowGeometryStartupTest, NeedsEnoughOfTheWindowOnOneMonitor) {
  const std::string none = std::string(kDefault) + "no_visible_monitor_overlap\n";
  const ScreenRect lower{0, 100, 1920, 1080};
  // Covers x 1920 to 4480 and y -200 to 1240, so a window at y -100 is above the first monitor but
  // still on this one.
  const ScreenRect right{1920, -200, 2560, 1440};
  struct Case {
    const char* name;
    int64_t x, y;
    // Partial results are not combined. At 1801,0 the first monitor shows 119 px, one too few, and
    // the second shows 781 px but starts at y 10, below the window's top edge. The last two rows
    // put monitor edges at and past the end of int64, where a sum that wraps around would give a
    // wrong overlap.
    std::vector<ScreenRect> monitors;
    std::string expected;
  };
  // The window is 900 x 700 throughout.
  const std::vector<Case> cases = {
      {"top edge on the monitor's", 0, 100, {lower}, "size 900x700; position 0,100"},
      {"top edge 1 px above the monitor's", 0, 99, {lower}, none},
      {"120 px overlap at the right", 1800, 0, {kMonitor}, "size 900x700; position 1800,0"},
      {"119 px overlap at the right", 1801, 0, {kMonitor}, none},
      {"120 px overlap at the left", -780, 0, {kMonitor}, "size 900x700; position -780,0"},
      {"119 px overlap at the left", -781, 0, {kMonitor}, none},
      {"48 px overlap at the bottom", 0, 1032, {kMonitor}, "size 900x700; position 0,1032"},
      {"47 px overlap at the bottom", 0, 1033, {kMonitor}, none},
      {"beside the monitor", 1920, 0, {kMonitor}, none},
      {"on the second monitor", 2000, 500, {kMonitor, right}, "size 900x700; position 2000,500"},
      {"above the first monitor, on the second", 2000, -100, {kMonitor, right}, "size 900x700; position 2000,-100"},
      {"each monitor fails a different test", 1801, 0, {kMonitor, {1920, 10, 2560, 1440}}, none},
      {"monitor at the far end of the 64-bit range",
       0,
       0,
       {{INT64_MIN, INT64_MIN, UINT64_MAX, UINT64_MAX}},
       "size 900x700; position 0,0"},
      {"monitor size past the 64-bit signed range", 0, 0, {{INT64_MAX, 0, UINT64_MAX, 1080}}, none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(apply(document(c.x, c.y, 900, 700), c.monitors), c.expected) << c.name;
  }
}

TEST_F(WindowGeometryStartupTest, ReportsAnUnusableFileAndIsSilentWithoutOne) {
  EXPECT_EQ(apply(std::nullopt, {kMonitor}), "");
  EXPECT_EQ(apply("{", {kMonitor}), std::string(kDefault) + "malformed\n");
  // The window object is empty as well, but the version is judged first.
  EXPECT_EQ(apply(R"({"schemaVersion":"1.0.1","window":{}})", {kMonitor}),
            std::string(kDefault) + "unsupported_schema\n");
  // One byte over the 4096 limit: the size is refused before the text is parsed, otherwise blanks
  // would be malformed.
  EXPECT_EQ(apply(std::string(4097, ' '), {kMonitor}), std::string(kDefault) + "unreadable\n");
}

TEST_F(WindowGeometryStartupTest, RefusedRequestsAreIgnored) {
  TempFolder t;
  write_file(t / "window-geometry.json", document(10, 20, 900, 700));
  FakeWindow window;
  window.monitor_list = {kMonitor};
  window.refuse_requests = true;
  ::testing::internal::CaptureStderr();
  apply_startup_window_geometry(window, t.path());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The position is still requested after the size was refused, and neither refusal prints
  // anything.
  EXPECT_EQ(window.requests, (std::vector<std::string>{"size 900x700", "position 10,20"}));
}

}  // namespace
}  // namespace quillmar
