// The voice component's install of a 768 MiB model from a TLS server on
// 127.0.0.1 (loopback throughput, progress events per second, peak memory),
// against the bare download of the same file; and the decoding of a
// transcription's `wav` argument (a 9,604,096-byte recording, about 35 MB
// of JSON numbers) through the dispatcher, against parsing the same text.
//
// Needs QUILLMAR_BUILD_DIR (for the host runtime's node that runs the TLS
// stand-in) and openssl.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/fake_desktop.h"
#include "common/temp_folder.h"
#include "common/tls_stand_in.h"
#include "main/app.h"
#include "main/command_table.h"
#include "main/dispatcher.h"
#include "support/hash.h"
#include "support/json.h"
#include "voice_transcription/voice_install.h"
#include "voice_transcription/voice_manifest.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;

// Two pairs of benchmarks each share an input made once on first use: the served files for the
// download and the install, the argument text for the parse and the dispatcher. In each pair the
// bare run is the floor for the fuller one. Peak memory is measured apart from the timed loops, in
// a forked child.
constexpr uint64_t kModelBytes = 805306368;  // 768 MiB, the model cap
constexpr size_t kWavBytes = 9604096;

struct Served {
  testing::TempFolder folder;
  testing::TlsStandIn server;
};

// The server, a 768 MiB model and a tiny executable, made once.
Served& served() {
  static Served* s = [] {
    auto* out = new Served;
    std::string model(kModelBytes, '\0');
    // One byte in every 4096 is set to the block's number, cut to eight bits: block 1 gets 1, and
    // block 256, at 1 MiB, is back to 0.
    for (size_t i = 0; i < model.size(); i += 4096) model[i] = static_cast<char>(i / 4096);
    // The stream is a temporary, so the file is flushed and closed by the end of this statement,
    // before anything is served from it.
    std::ofstream(out->folder / "model.bin", std::ios::binary) << model;
    std::ofstream(out->folder / "engine", std::ios::binary) << "#!/bin/sh\n";
    // The hash and size describe the script written above, which is 10 bytes long; a change to
    // that text must be made in all three places.
    ordered_json exe{{"platform", "linux"},
                     {"architecture", "x64"},
                     {"fileName", "engine"},
                     {"url", out->server.url("/engine")},
                     {"sha256", sha256_hex("#!/bin/sh\n")},
                     {"sizeBytes", 10}};
    ordered_json m{{"id", "large"},
                   {"fileName", "model.bin"},
                   {"url", out->server.url("/model.bin")},
                   {"sha256", sha256_hex(model)},
                   {"sizeBytes", kModelBytes}};
    // The braces around exe and m make arrays of one element, since neither is a name and value
    // pair.
    ordered_json manifest{{"schemaVersion", "1.0.0"},
                          {"product", "Solvan Desktop"},
                          {"component", "whisper.cpp"},
                          {"componentVersion", "bench"},
                          {"executables", {exe}},
                          {"defaultModel", "large"},
                          {"models", {m}}};
    // The routes come last because the manifest holds addresses taken from the running server. The
    // manifest is served from memory, the two files by their paths.
    out->server.set_routes({{"/m.json", {{"body", write_compact(manifest)}}},
                            {"/engine", {{"bodyFile", (out->folder / "engine").string()}}},
                            {"/model.bin", {{"bodyFile", (out->folder / "model.bin").string()}}}});
    // The model string is local to this lambda, so its 768 MiB are released before any measurement
    // begins.
    return out;
  }();
  return *s;
}

// Runs `work` in a fresh child; its peak resident set in MiB, or -1.
template <typename Work>
double peak_in_child(Work work) {
  pid_t pid = ::fork();
  // _exit skips the exit handlers and static destructors copied from the parent, so the child
  // cannot tear down what the parent still uses. The exit status carries the answer of `work`.
  if (pid == 0) ::_exit(work() ? 0 : 1);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  // A child that crashed or whose work failed gives -1, so its memory is not reported as a real
  // peak.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  // Linux gives ru_maxrss in KiB: 204800 becomes 200 MiB.
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_ModelDownloadBare(benchmark::State& state) {
  Served& s = served();
  voice_transcription::HttpClient client = *voice_transcription::http_client(HttpsTrust{s.server.ca_file()});
  for (auto _ : state) {
    Result<std::string> body = voice_transcription::download(client, s.server.url("/model.bin"), kModelBytes, nullptr);
    if (!body) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kModelBytes));
}

void BM_Install768MiBModel(benchmark::State& state) {
  Served& s = served();
  for (auto _ : state) {
    // A new folder for each iteration, so no install finds the files of the one before. The
    // folder, counter and pool are declared before the install that refers to them and so outlive
    // it.
    testing::TempFolder app_data;
    std::atomic<uint64_t> events{0};
    TaskPool pool("bench-blocking", 0, 2);
    voice_transcription::VoiceInstall install{[&]() -> Result<fs::path> { return app_data.path(); },
                                              *voice_transcription::http_client(HttpsTrust{s.server.ca_file()}),
                                              s.server.url("/m.json"),
                                              [&](const std::string&, const ordered_json&) { ++events; }, pool};
    // This clock leaves out the making of the folder, pool and client, which the benchmark's own
    // time includes.
    auto start = Clock::now();
    Result<voice_transcription::VoiceComponentStatus> status =
        voice_transcription::install_component(install, std::nullopt);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!status || status->state != "ready") state.SkipWithError("install failed");
    // Assigned anew each time round, so the counters report the last iteration.
    state.counters["events_per_s"] = static_cast<double>(events.load()) / seconds;
    state.counters["events"] = static_cast<double>(events.load());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kModelBytes));
  state.counters["peak_rss_MiB"] = peak_in_child([&] {
    testing::TempFolder app_data;
    // The pool is made inside the child because threads do not survive a fork.
    TaskPool pool("bench-blocking", 0, 2);
    voice_transcription::VoiceInstall install{[&]() -> Result<fs::path> { return app_data.path(); },
                                              *voice_transcription::http_client(HttpsTrust{s.server.ca_file()}),
                                              s.server.url("/m.json"), [](const std::string&, const ordered_json&) {},
                                              pool};
    return voice_transcription::install_component(install, std::nullopt).ok();
  });
}

// The argument text the page sends for the largest recording.
const std::string& wav_arguments() {
  static const std::string text = [] {
    std::string wav(kWavBytes, '\0');
    // 131 is odd, so every 256 bytes in a row hold each value once. Written as JSON they take 658
    // digits and 256 commas, 914 characters.
    for (size_t i = 0; i < wav.size(); ++i) wav[i] = static_cast<char>((i * 131) & 0xFF);
    std::string out = "{\"wav\":[";
    for (size_t i = 0; i < wav.size(); ++i) {
      if (i) out += ',';
      // Plain char may be signed: without the cast, byte 131 would be written as -125.
      out += std::to_string(static_cast<unsigned char>(wav[i]));
    }
    return out + "],\"language\":null}";
  }();
  return text;
}

void BM_WavArgumentParseBare(benchmark::State& state) {
  const std::string& text = wav_arguments();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Parse, decode by the command's row and run the body, which refuses the
// recording after testing it (nothing is installed).
void BM_WavArgumentThroughTheDispatcher(benchmark::State& state) {
  const std::string& text = wav_arguments();
  // Declared before the app, which is built on it, and so destroyed after it.
  testing::FakeDesktop desktop;
  App app(desktop);
  const CommandSpec* spec = find_command("voice_transcription_transcribe");
  for (auto _ : state) {
    // The parse is inside the loop, as in the bare benchmark, so the difference between the two is
    // the dispatcher's share.
    Result<nlohmann::ordered_json> answer = run_command(app, *spec, nlohmann::json::parse(text));
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["text_MB"] = static_cast<double>(text.size()) / 1e6;
  // The refusal is the expected outcome, so the child succeeds when the command does not; an
  // accepted recording would show as -1.
  state.counters["peak_rss_MiB"] =
      peak_in_child([&] { return !run_command(app, *spec, nlohmann::json::parse(text)).ok(); });
}

// Two iterations already move 1,610,612,736 bytes. Wall time is used because waiting on the
// network does not count as CPU time.
BENCHMARK(BM_ModelDownloadBare)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_Install768MiBModel)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_WavArgumentParseBare)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WavArgumentThroughTheDispatcher)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace quillmar
