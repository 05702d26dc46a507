// Inspection of a 256 MiB Pi session as the command runs it (read, strict
// branch, inspection, result document), the read alone, and the fully parsed
// branch, against `cat` of the same file to /dev/null in the same run; the
// inspection's peak memory in a child process; and the leaf lookup on a
// 1 GiB file, which must read only its tail window.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bench_memory.h"
#include "pi_session/active_branch.h"
#include "pi_session/context_usage.h"
#include "pi_session/session_leaf.h"
#include "pi_session/session_line_scan.h"
#include "pi_session/transcript_inspection.h"
#include "pi_session/transcript_json.h"
#include "pi_session/transcript_reads.h"
#include "support/bulk_memory.h"
#include "support/files.h"
#include "support/json.h"

namespace {

namespace fs = std::filesystem;
using quillmar::ordered_json;

const fs::path& folder() {
  static const fs::path path = [] {
    fs::path p = fs::temp_directory_path() / "quillmar-bench-transcript";
    fs::create_directories(p);
    return p;
  }();
  return path;
}

std::string entry_line(const std::string& id, const std::string& parent, const ordered_json& message) {
  return quillmar::write_compact(ordered_json{{"type", "message"},
                                              {"id", id},
                                              {"parentId", parent},
                                              {"timestamp", "2026-01-02T03:05:00.000Z"},
                                              {"message", message}}) +
         "\n";
}

// Turns shaped as Pi writes them (user, assistant with a tool call, tool
// result of a few KiB, final answer), with a compaction every 200 turns, up
// to at most `limit` bytes.
fs::path session_of_size(const std::string& name, uint64_t limit) {
  {
    fs::path p = folder() / name;
    if (fs::exists(p) && fs::file_size(p) <= limit && fs::file_size(p) > limit - 64 * 1024) return p;
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    uint64_t written = 0;
    auto put = [&](const std::string& line) {
      out << line;
      written += line.size();
    };
    put(R"({"type":"session","version":3,"id":"bench","timestamp":"2026-01-02T03:04:05.678Z","cwd":"/tmp"})"
        "\n");
    std::string parent = "root";
    put(R"({"type":"model_change","id":"root","parentId":null,"timestamp":"t","provider":"fake","modelId":"m"})"
        "\n");
    const std::string output(3000, 'o');
    for (uint64_t turn = 0;; ++turn) {
      const std::string n = std::to_string(turn);
      std::string lines;
      lines += entry_line("u" + n, parent,
                          {{"role", "user"}, {"content", {{{"type", "text"}, {"text", "Please look at file " + n}}}}});
      lines += entry_line(
          "c" + n, "u" + n,
          {{"role", "assistant"},
           {"content",
            {{{"type", "text"}, {"text", "Running it."}},
             {{"type", "toolCall"}, {"id", "call" + n}, {"name", "bash"}, {"arguments", {{"command", "cat f" + n}}}}}},
           {"provider", "fake"},
           {"model", "m"},
           {"usage", {{"input", 600}, {"output", 8}, {"cacheRead", 0}, {"cacheWrite", 0}, {"totalTokens", 608}}},
           {"stopReason", "toolUse"}});
      lines += entry_line("t" + n, "c" + n,
                          {{"role", "toolResult"},
                           {"toolCallId", "call" + n},
                           {"toolName", "bash"},
                           {"content", {{{"type", "text"}, {"text", output}}}},
                           {"isError", false}});
      lines += entry_line("a" + n, "t" + n,
                          {{"role", "assistant"},
                           {"content", {{{"type", "text"}, {"text", "Done with " + n + "."}}}},
                           {"provider", "fake"},
                           {"model", "m"},
                           {"usage", {{"totalTokens", 4000}}},
                           {"stopReason", "stop"}});
      parent = "a" + n;
      if (turn % 200 == 199) {
        lines += quillmar::write_compact(ordered_json{{"type", "compaction"},
                                                      {"id", "k" + n},
                                                      {"parentId", parent},
                                                      {"timestamp", "t"},
                                                      {"summary", std::string(2000, 's')},
                                                      {"firstKeptEntryId", "u" + n}}) +
                 "\n";
        parent = "k" + n;
      }
      if (written + lines.size() > limit) break;
      put(lines);
    }
    return p;
  }
}

const fs::path& session_256() {
  static const fs::path path = session_of_size("session-256.jsonl", quillmar::kInspectionMaxBytes);
  return path;
}

const fs::path& session_64() {
  static const fs::path path = session_of_size("session-64.jsonl", 64ull * 1024 * 1024);
  return path;
}

// A session written anew at every run a line at a time, as Pi appends to
// its session. How a file was written shapes its cached pages: one written
// in large blocks is read several times faster than one written in small
// appends (large folios against single pages), and both shapes are seen
// here.
fs::path appended_copy(const fs::path& source, const char* name) {
  fs::path p = folder() / name;
  std::ifstream in(source, std::ios::binary);
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  std::string line;
  while (std::getline(in, line)) {
    line.push_back('\n');
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
  }
  ::close(fd);
  return p;
}

const fs::path& session_64_appended() {
  static const fs::path path = appended_copy(session_64(), "session-64-appended.jsonl");
  return path;
}

const fs::path& session_256_appended() {
  static const fs::path path = appended_copy(session_256(), "session-256-appended.jsonl");
  return path;
}

// The command's path: bounded read, inspection, result document.
void inspect_once(const fs::path& path, quillmar::PiTranscriptScope scope) {
  auto inspection = quillmar::read_inspected_pi_transcript(path, scope);
  if (!inspection) std::abort();
  ordered_json result = quillmar::to_ordered_json(std::move(*inspection));
  benchmark::DoNotOptimize(result);
}

// The command's path as it is now: the inspection written as JSON text.
void inspect_json_once(const fs::path& path, quillmar::PiTranscriptScope scope) {
  auto json = quillmar::read_inspected_pi_transcript_json(path, scope);
  if (!json) std::abort();
  benchmark::DoNotOptimize(json);
}

quillmar::PiTranscriptScope scope_of(const benchmark::State& state) {
  return state.range(0) == 0 ? quillmar::PiTranscriptScope::Complete : quillmar::PiTranscriptScope::CurrentSegment;
}

// The text path gives the tree path's text, byte for byte, in both scopes.
void BM_InspectionJsonMatchesTree(benchmark::State& state) {
  const fs::path& path = session_256();
  for (auto _ : state) {
    for (auto scope : {quillmar::PiTranscriptScope::Complete, quillmar::PiTranscriptScope::CurrentSegment}) {
      auto json = quillmar::read_inspected_pi_transcript_json(path, scope);
      auto tree = quillmar::read_inspected_pi_transcript(path, scope);
      if (!json || !tree) return state.SkipWithError("inspection failed");
      if (*json != quillmar::write_compact(quillmar::to_ordered_json(std::move(*tree)))) {
        return state.SkipWithError("the text differs from the tree's");
      }
      state.counters[scope == quillmar::PiTranscriptScope::Complete ? "complete_MiB" : "current_MiB"] =
          static_cast<double>(json->size()) / (1024.0 * 1024.0);
    }
  }
}

// The complete scope's result size (measured once) written through the same
// writer into fresh memory: the floor of producing a result that large.
void BM_FreshResultWrite(benchmark::State& state) {
  static const size_t size =
      quillmar::read_inspected_pi_transcript_json(session_256(), quillmar::PiTranscriptScope::Complete)->size();
  const std::string chunk(4096, 'x');
  for (auto _ : state) {
    quillmar::BulkText out;
    while (out.size() < size) out.append(chunk);
    benchmark::DoNotOptimize(out.text().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void inspect_json(benchmark::State& state, const fs::path& path) {
  for (auto _ : state) inspect_json_once(path, scope_of(state));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(path)));
}
void BM_InspectSessionJson256MiB(benchmark::State& state) { inspect_json(state, session_256()); }
void BM_InspectSessionJson256MiBAppended(benchmark::State& state) { inspect_json(state, session_256_appended()); }

// One inspection written as JSON text in a fresh child: the memory it adds,
// against the file and the result.
void BM_InspectionJsonPeakMemory(benchmark::State& state) {
  const fs::path& path = session_256();
  const auto scope = scope_of(state);
  const double result = static_cast<double>(quillmar::read_inspected_pi_transcript_json(path, scope)->size());
  for (auto _ : state) {
    std::optional<uint64_t> added = quillmar::bench::added_in_child([&] {
      inspect_json_once(path, scope);
      return true;
    });
    if (!added) return state.SkipWithError("child failed");
    state.counters["added_MiB"] = static_cast<double>(*added) / 1024.0;
    state.counters["file_MiB"] = static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0);
    state.counters["result_MiB"] = result / (1024.0 * 1024.0);
  }
}

void BM_CatSession256MiB(benchmark::State& state) {
  const fs::path& path = session_256();
  const std::string command = "cat '" + path.string() + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("cat failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(path)));
}

// The bounded whole-file read alone, into a fresh buffer each time: the
// floor of any inspection that holds the file's text.
void BM_ReadSession256MiB(benchmark::State& state) {
  const fs::path& path = session_256();
  for (auto _ : state) {
    auto text = quillmar::read_bounded_file(path, quillmar::kInspectionMaxBytes);
    if (!text) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(path)));
}

// The file read through one reused 128 KiB buffer: the rate of reading it
// when no memory is fresh.
void read_reused(benchmark::State& state, const fs::path& path) {
  std::vector<char> buffer(128 * 1024);
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return state.SkipWithError("open failed");
    while (::read(fd, buffer.data(), buffer.size()) > 0) benchmark::DoNotOptimize(buffer.data());
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(path)));
}
void BM_ReusedBufferRead256MiB(benchmark::State& state) { read_reused(state, session_256()); }
void BM_ReusedBufferRead64MiB(benchmark::State& state) { read_reused(state, session_64()); }
void BM_ReusedBufferRead64MiBAppended(benchmark::State& state) { read_reused(state, session_64_appended()); }
void BM_ReusedBufferRead256MiBAppended(benchmark::State& state) { read_reused(state, session_256_appended()); }

// The strict line scanner alone over the 64 MiB session held in memory, on
// one thread: what every reader of the session's lines pays per byte.
void BM_ScanLines64MiB(benchmark::State& state) {
  static const std::string text = [] {
    std::ifstream in(session_64(), std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }();
  quillmar::SessionLineScanner scanner;
  quillmar::SessionLineFields fields;
  for (auto _ : state) {
    size_t accepted = 0;
    for (size_t start = 0; start < text.size();) {
      size_t lf = text.find('\n', start);
      if (lf == std::string::npos) lf = text.size();
      accepted += scanner.scan(std::string_view(text).substr(start, lf - start), fields) ? 1 : 0;
      start = lf + 1;
    }
    benchmark::DoNotOptimize(accepted);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// read_pi_session_context_stats's work on a 64 MiB session.
void context_stats(benchmark::State& state, const fs::path& path) {
  for (auto _ : state) {
    auto stats = quillmar::read_exact_pi_session_context_stats(path);
    if (!stats) return state.SkipWithError(stats.error().c_str());
    benchmark::DoNotOptimize(stats);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(path)));
}
void BM_ContextStats64MiB(benchmark::State& state) { context_stats(state, session_64()); }
void BM_ContextStats64MiBAppended(benchmark::State& state) { context_stats(state, session_64_appended()); }

// The same answer from the whole parsed branch, as the command read it before.
void BM_ContextStatsWholeBranch64MiB(benchmark::State& state) {
  const fs::path& path = session_64();
  for (auto _ : state) {
    auto text = quillmar::read_bounded_file(path, quillmar::kContextSessionMaxBytes);
    if (!text) return state.SkipWithError("read failed");
    auto stats = quillmar::inspect_pi_context_branch(quillmar::active_pi_session_entries(*text));
    benchmark::DoNotOptimize(stats);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(path)));
}

void BM_InspectSession256MiB(benchmark::State& state) {
  const fs::path& path = session_256();
  const auto scope =
      state.range(0) == 0 ? quillmar::PiTranscriptScope::Complete : quillmar::PiTranscriptScope::CurrentSegment;
  for (auto _ : state) inspect_once(path, scope);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(path)));
}

void BM_ProjectBranch256MiB(benchmark::State& state) {
  const fs::path& path = session_256();
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  for (auto _ : state) {
    auto branch = quillmar::project_active_pi_branch(text);
    benchmark::DoNotOptimize(branch);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// One inspection in a fresh child; its peak resident set in MiB.
void BM_InspectionPeakMemory(benchmark::State& state) {
  const fs::path& path = session_256();
  for (auto _ : state) {
    pid_t pid = ::fork();
    if (pid == 0) {
      inspect_once(path, quillmar::PiTranscriptScope::Complete);
      ::_exit(0);
    }
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("child failed");
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.counters["file_MiB"] = static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0);
  }
}

// A sparse 1 GiB file: header, a hole, then the last entries.
const fs::path& session_1g() {
  static const fs::path path = [] {
    fs::path p = folder() / "session-1g.jsonl";
    const uint64_t size = 1024ull * 1024 * 1024;
    const std::string header = R"({"type":"session","version":3,"id":"bench","timestamp":"t","cwd":"/tmp"})"
                               "\n";
    std::string tail = "\n";
    tail += entry_line("u1", "root", {{"role", "user"}, {"content", "q"}});
    tail += entry_line("a1", "u1", {{"role", "assistant"}, {"content", "a"}, {"stopReason", "stop"}});
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::pwrite(fd, header.data(), header.size(), 0) < 0 ||
        ::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size())) < 0) {
      std::abort();
    }
    ::close(fd);
    return p;
  }();
  return path;
}

uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

void BM_LeafOf1GiB(benchmark::State& state) {
  const fs::path& path = session_1g();
  uint64_t read = 0;
  for (auto _ : state) {
    const uint64_t before = bytes_read_so_far();
    auto leaf = quillmar::read_pi_session_leaf(path);
    read = bytes_read_so_far() - before;
    if (!leaf || !leaf->has_value()) state.SkipWithError("no leaf");
    benchmark::DoNotOptimize(leaf);
  }
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0);
  state.counters["read_KiB"] = static_cast<double>(read) / 1024.0;
}

// A session of 5,000 turns shaped as above (tool output of 1,700 bytes, a
// compaction every 200 turns): 20,025 entries, about 12 MB.
const fs::path& session_20000_entries() {
  static const fs::path path = [] {
    fs::path p = folder() / "session-20000-entries.jsonl";
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << R"({"type":"session","version":3,"id":"bench","timestamp":"2026-01-02T03:04:05.678Z","cwd":"/tmp"})"
           "\n"
        << R"({"type":"model_change","id":"root","parentId":null,"timestamp":"t","provider":"fake","modelId":"m"})"
           "\n";
    std::string parent = "root";
    const std::string output(1700, 'o');
    for (int turn = 0; turn < 5000; ++turn) {
      const std::string n = std::to_string(turn);
      out << entry_line("u" + n, parent, {{"role", "user"}, {"content", "Please look at file " + n}})
          << entry_line(
                 "c" + n, "u" + n,
                 {{"role", "assistant"},
                  {"content",
                   {{{"type", "text"}, {"text", "Running it."}},
                    {{"type", "toolCall"}, {"id", "call" + n}, {"name", "bash"}, {"arguments", {{"command", "cat"}}}}}},
                  {"stopReason", "toolUse"}})
          << entry_line("t" + n, "c" + n,
                        {{"role", "toolResult"},
                         {"toolCallId", "call" + n},
                         {"toolName", "bash"},
                         {"content", {{{"type", "text"}, {"text", output}}}},
                         {"isError", false}})
          << entry_line("a" + n, "t" + n,
                        {{"role", "assistant"}, {"content", "Done with " + n + "."}, {"stopReason", "stop"}});
      parent = "a" + n;
      if (turn % 200 == 199) {
        out << quillmar::write_compact(ordered_json{{"type", "compaction"},
                                                    {"id", "k" + n},
                                                    {"parentId", parent},
                                                    {"timestamp", "t"},
                                                    {"summary", std::string(2000, 's')},
                                                    {"firstKeptEntryId", "u" + n}})
            << "\n";
        parent = "k" + n;
      }
    }
    return p;
  }();
  return path;
}

// An inspection after one turn was appended to the 20,000-entry session, as
// the child of its leaf, the compaction after the last turn (range 0: 0
// complete, 1 current segment): range 1 = 0, the whole inspection as
// before; 1, the kept read carried on from its result for the file before
// the turn; 2, the kept read with nothing kept (the whole inspection and
// the digests it now takes). The carried text is checked to be the whole
// one, and `carried` counts the reads carried on.
void BM_InspectionAfterAppendedTurn(benchmark::State& state) {
  const auto scope =
      state.range(0) == 0 ? quillmar::PiTranscriptScope::Complete : quillmar::PiTranscriptScope::CurrentSegment;
  const int mode = static_cast<int>(state.range(1));
  std::string base;
  {
    std::ifstream in(session_20000_entries(), std::ios::binary);
    base.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string turn =
      entry_line("u-next", "k4999", {{"role", "user"}, {"content", "One more question"}}) +
      entry_line("a-next", "u-next", {{"role", "assistant"}, {"content", "One more answer."}, {"stopReason", "stop"}});
  const fs::path path = folder() / "session-20000-grown.jsonl";
  auto grow = [&] {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << base;
    quillmar::forget_kept_inspections();
    if (mode == 1 && !quillmar::read_kept_inspected_pi_transcript_json(path, scope)) std::abort();
    std::ofstream(path, std::ios::binary | std::ios::app) << turn;
  };
  grow();
  const std::string whole = *quillmar::read_inspected_pi_transcript_json(path, scope);
  if (*quillmar::read_kept_inspected_pi_transcript_json(path, scope) != whole) {
    return state.SkipWithError("the carried text differs from the whole one");
  }
  state.counters["result_MiB"] = static_cast<double>(whole.size()) / (1024.0 * 1024.0);
  const uint64_t carried_before = quillmar::carried_inspections();
  for (auto _ : state) {
    state.PauseTiming();
    grow();
    state.ResumeTiming();
    auto json = mode == 0 ? quillmar::read_inspected_pi_transcript_json(path, scope)
                          : quillmar::read_kept_inspected_pi_transcript_json(path, scope);
    if (!json) std::abort();
    benchmark::DoNotOptimize(json);
  }
  state.counters["carried"] = static_cast<double>(quillmar::carried_inspections() - carried_before);
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0);
}

// The context usage a send's gauge reads, of the same session: the other
// whole-file read of a send, against the inspections above.
void BM_ContextStatsAt20000Entries(benchmark::State& state) { context_stats(state, session_20000_entries()); }

// Wall-clock time throughout: `cat` runs in a child, whose CPU time the
// process does not see.
BENCHMARK(BM_CatSession256MiB)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_ReadSession256MiB)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_ReusedBufferRead256MiB)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_ReusedBufferRead64MiB)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_ScanLines64MiB)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ContextStats64MiB)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_ReusedBufferRead64MiBAppended)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_ContextStats64MiBAppended)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_ContextStatsWholeBranch64MiB)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_InspectionJsonMatchesTree)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FreshResultWrite)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_InspectSessionJson256MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_ReusedBufferRead256MiBAppended)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_InspectSessionJson256MiBAppended)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2)
    ->UseRealTime();
BENCHMARK(BM_InspectionJsonPeakMemory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_InspectSession256MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_ProjectBranch256MiB)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_InspectionPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LeafOf1GiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ContextStatsAt20000Entries)->Unit(benchmark::kMillisecond)->MinTime(1)->UseRealTime();
BENCHMARK(BM_InspectionAfterAppendedTurn)
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->ArgNames({"current_segment", "mode"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->UseRealTime();

}  // namespace
