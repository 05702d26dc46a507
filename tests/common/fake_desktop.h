// A desktop that records what the core asked of it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop.h"

namespace quillmar::testing {

// Calls are recorded under a mutex so that code under test may make them from several threads.
// Dialogs are not recorded; they finish at once.
class FakeDesktop : public Desktop {
 public:
  // The stored copy is a plain json, which sorts its keys, so tests cannot check the order of the
  // payload's keys.
  void emit(const std::string& event, const nlohmann::ordered_json& payload) override {
    std::lock_guard<std::mutex> lock(mu);
    events.emplace_back(event, payload);
  }
  void exit(int code) override {
    std::lock_guard<std::mutex> lock(mu);
    exits.push_back(code);
  }
  // The callback runs before pick returns and gets no paths, as when nothing was chosen.
  void pick(const PickerRequest&, std::function<void(std::vector<std::filesystem::path>)> done) override { done({}); }
  void show_message(const MessageDialog&, std::function<void()> done) override { done(); }
  Status open(const std::string& target) override {
    std::lock_guard<std::mutex> lock(mu);
    opened.push_back(target);
    return {};
  }
  // Recorded in the same list as open, which takes the lock itself; locking here too would
  // deadlock.
  Status reveal(const std::filesystem::path& path) override { return open(path.string()); }
  Window* main_window() override { return window; }

  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::vector<int> exits;
  std::vector<std::string> opened;
  Window* window = nullptr;
};

}  // namespace quillmar::testing
