// The outbox store: reading and checking every item, and the durable
// rewrite, for 1, 1,024 and 16,384 items and for a document of close to
// 64 MiB, each against a plain bounded read of the same file.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "solvan_append_outbox/outbox_items.h"
#include "solvan_append_outbox/outbox_store.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using quillmar::ordered_json;

// An outbox of `count` items whose assistant answers are `content` bytes.
ordered_json outbox(size_t count, size_t content) {
  ordered_json document = quillmar::testing::outbox_of({});
  for (size_t i = 0; i < count; ++i) {
    ordered_json item = quillmar::testing::pi_backed_item("turn-" + std::to_string(i));
    item["messages"][1]["content"] = std::string(content, 'a');
    document["items"].push_back(std::move(item));
  }
  return document;
}

// Items of `content` bytes: 64 MiB holds about 1,000 answers of 64 KiB.
struct Shape {
  size_t count;
  size_t content;
};
Shape shape(int64_t arg) { return arg < 0 ? Shape{1000, 65000} : Shape{static_cast<size_t>(arg), 600}; }

struct Stored {
  fs::path folder = fs::temp_directory_path() / "quillmar-bench-outbox";
  fs::path path = folder / quillmar::kOutboxFileName;
  uint64_t bytes = 0;

  explicit Stored(const Shape& s) {
    fs::create_directories(folder);
    (void)quillmar::write_solvan_append_outbox(path, outbox(s.count, s.content));
    bytes = fs::file_size(path);
  }
  ~Stored() { fs::remove_all(folder); }
};

void BM_OutboxPlainRead(benchmark::State& state) {
  Stored stored(shape(state.range(0)));
  for (auto _ : state) {
    auto text = quillmar::read_bounded_file(stored.path, quillmar::kOutboxMaxBytes);
    if (!text) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stored.bytes));
}

void BM_OutboxReadAndCheck(benchmark::State& state) {
  Stored stored(shape(state.range(0)));
  for (auto _ : state) {
    auto document = quillmar::read_solvan_append_outbox(stored.path);
    if (!document) state.SkipWithError(document.error().c_str());
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stored.bytes));
}

void BM_OutboxWrite(benchmark::State& state) {
  Stored stored(shape(state.range(0)));
  ordered_json document = *quillmar::read_solvan_append_outbox(stored.path);
  for (auto _ : state) {
    if (!quillmar::write_solvan_append_outbox(stored.path, document)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stored.bytes));
}

// -1 stands for the document of close to 64 MiB.
BENCHMARK(BM_OutboxPlainRead)->Arg(1)->Arg(1024)->Arg(16384)->Arg(-1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutboxReadAndCheck)->Arg(1)->Arg(1024)->Arg(16384)->Arg(-1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutboxWrite)->Arg(1)->Arg(1024)->Arg(16384)->Arg(-1)->Unit(benchmark::kMillisecond);

}  // namespace
