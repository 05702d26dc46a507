// Strict JSON reading and the writers, each against nlohmann's own parser or
// serializer on the same document, the baseline measured in the same run.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/json.h"

namespace {

// A journal-like document: 64 records of a dozen members each.
std::string sample_document() {
  // Made an array explicitly, so that the pushes below append to it.
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  for (int i = 0; i < 64; ++i) {
    // nlohmann turns a braced list into an object when every element is a pair that starts with a
    // string. Each push therefore adds one object, with the receipt nested as another. The
    // 600-letter texts alone come to 38,400 bytes.
    records.push_back({{"schemaVersion", "0.1.0"},
                       {"runId", "run-" + std::to_string(i)},
                       {"turnId", "turn-" + std::to_string(i)},
                       {"phase", "settled"},
                       {"revision", i + 1},
                       {"createdAt", "2026-12-15T10:00:00.000Z"},
                       {"updatedAt", "2026-12-15T10:00:01.000Z"},
                       {"assistantText", std::string(600, 'x')},
                       {"entryCount", 12},
                       {"receipt", {{"receiptId", "terminal-run-" + std::to_string(i)}, {"nextPhase", "settled"}}}});
  }
  // Indented text, so both parsers also have its whitespace to skip.
  return quillmar::write_pretty(nlohmann::ordered_json{{"schemaVersion", "0.1.0"}, {"records", records}});
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string text = sample_document();
  // The parsed tree is a temporary, so freeing it is timed along with the parse. The ordered type
  // keeps members in document order.
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse);

void BM_StrictParse(benchmark::State& state) {
  const std::string text = sample_document();
  // Takes the same text as the baseline, built before the loop, and likewise times the release of
  // its result.
  for (auto _ : state) benchmark::DoNotOptimize(quillmar::parse_strict_json(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictParse);

// The writers against nlohmann's own dump of the same tree (the same text).
void BM_NlohmannDump(benchmark::State& state) {
  // Parsed once outside the loop, so only the writing is timed.
  const nlohmann::ordered_json tree = nlohmann::ordered_json::parse(sample_document());
  size_t bytes = 0;
  for (auto _ : state) {
    // Two spaces of indent, non-ASCII characters left unescaped, and invalid UTF-8 replaced where
    // the default handler would throw.
    std::string text = tree.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  // A sum of the output's length over all iterations, since the size is known only once the text
  // is written.
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_NlohmannDump);

void BM_WritePretty(benchmark::State& state) {
  const nlohmann::ordered_json tree = nlohmann::ordered_json::parse(sample_document());
  size_t bytes = 0;
  for (auto _ : state) {
    // Allocates a new string each time, as dump does, so both figures include that cost.
    std::string text = quillmar::write_pretty(tree);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_WritePretty);

}  // namespace
