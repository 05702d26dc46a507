// A Solvan home bound below a fresh temporary folder, for benchmarks that
// call the core the way a command body does: HOME and XDG_DATA_HOME point
// below it, the home is marked and the application's binding names it.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "home_state/home_state.h"
#include "main/app_config.h"
#include "pi_toolchain/app_pi.h"
#include "solvan_host_bridge/runtime_dir.h"
#include "support/json.h"

namespace quillmar::bench {

inline void put(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

struct BenchHome {
  std::filesystem::path root;     // the fresh folder
  std::filesystem::path data;     // the application-data folder
  std::filesystem::path runtime;  // the bundled runtime folder
  std::string error;              // why the home could not be made
};

inline BenchHome make_bench_home() {
  namespace fs = std::filesystem;
  BenchHome out;
  std::string pattern = (fs::temp_directory_path() / "quillmar-bench-XXXXXX").string();
  out.root = mkdtemp(pattern.data());
  fs::create_directories(out.root / "user");
  setenv("HOME", (out.root / "user").c_str(), 1);
  setenv("XDG_DATA_HOME", (out.root / "data").c_str(), 1);
  Result<fs::path> data = app_data_root();
  Result<fs::path> runtime = current_runtime_dir();
  if (!data || !runtime) {
    out.error = !data ? data.error() : runtime.error();
    return out;
  }
  out.data = *data;
  out.runtime = *runtime;
  fs::path home = out.root / "solvan-home";
  put(home / ".solvan-desktop" / "home.json",
      write_pretty(ordered_json{{"line", "0.3"}, {"homeId", "home-0001"}, {"createdAt", "2026-01-02T03:04:05Z"}}));
  put(out.data / "runtime-home.v2.json",
      write_pretty(ordered_json{{"homePath", home.string()}, {"schemaVersion", "2.0.0"}}));
  return out;
}

// The application's Pi "installed" for the bundled runtime's pins (its
// receipt and a command script that is never run), so that the runtime
// profile resolves; why it could not be, or "".
inline std::string install_bench_pi(const BenchHome& home) {
  Result<PinnedPi> pins = pinned_pi(home.runtime);
  if (!pins) return pins.error();
  const std::filesystem::path folder = install_dir(home.data, *pins);
  put(folder / kInstallReceiptFile, write_compact(ordered_json{{"package", pins->package},
                                                               {"version", pins->version},
                                                               {"lockfileSha256", pins->lockfile_sha256},
                                                               {"bin", "dist/cli.js"}}));
  const std::filesystem::path cli = folder / "node_modules" / pins->package / "dist" / "cli.js";
  put(cli, "#!/usr/bin/env node\n");
  ::chmod(cli.c_str(), 0755);
  return "";
}

}  // namespace quillmar::bench
