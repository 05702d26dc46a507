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
  // From the source root, not __FILE__: a compiler cache may spell that
  // relative to the build folder, and the host runs in a folder of its own.
  return std::filesystem::path(QUILLMAR_SOURCE_DIR) / "tests" / "solvan_host" / "fixtures" / "fake_host.mjs";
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
