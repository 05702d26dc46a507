// What the desktop does for the core: events to the page, ending the
// process, native pickers and dialogs, opening URLs and files. The window
// shell implements it with GTK; the test harness answers from queues and
// records what it was asked to open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace quillmar {

// A named set of file-name extensions offered by a file picker.
struct PickerFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct PickerRequest {
  std::string title;
  bool folders = false;               // pick folders, not files
  bool multiple = false;              // allow several
  std::vector<PickerFilter> filters;  // none: every file
};

struct MessageDialog {
  std::string title;
  std::string text;
  bool warning = false;
};

// A rectangle in physical pixels: a window's outer frame or a monitor.
struct ScreenRect {
  int64_t x = 0;
  int64_t y = 0;
  uint64_t width = 0;
  uint64_t height = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

// The main window, as the core sees it. Main thread only. A query that
// fails answers nothing; an operation that fails answers an error.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::optional<bool> is_minimized() = 0;
  virtual std::optional<bool> is_fullscreen() = 0;
  virtual std::optional<bool> is_visible() = 0;
  // Outer position and size in physical pixels.
  virtual std::optional<ScreenRect> outer_frame() = 0;
  // Every monitor with its position and size; empty when the query fails.
  virtual std::vector<ScreenRect> monitors() = 0;
  virtual Status set_size(uint64_t width, uint64_t height) = 0;
  virtual Status set_position(int64_t x, int64_t y) = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status focus() = 0;
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Sends one event to the page. Callable from any thread; events keep
  // their order of emission.
  virtual void emit(const std::string& event, const nlohmann::ordered_json& payload) = 0;

  // Ends the event loop and then the process with `code`. Callable from any
  // thread; returns at once.
  virtual void exit(int code) = 0;

  // A native picker; `done` gets the chosen paths, empty when the user
  // cancels. Callable from any thread; the dialog runs on the main thread
  // and never nests the event loop.
  virtual void pick(const PickerRequest& request, std::function<void(std::vector<std::filesystem::path>)> done) = 0;

  // A native message dialog with one OK button; `done` runs once dismissed.
  virtual void show_message(const MessageDialog& dialog, std::function<void()> done) = 0;

  // Hands a URL or a file to the system opener; returns once it started.
  virtual Status open(const std::string& target) = 0;

  // Shows a file in the file manager.
  virtual Status reveal(const std::filesystem::path& path) = 0;

  // The window "main", or null when there is none.
  virtual Window* main_window() = 0;
};

}  // namespace quillmar
