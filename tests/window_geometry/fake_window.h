// A main window whose answers a test sets and whose requests it records.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace quillmar::testing {

// Stands in for the main window in tests: the getters hand back whatever the public fields hold,
// and the request methods append a line of text to `requests` in call order. With
// `refuse_requests` set, resizing and positioning still leave their line but return a failure,
// while the requests that go through record() succeed regardless. An empty optional in a field
// plays a query without an answer.
class FakeWindow : public Window {
 public:
  std::optional<bool> is_minimized() override { return minimized; }
  std::optional<bool> is_fullscreen() override { return fullscreen; }
  std::optional<bool> is_visible() override { return visible; }
  std::optional<ScreenRect> outer_frame() override { return frame; }
  std::vector<ScreenRect> monitors() override { return monitor_list; }
  Status set_size(uint64_t width, uint64_t height) override {
    requests.push_back("size " + std::to_string(width) + "x" + std::to_string(height));
    return refuse_requests ? Status(fail("refused")) : Status();
  }
  Status set_position(int64_t x, int64_t y) override {
    requests.push_back("position " + std::to_string(x) + "," + std::to_string(y));
    return refuse_requests ? Status(fail("refused")) : Status();
  }
  Status show() override { return record("show"); }
  Status hide() override { return record("hide"); }
  Status unminimize() override { return record("unminimize"); }
  Status focus() override { return record("focus"); }

  std::optional<bool> minimized = false;
  std::optional<bool> fullscreen = false;
  std::optional<bool> visible = true;
  // Empty until a test sets it, so by default the frame is unknown.
  std::optional<ScreenRect> frame;
  std::vector<ScreenRect> monitor_list;
  bool refuse_requests = false;  // set_size and set_position fail (after recording)
  std::vector<std::string> requests;

 private:
  Status record(const std::string& what) {
    requests.push_back(what);
    return {};
  }
};

}  // namespace quillmar::testing
