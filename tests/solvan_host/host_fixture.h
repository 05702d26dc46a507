// Fake Solvan hosts for tests: the Node.js program that runs them, the
// fixture script, and checks on the processes they leave.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "solvan_host/solvan_host_config.h"
#include "solvan_host/solvan_host_error.h"

namespace quillmar::testing {

// The staged runtime's node when the build has it, else the system's.
inline std::filesystem::path host_node() {
  if (Result<std::filesystem::path> resources = resources_dir()) {
    std::filesystem::path staged = *resources / "solvan-host" / "node" / "bin" / "node";
    if (std::filesystem::is_regular_file(staged)) return staged;
  }
  return "/usr/bin/node";
}

inline std::filesystem::path fake_host_script() {
  return std::filesystem::path(__FILE__).parent_path() / "fixtures" / "fake_host.mjs";
}

// A configuration running the fake host in `folder`, with the application's
// back-off table recorded into `sleeps` instead of slept.
inline SolvanHostConfig fake_host_config(const std::filesystem::path& folder,
                                         std::vector<SolvanHostConfig::Duration>* sleeps) {
  SolvanHostConfig config = SolvanHostConfig::for_runtime(folder);
  config.program = host_node();
  config.script = fake_host_script();
  config.sleep = [sleeps](SolvanHostConfig::Duration d) { sleeps->push_back(d); };
  return config;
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

// Waits up to 10 s for `condition`; the final value.
template <typename Condition>
bool eventually(Condition condition) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= limit) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline size_t line_count(const std::filesystem::path& path) {
  std::ifstream in(path);
  size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

}  // namespace quillmar::testing

namespace quillmar {
// Readable failures in test output.
inline void PrintTo(const SolvanHostError& error, std::ostream* out) { *out << diagnostic(error); }
}  // namespace quillmar
