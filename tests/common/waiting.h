// Waiting in tests for what other threads and processes do.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>

namespace quillmar::testing {

// Waits for `condition`, up to a minute (a busy machine or a sanitizer build
// may take long; a condition that holds ends the wait at once); the final value.
template <typename Condition>
bool eventually(Condition condition) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= limit) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// True once `pid` has ended: no such process, or a zombie nobody reaped yet
// with no thread left (a leader thread that exits before the others shows as
// a zombie while the process still runs).
inline bool process_gone(long pid) {
  std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::ifstream stat(proc / "stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) return true;
  if (text[paren + 2] != 'Z' && text[paren + 2] != 'X') return false;
  std::error_code ec;
  size_t threads = 0;
  for (std::filesystem::directory_iterator it(proc / "task", ec), end; !ec && it != end; it.increment(ec)) ++threads;
  return threads <= 1;
}

}  // namespace quillmar::testing
