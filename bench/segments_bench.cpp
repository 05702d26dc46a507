// The Conversation Segment manifest of a thread generation whose Pi session
// holds 1,000,000 active-branch entries with 255 compaction checkpoints (the
// bounds): its refresh as the command runs it (authority, the session and the
// stored conversation read, the manifest built with every turn mapped and
// written durably) and its load, each against a plain read of the same bytes
// in the same run; and the peak memory a refresh adds, in a fresh child.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "bench_home.h"
#include "bench_memory.h"
#include "common/fake_desktop.h"
#include "conversation_projection/projection_paths.h"
#include "conversation_segments/segment_manifest.h"
#include "conversation_segments/segment_store.h"
#include "main/app.h"
#include "support/files.h"
#include "support/json.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

// Both sizes are taken from the limits themselves, so the fixture grows or shrinks with them;
// ready() checks the built manifest against the same two values.
constexpr size_t kEntries = kSegmentSourceEntryLimit;
constexpr size_t kCheckpoints = kSegmentCheckpointLimit;
// Entries between checkpoints: 255 of them fit in the branch.
constexpr size_t kCheckpointEvery = 3900;
// These names must agree wherever they are used: the thread document, the session header, the
// projection and at() all describe generation 1 of this one thread. Changing a value in one place
// only would leave the fixture describing two different conversations.
constexpr const char* kJourney = "journey-1";
constexpr const char* kThread = "quillmar-thread-journey-1";
constexpr const char* kSession = "pi-session-journey-1";
constexpr const char* kAt = "2026-01-02T03:04:05.678Z";

// Builds the whole fixture on disk in its constructor and keeps the paths the benchmarks measure.
// A failed setup step leaves its message in error and returns early, so the paths and the app may
// be unset; ready() tests error before handing the object out.
struct SegmentWorld {
  // Declared before app, which is constructed from it, so it is destroyed after app.
  testing::FakeDesktop desktop;
  std::unique_ptr<App> app;
  fs::path session_file;
  fs::path projection_file;
  fs::path manifest_file;
  // Counts the turns that reached their answer, which is also the number of turns write_projection
  // lists.
  size_t turns = 0;
  std::string error;
  bench::BenchHome made;

  // The session is a few hundred MiB: the fresh folder goes with the run.
  ~SegmentWorld() {
    // The app goes first, so that it is no longer alive when the folder it works in is deleted.
    // The error_code overload keeps a failed delete from throwing out of the destructor, and the
    // empty check covers a home that was never made.
    app.reset();
    std::error_code ec;
    if (!made.root.empty()) fs::remove_all(made.root, ec);
  }

  SegmentWorld() {
    made = bench::make_bench_home();
    // Pi is installed only into a home that was made; otherwise the home's own error is carried
    // over.
    error = made.error.empty() ? bench::install_bench_pi(made) : made.error;
    if (!error.empty()) return;
    app = std::make_unique<App>(desktop);
    BoundHome home = app->bound_home();
    if (!home.state_dir()) {
      error = home.state_dir().error();
      return;
    }
    const fs::path state = *home.state_dir();
    // Set before write_thread_document, which records this path in the generation, and before
    // write_session, which creates the file.
    session_file = state / "pi-sessions" / (std::string(kSession) + ".jsonl");
    write_thread_document(state);
    write_session();
    Result<fs::path> projection = conversation_projection_path(home, kJourney, kThread, 1);
    Result<fs::path> manifest = conversation_segment_manifest_path(home, kJourney, kThread, 1);
    if (!projection || !manifest) {
      error = !projection ? projection.error() : manifest.error();
      return;
    }
    projection_file = *projection;
    manifest_file = *manifest;
    // Comes last because it reads the finished session back to find the entry ids, and needs
    // projection_file to be set.
    write_projection();
  }

  // The Journey's own thread with generation 1 active and ready on the
  // session file.
  void write_thread_document(const fs::path& state) const {
    // The receipt repeats the generation number, activation time, session id and conversation id
    // that the generation below also holds, so an edit to one of them belongs in both.
    const ordered_json receipt = {{"activatedAt", kAt},
                                  {"commandAuthority", "installed"},
                                  {"generation", 1},
                                  {"journeyId", kJourney},
                                  {"mode", "solvan"},
                                  {"piSessionId", kSession},
                                  {"runtimeChannel", "user"},
                                  {"schemaVersion", "1.0.0"},
                                  {"solvanConversationId", "solvan-journey-1"},
                                  {"threadId", kThread}};
    const ordered_json generation = {{"activatedAt", kAt},
                                     {"activationReceipt", receipt},
                                     {"createdAt", kAt},
                                     {"generation", 1},
                                     {"piSessionFile", session_file.string()},
                                     {"piSessionId", kSession},
                                     {"solvanConversationId", "solvan-journey-1"},
                                     {"status", "ready"}};
    const ordered_json thread = {
        {"activeGeneration", 1}, {"createdAt", kAt},         {"generations", ordered_json::array({generation})},
        {"journeyId", kJourney}, {"runtimeChannel", "user"}, {"schemaVersion", "1.0.0"},
        {"threadId", kThread}};
    bench::put(state / "journey-threads" / (std::string(kJourney) + ".json"),
               write_pretty(ordered_json{{"savedAt", kAt}, {"schemaVersion", "1.0.0"}, {"thread", thread}}));
  }

  // Turns shaped as Pi writes them (the user's message, a tool call, its
  // result, the answer), a checkpoint keeping the last user message after
  // every kCheckpointEvery entries, kEntries entries after the header.
  void write_session() {
    // The stream is closed when this method returns, which flushes the last entries before
    // write_projection opens the same file.
    fs::create_directories(session_file.parent_path());
    std::ofstream out(session_file, std::ios::binary | std::ios::trunc);
    out << write_compact(
               ordered_json{{"type", "session"}, {"version", 3}, {"id", kSession}, {"timestamp", kAt}, {"cwd", "/tmp"}})
        << "\n";
    const ordered_json user_content = ordered_json::array({{{"type", "text"}, {"text", "Please look at the file."}}});
    const ordered_json call_content = ordered_json::array(
        {{{"type", "toolCall"}, {"id", "call"}, {"name", "read"}, {"arguments", {{"path", "src/main.cpp"}}}}});
    const ordered_json result_content = ordered_json::array({{{"type", "text"}, {"text", std::string(40, 'r')}}});
    const ordered_json answer_content = ordered_json::array({{{"type", "text"}, {"text", "Done."}}});
    std::string parent;
    std::string last_user;
    size_t checkpoints = 0;
    // Advances on messages only. A checkpoint can therefore fall inside a turn, and the turn
    // carries on after it: e3899 is a checkpoint, e3898 before it is the tool result and e3900
    // after it is the answer.
    size_t step = 0;  // the place in the current turn
    for (size_t n = 0; n < kEntries; ++n) {
      const std::string id = "e" + std::to_string(n);
      ordered_json entry{{"type", "message"}, {"id", id}};
      // The first entry has no parent; each later one names the entry just before it, checkpoints
      // included, so the file is one unbranched chain.
      if (!parent.empty()) entry["parentId"] = parent;
      entry["timestamp"] = kAt;
      // The first checkpoint is entry 3899 and the 255th is entry 994499. The count is needed
      // because entry 998399 would otherwise become a 256th, past the limit.
      if (n % kCheckpointEvery == kCheckpointEvery - 1 && checkpoints < kCheckpoints) {
        entry["type"] = "compaction";
        entry["summary"] = std::string(2000, 's');
        // The latest user message, which for the checkpoint e3899 is e3896. One always exists
        // here, since the first entry is a user message and the first checkpoint comes much later.
        entry["firstKeptEntryId"] = last_user;
        entry["tokensBefore"] = 90000;
        ++checkpoints;
      } else {
        static const char* const kRoles[] = {"user", "assistant", "toolResult", "assistant"};
        // Indexed by step in parallel with kRoles, so both arrays must keep the same order;
        // write_projection also relies on step 0 being the user and step 3 the answer.
        const ordered_json* const kContents[] = {&user_content, &call_content, &result_content, &answer_content};
        ordered_json message{{"role", kRoles[step]}, {"content", *kContents[step]}, {"timestamp", 1767323045678}};
        if (step == 2) message["toolCallId"] = "call";
        entry["message"] = std::move(message);
        if (step == 0) last_user = id;
        // With 1,000,000 entries and 255 checkpoints there are 999,745 messages, which make
        // 249,936 full turns and one last user message without an answer.
        if (step == 3) ++turns;
        step = (step + 1) % 4;
      }
      out << write_compact(entry) << "\n";
      parent = id;
    }
  }

  // The stored conversation: one reconciliation turn per answered user
  // message, with the Pi entries of both.
  void write_projection() const {
    // Reads one line at a time, so only the current entry and the growing turn list are in memory,
    // not the parsed session.
    std::ifstream in(session_file, std::ios::binary);
    ordered_json list = ordered_json::array();
    std::string line;
    std::string user;
    size_t turn = 0;
    int step = 0;
    while (std::getline(in, line)) {
      ordered_json entry = ordered_json::parse(line);
      // Skips the header and the checkpoints, neither of which advanced the step in write_session,
      // so the count here stays aligned with the roles written there.
      if (entry["type"] != "message") continue;
      const std::string& id = entry["id"].get_ref<const std::string&>();
      // Copied, because id refers into entry, which is gone by the time the answer is reached
      // three messages later.
      if (step == 0) user = id;
      if (step == 3) {
        // Added only at the answer, so the unanswered user message at the end of the session gets
        // no turn.
        list.push_back(
            {{"turnId", "turn-" + std::to_string(++turn)}, {"pi", {{"userEntryId", user}, {"assistantEntryId", id}}}});
      }
      step = (step + 1) % 4;
    }
    bench::put(projection_file,
               write_compact(ordered_json{{"conversation", {{"id", kThread}, {"reconciliation", {{"turns", list}}}}},
                                          {"schemaVersion", "1.0.0"}}));
  }

  SegmentCoordinates at() const { return {kJourney, kThread, 1, kSession}; }

  // Takes the bound home afresh on each call, so that cost is part of each measured refresh;
  // load() does the same.
  Result<ordered_json> refresh() {
    BoundHome home = app->bound_home();
    return refresh_conversation_segments(app->states().journey_projection_persistence, home, at(),
                                         session_file.string());
  }

  Result<std::optional<ordered_json>> load() {
    BoundHome home = app->bound_home();
    return load_conversation_segments(home, at());
  }
};

SegmentWorld& world() {
  // Built on first use and shared by all the benchmarks here, so the large session is written once
  // per process. Its destructor removes the folder at normal exit.
  static SegmentWorld instance;
  return instance;
}

// The world, its manifest refreshed once; nullptr (the benchmark skipped)
// when it could not be made.
SegmentWorld* ready(benchmark::State& state) {
  SegmentWorld& w = world();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return nullptr;
  }
  // Only the first benchmark to get here pays for this refresh, and it happens before any timing
  // loop starts. The load benchmarks depend on it, as they need a manifest on disk.
  if (!fs::exists(w.manifest_file)) {
    Result<ordered_json> made = w.refresh();
    if (!made) {
      std::fprintf(stderr, "the refresh failed: %s\n", made.error().c_str());
      state.SkipWithError("refresh failed");
      return nullptr;
    }
    // The 255 checkpoints cut the branch into 256 segments, the last one being what follows the
    // final checkpoint. The entry count leaves out the session header.
    if ((*made)["segments"].size() != kCheckpoints + 1 || (*made)["sourceEntryCount"] != kEntries) {
      state.SkipWithError("unexpected manifest");
      return nullptr;
    }
  }
  return &w;
}

void BM_SegmentsRefresh(benchmark::State& state) {
  SegmentWorld* w = ready(state);
  if (w == nullptr) return;
  for (auto _ : state) {
    Result<ordered_json> manifest = w->refresh();
    // SkipWithError does not leave the loop by itself, hence the return.
    if (!manifest) return state.SkipWithError(manifest.error().c_str());
    benchmark::DoNotOptimize(manifest);
  }
  // Both inputs are counted, exactly as in the plain read, so the two reported byte rates can be
  // compared directly.
  const uint64_t bytes = fs::file_size(w->session_file) + fs::file_size(w->projection_file);
  state.counters["session_MiB"] = static_cast<double>(fs::file_size(w->session_file)) / (1024.0 * 1024.0);
  state.counters["stored_MiB"] = static_cast<double>(fs::file_size(w->projection_file)) / (1024.0 * 1024.0);
  state.counters["turns"] = static_cast<double>(w->turns);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
// Wall-clock time is used because waiting for the disk would not show up as CPU time.
BENCHMARK(BM_SegmentsRefresh)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

// The refresh's baseline: the session file and the stored conversation
// read once each, nothing else.
void BM_SegmentsRefreshPlainRead(benchmark::State& state) {
  SegmentWorld* w = ready(state);
  if (w == nullptr) return;
  for (auto _ : state) {
    // Both strings stay alive until the end of the iteration, so each pass also allocates and
    // frees room for both files.
    Result<std::string> session = read_bounded_file(w->session_file, kSegmentSourceMaxBytes);
    Result<std::string> stored = read_bounded_file(w->projection_file, kSegmentSourceMaxBytes);
    if (!session || !stored) return state.SkipWithError("read failed");
    benchmark::DoNotOptimize(session);
    benchmark::DoNotOptimize(stored);
  }
  const uint64_t bytes = fs::file_size(w->session_file) + fs::file_size(w->projection_file);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SegmentsRefreshPlainRead)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

void BM_SegmentsLoad(benchmark::State& state) {
  SegmentWorld* w = ready(state);
  if (w == nullptr) return;
  for (auto _ : state) {
    Result<std::optional<ordered_json>> manifest = w->load();
    // Two failures are told apart by the type, an error and an absent manifest; either one ends
    // the run, since ready() left a manifest in place.
    if (!manifest || !*manifest) return state.SkipWithError("load failed");
    benchmark::DoNotOptimize(manifest);
  }
  state.counters["manifest_KiB"] = static_cast<double>(fs::file_size(w->manifest_file)) / 1024.0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(w->manifest_file)));
}
BENCHMARK(BM_SegmentsLoad)->Unit(benchmark::kMicrosecond)->MinTime(2)->UseRealTime();

void BM_SegmentsLoadPlainRead(benchmark::State& state) {
  SegmentWorld* w = ready(state);
  if (w == nullptr) return;
  for (auto _ : state) {
    // Reads the same file as the load but parses nothing, so the gap between the two is the cost
    // of everything load() does beyond reading.
    Result<std::string> text = read_bounded_file(w->manifest_file, kSegmentManifestMaxBytes);
    if (!text) return state.SkipWithError("read failed");
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(w->manifest_file)));
}
BENCHMARK(BM_SegmentsLoadPlainRead)->Unit(benchmark::kMicrosecond)->MinTime(2)->UseRealTime();

// The peak memory of one refresh (argument 0) or of the plain read of the
// session and the stored conversation (argument 1), in MiB and against the
// session file.
void BM_SegmentsRefreshPeakMemory(benchmark::State& state) {
  // Called in the parent, so building the world and the first refresh are done before the child is
  // measured.
  SegmentWorld* w = ready(state);
  if (w == nullptr) return;
  const bool plain = state.range(0) == 1;
  for (auto _ : state) {
    std::optional<uint64_t> added = bench::added_in_child([&] {
      if (!plain) return w->refresh().ok();
      Result<std::string> session = read_bounded_file(w->session_file, kSegmentSourceMaxBytes);
      Result<std::string> stored = read_bounded_file(w->projection_file, kSegmentSourceMaxBytes);
      return session.ok() && stored.ok();
    });
    if (!added) return state.SkipWithError("child failed");
    const double session = static_cast<double>(fs::file_size(w->session_file));
    // The added memory is in KiB. For example, 512,000 KiB is reported as 500 MiB, and against a
    // session of 262,144,000 bytes it gives a times_session of 2.
    state.counters["added_MiB"] = static_cast<double>(*added) / 1024.0;
    state.counters["times_session"] = static_cast<double>(*added) * 1024.0 / session;
  }
}
// One iteration is enough: the counters are overwritten rather than summed, so further children
// would only replace the figures.
BENCHMARK(BM_SegmentsRefreshPeakMemory)->Arg(0)->Arg(1)->ArgName("plain")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillmar
