// Durable replacement of a 64 KiB file: with and without the flushes, the
// first being the price of crash safety.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "support/files.h"

namespace {

void replace(benchmark::State& state, bool flush) {
  namespace fs = std::filesystem;
  fs::path folder = fs::temp_directory_path() / "quillmar-bench-files";
  fs::create_directories(folder);
  const std::string bytes(64 * 1024, 'q');
  quillmar::ReplaceOptions options;
  options.temporary = folder / "doc.json.tmp";
  options.sync_file = flush;
  options.sync_folder = flush;
  for (auto _ : state) {
    if (!quillmar::replace_file(folder / "doc.json", bytes, options)) state.SkipWithError("replace failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  fs::remove_all(folder);
}

void BM_ReplaceWithoutFlush(benchmark::State& state) { replace(state, false); }
void BM_ReplaceDurable(benchmark::State& state) { replace(state, true); }
BENCHMARK(BM_ReplaceWithoutFlush);
BENCHMARK(BM_ReplaceDurable);

}  // namespace
