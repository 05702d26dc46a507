// Relay of a Pi child's output to the page's event sink: lines per second
// from a flooding fake Pi through a whole turn, against reading the same
// flood with no events; and the latency one line adds between the child's
// write and the sink, against the same pipe read bare. And the runtime
// channel check the window runs, on the same bound home with Pi installed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_home.h"
#include "home_state/home_state.h"
#include "invocation_admission/admission.h"
#include "main/app.h"
#include "main/app_config.h"
#include "main/app_parts.h"
#include "pi_events/pi_process_events.h"
#include "pi_toolchain/app_pi.h"
#include "pi_worker/output_readers.h"
#include "pi_worker/turn_worker.h"
#include "runtime_channel/runtime_diagnostic.h"
#include "runtime_channel/runtime_profile.h"
#include "solvan_home/home_binding.h"
#include "solvan_host_bridge/runtime_dir.h"
#include "support/json.h"
#include "support/kept_reads.h"
#include "turn_journal/turn_journal_store.h"

namespace quillmar {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr size_t kFloodLines = 200000;
constexpr size_t kFloodBytes = 100;
constexpr size_t kLatencyLines = 2000;

using bench::put;

// Counts the turn's "stdout" events and notes when each arrived.
class SinkDesktop : public Desktop {
 public:
  void emit(const std::string&, const nlohmann::ordered_json& payload) override {
    const std::string& kind = payload["kind"].get_ref<const std::string&>();
    std::lock_guard<std::mutex> lock(mu);
    if (kind == "stdout") {
      if (lines == 0) first_line = payload["content"].get<std::string>();
      ++lines;
      last = Clock::now();
    } else if (kind == "done" || kind == "error") {
      ended = true;
      ended_at = Clock::now();
      if (kind == "error") last_error = payload["content"].get<std::string>();
    }
    cv.notify_all();
  }
  void exit(int) override {}
  void pick(const PickerRequest&, std::function<void(std::vector<fs::path>)> done) override { done({}); }
  void show_message(const MessageDialog&, std::function<void()> done) override { done(); }
  Status open(const std::string&) override { return {}; }
  Status reveal(const fs::path&) override { return {}; }
  Window* main_window() override { return nullptr; }

  void reset() {
    std::lock_guard<std::mutex> lock(mu);
    lines = 0;
    ended = false;
  }

  std::mutex mu;
  std::condition_variable cv;
  size_t lines = 0;
  bool ended = false;
  std::string last_error;
  std::string first_line;
  Clock::time_point last;
  Clock::time_point ended_at;
};

// A bound home whose application Pi is the fake Pi, below a fresh folder.
struct World {
  fs::path root;
  fs::path session;
  SinkDesktop desktop;
  std::unique_ptr<App> app;
  RunAuthority authority;
  std::string error;
  // When the last bare run or turn began, and the bare run's first line.
  std::chrono::system_clock::time_point began;
  std::string first_line;
  // The command the last turn ran Pi with.
  std::optional<SpawnOptions> turn_command;

  World() {
    bench::BenchHome made = bench::make_bench_home();
    root = made.root;
    error = made.error;
    if (!error.empty()) return;
    const fs::path& data = made.data;
    const fs::path& runtime = made.runtime;
    Result<PinnedPi> pins = pinned_pi(runtime);
    fs::path package = install_dir(data, *pins) / "node_modules" / pins->package;
    put(install_dir(data, *pins) / kInstallReceiptFile, ordered_json{{"package", pins->package},
                                                                     {"version", pins->version},
                                                                     {"lockfileSha256", pins->lockfile_sha256},
                                                                     {"bin", "fake-pi.mjs"}}
                                                            .dump());
    fs::path source = fs::path(__FILE__).parent_path().parent_path() / "stand-ins" / "fake-pi" / "fake-pi.mjs";
    const fs::path fake = package / "fake-pi.mjs";
    fs::create_directories(package);
    fs::copy_file(source, fake, fs::copy_options::overwrite_existing);
    ::chmod(fake.c_str(), 0755);

    app = std::make_unique<App>(desktop);
    Result<fs::path> state = home_state_dir(app->homes());
    if (!state) {
      error = state.error();
      return;
    }
    session = *state / "pi-sessions" / "pi-session-1.jsonl";
    put(session, R"({"type":"session","version":3,"id":"pi-session-1","cwd":"/tmp"})"
                 "\n");
    authority.schema_version = "0.1.0";
    authority.journey_id = "journey-1";
    authority.thread_id = "thread-1";
    authority.harness_conversation_id = "thread-1";
    authority.turn_id = "turn-1";
    authority.generation = 1;
    authority.pi_session_id = "pi-session-1";
    authority.pi_session_file = session.string();
    authority.solvan_conversation_id = "solvan-1";
    authority.activation_receipt_activated_at = "2026-01-02T03:04:05.678Z";
    authority.harness_user_message_id = "user-1";
    authority.harness_assistant_message_id = "assistant-1";
  }
};

World& world() {
  static World instance;
  return instance;
}

// One whole raw-mode turn of the fake Pi, from admission to its worker's
// end; nothing when it was not admitted.
std::optional<double> timed_turn(World& w, int run) {
  w.desktop.reset();
  RunAuthority a = w.authority;
  a.run_id = "run-" + std::to_string(run);
  a.harness_user_message_id = "user-" + a.run_id;
  ProviderConfig config{"pi", {}, false, false, "raw"};
  auto finished = std::make_shared<std::promise<void>>();
  PiWorkerStart start{
      a, "quillmar-pi-journey-1", [&w, app = w.app.get(), a, config, finished](RunTarget target) {
        ManagedStates& states = app->states();
        BuildTurnCommand build = [&w, app, a, config](BoundHome& home, auto& guard) {
          Result<TurnCommand> built = build_turn_command(
              {home, app->states().solvan_host, key_place(*app), app->events()}, a, config, "flood", guard);
          if (built) w.turn_command = built->command;
          return built;
        };
        run_pi_process(PiTurn{&states.pi_process, &states.journey_projection_persistence, app->bound_home(),
                              app->events(), std::move(build), target, "flood", config, a});
        finished->set_value();
      }};
  w.began = std::chrono::system_clock::now();
  Clock::time_point begin = Clock::now();
  BoundHome home = w.app->bound_home();
  AdmissionServices admission{w.app->states().compaction, w.app->states().solvan_append_outbox,
                              turn_journals(*w.app, home)};
  auto started = reserve_then_start(w.app->states().pi_process, admission, a, config, std::move(start));
  if (!started.ok()) return std::nullopt;
  finished->get_future().wait();
  double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  PiProcessState& registry = w.app->states().pi_process;
  PoisonMutex::Guard guard = registry.mutex.lock();
  (void)registry.registry().release_lease(started.value());
  return seconds;
}

// The processor `pid` last ran on, from /proc; -1 when unknown.
int processor_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t at = text.rfind(')');
  if (at == std::string::npos) return -1;
  // The fields after the name start with the third, the state; the
  // processor is the 39th.
  std::istringstream fields(text.substr(at + 1));
  std::string field;
  for (int i = 3; i <= 39; ++i) {
    if (!(fields >> field)) return -1;
  }
  return std::atoi(field.c_str());
}

// The fake Pi run bare as the turn runs it: the command of the last turn
// built (its program, arguments, environment and working folder; one turn
// is run first when none was), spawned, its output read to the end, reaped.
// `moved` tells whether the child, once started, ran on another processor
// than the thread that spawned it.
std::optional<double> timed_bare_run(World& w, size_t& lines, bool* moved = nullptr) {
  if (!w.turn_command) (void)timed_turn(w, 0);
  if (!w.turn_command) return std::nullopt;
  SpawnOptions options = *w.turn_command;
  w.began = std::chrono::system_clock::now();
  Clock::time_point begin = Clock::now();
  const int spawning_processor = ::sched_getcpu();
  Result<ChildProcess> child = spawn(options);
  if (!child) return std::nullopt;
  // The spawn returns once the child has executed its program, so it runs
  // where the system placed it at that step.
  if (moved) *moved = processor_of(child->pid()) != spawning_processor;
  PiLineSource source(::dup(child->stdout_fd()));
  lines = 0;
  pump_lines(
      source,
      [&](const std::string& line) {
        if (lines++ == 0) w.first_line = line;
      },
      [](const std::string&) {});
  child->close_stdin();
  child->wait();
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

// The flushes a turn start makes before Pi starts: its journal replaced
// durably twice (admitted, then running), each a write, its fsync, a rename
// and the folder's fsync, four fsyncs and two renames in all. Made bare in
// the same file system with files of the journal's size: the floor the
// turn adds to a bare run.
double timed_flushes(World& w) {
  const std::filesystem::path folder = w.root / "flush-floor";
  std::filesystem::create_directories(folder);
  BoundHome home = w.app->bound_home();
  Result<fs::path> journal = turn_journal_path(home, w.authority.journey_id);
  std::error_code error;
  const uintmax_t size = journal ? fs::file_size(*journal, error) : 0;
  const std::string bytes(error || size == 0 ? 1024 : static_cast<size_t>(size), 'f');
  Clock::time_point begin = Clock::now();
  for (int i = 0; i < 2; ++i) {
    const std::filesystem::path temporary = folder / "journal.json.tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) < 0 || ::fsync(fd) != 0) std::abort();
    ::close(fd);
    if (::rename(temporary.c_str(), (folder / "journal.json").c_str()) != 0) std::abort();
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || ::fsync(dir) != 0) std::abort();
    ::close(dir);
  }
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

void use_script(World& w, const std::string& script) { put(w.session.string() + ".script.json", script); }

std::string flood_script() {
  return "[{\"flood\":" + std::to_string(kFloodLines) + ",\"bytes\":" + std::to_string(kFloodBytes) + "}]";
}

void BM_RelayFloodThroughWorker(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  use_script(w, flood_script());
  int run = 0;
  for (auto _ : state) {
    std::optional<double> seconds = timed_turn(w, ++run);
    if (!seconds) return state.SkipWithError("the turn was not admitted");
    state.SetIterationTime(*seconds);
    if (w.desktop.lines != kFloodLines) {
      std::string text = "lines were lost: " + std::to_string(w.desktop.lines) + "; " + w.desktop.last_error;
      return state.SkipWithError(text.c_str());
    }
  }
  state.counters["lines_per_s"] =
      benchmark::Counter(static_cast<double>(kFloodLines) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RelayFloodThroughWorker)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same fake Pi flood, read line by line with no events and no turn.
void BM_FloodBaselineBareRead(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  use_script(w, flood_script());
  for (auto _ : state) {
    size_t lines = 0;
    std::optional<double> seconds = timed_bare_run(w, lines);
    if (!seconds) return state.SkipWithError("the fake Pi did not start");
    state.SetIterationTime(*seconds);
    if (lines != kFloodLines) return state.SkipWithError("lines were lost");
  }
  state.counters["lines_per_s"] =
      benchmark::Counter(static_cast<double>(kFloodLines) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FloodBaselineBareRead)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// A short turn: the fake Pi writes one line and ends. Through the worker
// (admission, journal steps, supervision, "done") and bare, alternately,
// so both see the same load; the medians, their ratio and difference, and
// the fastest of each; and the time from Pi's last line to "done" (Pi's
// exit, the supervisor noticing it, the terminal journal step). The bare
// run is made twice: from the calling thread, and from a thread started
// for it, as the turn starts Pi from a worker thread of its own. A child
// of a thread created just before is moved to another processor as it
// executes its program, where it starts with cold caches; the calling
// thread's child stays on its processor, where the last fake Pi ran. The
// share of each kind of bare child that was moved is reported.
// The floor's flushes follow a run of the fake Pi, as the turn's do: a
// flush after an idle spell costs more than one right after another. The
// CPU time of each run's child shows whether both did the same work.
const std::string kShortScript = R"([{"startedAt":true}])";

// From w.began to the start of the process whose first line was `line`
// (the fake Pi's "startedAt"), in ms.
double started_after(const World& w, const std::string& line) {
  const double began = std::chrono::duration<double, std::milli>(w.began.time_since_epoch()).count();
  return std::stod(line) - began;
}

double child_cpu_ms() {
  struct rusage usage;
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_ShortTurnAgainstBareRun(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  use_script(w, kShortScript);
  std::vector<double> turns, bare, thread_bare, flushed, tails, starts, bare_starts, thread_bare_starts, bare_cpu,
      turn_cpu;
  int run = 1000;
  int bare_moved = 0, thread_bare_moved = 0;
  for (auto _ : state) {
    size_t lines = 0;
    double cpu = child_cpu_ms();
    bool moved = false;
    std::optional<double> alone = timed_bare_run(w, lines, &moved);
    if (!alone || lines != 1) return state.SkipWithError("the fake Pi did not run");
    bare_moved += moved;
    bare_cpu.push_back(child_cpu_ms() - cpu);
    bare_starts.push_back(started_after(w, w.first_line));
    bare.push_back(*alone * 1e3);
    // After a run of the fake Pi, as the turn's own flushes are.
    flushed.push_back(timed_flushes(w) * 1e3);
    std::optional<double> threaded;
    std::thread([&] { threaded = timed_bare_run(w, lines, &moved); }).join();
    if (!threaded || lines != 1) return state.SkipWithError("the fake Pi did not run");
    thread_bare_moved += moved;
    thread_bare_starts.push_back(started_after(w, w.first_line));
    thread_bare.push_back(*threaded * 1e3);
    cpu = child_cpu_ms();
    std::optional<double> turn = timed_turn(w, ++run);
    if (!turn || w.desktop.lines != 1) return state.SkipWithError("the fake Pi did not run");
    turn_cpu.push_back(child_cpu_ms() - cpu);
    starts.push_back(started_after(w, w.desktop.first_line));
    turns.push_back(*turn * 1e3);
    tails.push_back(std::chrono::duration<double, std::milli>(w.desktop.ended_at - w.desktop.last).count());
    state.SetIterationTime(*turn);
  }
  state.counters["turn_ms"] = median(turns);
  state.counters["bare_child_cpu_ms"] = median(bare_cpu);
  state.counters["turn_child_cpu_ms"] = median(turn_cpu);
  state.counters["bare_ms"] = median(bare);
  state.counters["ratio"] = median(turns) / median(bare);
  state.counters["turn_min_ms"] = *std::min_element(turns.begin(), turns.end());
  state.counters["bare_min_ms"] = *std::min_element(bare.begin(), bare.end());
  state.counters["extra_ms"] = median(turns) - median(bare);
  state.counters["flushes_ms"] = median(flushed);
  state.counters["ratio_to_bare_and_flushes"] = median(turns) / (median(bare) + median(flushed));
  state.counters["output_to_done_ms"] = median(tails);
  // Admission to Pi's process start, against a bare spawn to the process's
  // start plus the flushes.
  state.counters["start_ms"] = median(starts);
  state.counters["bare_start_ms"] = median(bare_starts);
  state.counters["start_ratio_to_bare_and_flushes"] = median(starts) / (median(bare_starts) + median(flushed));
  // The same against the bare run made from a thread of its own, as the
  // turn's worker thread is.
  state.counters["thread_bare_ms"] = median(thread_bare);
  state.counters["ratio_to_thread_bare_and_flushes"] = median(turns) / (median(thread_bare) + median(flushed));
  state.counters["thread_bare_start_ms"] = median(thread_bare_starts);
  state.counters["start_ratio_to_thread_bare_and_flushes"] =
      median(starts) / (median(thread_bare_starts) + median(flushed));
  const double runs = static_cast<double>(state.iterations());
  state.counters["bare_moved_share"] = bare_moved / runs;
  state.counters["thread_bare_moved_share"] = thread_bare_moved / runs;
}
BENCHMARK(BM_ShortTurnAgainstBareRun)->Iterations(60)->UseManualTime()->Unit(benchmark::kMillisecond);

// Forgets every kept check: file texts and digests, the resolved install,
// the bound home.
void forget_kept_checks() {
  forget_kept_reads();
  forget_kept_runtime_install();
  forget_kept_home_binding();
}

// inspect_runtime_channel as its command body calls it, with what the
// checks read kept (the files are older than the settle time) or forgotten
// before every call (every pin, receipt and module read and hashed again).
void inspect_channel(benchmark::State& state, bool keep) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  std::this_thread::sleep_for(kKeptReadSettle + std::chrono::milliseconds(100));
  forget_kept_checks();
  for (auto _ : state) {
    if (!keep) forget_kept_checks();
    BoundHome home = w.app->bound_home();
    Result<ordered_json> got = inspect_runtime_channel(home, application_context().identifier);
    if (!got || !got->value("piInstalled", false)) return state.SkipWithError("the channel did not validate");
    benchmark::DoNotOptimize(got);
  }
}
void BM_InspectRuntimeChannelKept(benchmark::State& state) { inspect_channel(state, true); }
void BM_InspectRuntimeChannelReadAgain(benchmark::State& state) { inspect_channel(state, false); }
BENCHMARK(BM_InspectRuntimeChannelKept)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InspectRuntimeChannelReadAgain)->Unit(benchmark::kMicrosecond);

// A `cat` child echoes one RPC-sized line at a time; the time from our write
// to the line's arrival, through the turn's output reader and the event sink
// (relay) or through a bare line reader (baseline).
const std::string kRpcLine =
    R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","contentIndex":0,"delta":")" +
    std::string(200, 'w') +
    R"("},"usage":{"input":602,"output":8}})"
    "\n";

void report_latency(benchmark::State& state, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

ChildProcess cat_child() {
  SpawnOptions options;
  options.argv = {"/bin/cat"};
  options.stdin_mode = Stdio::Pipe;
  Result<ChildProcess> child = spawn(options);
  return std::move(child).value();
}

void BM_LineLatencyRelay(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  std::vector<double> micros;
  for (auto _ : state) {
    w.desktop.reset();
    auto child = std::make_shared<PiChildProcess>(cat_child(), true);
    PiOutputReaders readers;
    readers.start(w.app->events(), journal_authority(w.authority), child, true, std::make_shared<StderrCaptureBox>());
    for (size_t i = 0; i < kLatencyLines; ++i) {
      Clock::time_point sent = Clock::now();
      (void)child->child.write_stdin(kRpcLine);
      std::unique_lock<std::mutex> lock(w.desktop.mu);
      w.desktop.cv.wait(lock, [&] { return w.desktop.lines == i + 1; });
      micros.push_back(std::chrono::duration<double, std::micro>(w.desktop.last - sent).count());
    }
    child->child.close_stdin();
    readers.join();
  }
  report_latency(state, micros);
}
BENCHMARK(BM_LineLatencyRelay)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LineLatencyBaseline(benchmark::State& state) {
  std::vector<double> micros;
  for (auto _ : state) {
    ChildProcess child = cat_child();
    std::mutex mu;
    std::condition_variable cv;
    size_t lines = 0;
    Clock::time_point last;
    std::thread reader([&, fd = ::dup(child.stdout_fd())] {
      PiLineSource source(fd);
      pump_lines(
          source,
          [&](const std::string&) {
            std::lock_guard<std::mutex> lock(mu);
            ++lines;
            last = Clock::now();
            cv.notify_all();
          },
          [](const std::string&) {});
    });
    for (size_t i = 0; i < kLatencyLines; ++i) {
      Clock::time_point sent = Clock::now();
      (void)child.write_stdin(kRpcLine);
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return lines == i + 1; });
      micros.push_back(std::chrono::duration<double, std::micro>(last - sent).count());
    }
    child.close_stdin();
    reader.join();
  }
  report_latency(state, micros);
}
BENCHMARK(BM_LineLatencyBaseline)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillmar
