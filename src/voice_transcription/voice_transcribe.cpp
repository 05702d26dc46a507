/*
 * Turns one WAV recording into text by running the installed engine as a child process. transcribe
 * tests the recording, then the language hint, then looks up the component, and only when all
 * three pass hands run_transcription to the pool. That writes the audio to a TempAudio, starts the
 * engine on it, and polls for its end while read_to_end collects its output on another thread;
 * normalize_transcript then makes the text. The TempAudio is a local of the run, so the recording
 * is deleted on each way out of it.
 */
#include "voice_transcription/voice_transcribe.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "platform/process.h"
#include "support/files.h"
#include "support/task_pool.h"
#include "support/unicode.h"
#include "support/unique_fd.h"
#include "support/utf8.h"
#include "voice_transcription/voice_component.h"
#include "voice_transcription/voice_install.h"
#include "voice_transcription/voice_manifest.h"

namespace quillmar::voice_transcription {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxTranscriptChars = 51200;
constexpr uint32_t kMaxAudioSeconds = 300;

// Little-endian whatever the machine's own byte order. The caller must have checked that at + 1
// lies inside b, or at + 3 for le32. Going through unsigned char keeps bytes of 0x80 and above
// from being sign-extended.
uint16_t le16(std::string_view b, uint64_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

uint32_t le32(std::string_view b, uint64_t at) {
  return static_cast<uint32_t>(le16(b, at)) | static_cast<uint32_t>(le16(b, at + 2)) << 16;
}

// Reads `fd` (which it owns) to its end on a thread of its own; the future
// gives what was read. A read error ends the reading, keeping what came.
std::future<std::string> read_to_end(int fd) {
  // The promise is shared because the thread is detached and may outlast the caller: after a
  // time-out nobody takes the result, and dropping this future does not block as one from
  // std::async would.
  auto promise = std::make_shared<std::promise<std::string>>();
  std::future<std::string> out = promise->get_future();
  std::thread([fd, promise] {
    UniqueFd owner(fd);
    std::string buffer;
    char chunk[16 * 1024];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    owner.reset();
    promise->set_value(std::move(buffer));
  }).detach();
  return out;
}

}  // namespace

Result<uint32_t> validate_wav(std::string_view wav) {
  const uint64_t size = wav.size();
  if (size < 44 || size > kMaxWavBytes || wav.substr(0, 4) != "RIFF" || wav.substr(8, 4) != "WAVE") {
    return fail(kAudioInvalid);
  }
  bool fmt_seen = false;
  // Walks the chunks that follow the 12-byte header. Each round moves at on by at least 8, and
  // 64-bit sums cannot overflow with a 32-bit chunk length, so the walk ends at "data" or at the
  // bounds test. Chunks of other kinds are stepped over.
  for (uint64_t at = 12;;) {
    if (at + 8 > size) return fail(kAudioInvalid);
    std::string_view id = wav.substr(at, 4);
    const uint64_t chunk = le32(wav, at + 4);
    if (id == "fmt ") {
      if (at + 24 > size) return fail(kAudioInvalid);
      // Offsets count from the chunk's id: format 1 is PCM, then come the channel count, the
      // sample rate and, at 22, the bits per sample. The test above covers the last byte read, at
      // + 23.
      if (le16(wav, at + 8) != 1 || le16(wav, at + 10) != 1 || le32(wav, at + 12) != 16000 ||
          le16(wav, at + 22) != 16) {
        return fail(kAudioUnsupportedFormat);
      }
      fmt_seen = true;
    } else if (id == "data") {
      if (at + 8 + chunk > size || chunk == 0 || !fmt_seen) return fail(kAudioInvalid);
      const uint64_t samples = chunk / 2;
      // Two bytes make a sample, and a started second counts whole: 32,002 bytes are 16,001
      // samples, and (16,001 + 15,999) / 16,000 gives 2.
      const uint64_t seconds = (samples + 15999) / 16000;
      if (seconds > kMaxAudioSeconds) return fail(kAudioTooLong);
      return static_cast<uint32_t>(seconds);
    }
    // RIFF pads chunks to an even length, so a chunk of 5 bytes moves at on by 8 + 5 + 1 = 14.
    at += 8 + chunk + (chunk & 1);
  }
}

Result<std::string> validate_language(const std::optional<std::string>& hint) {
  if (!hint) return std::string("auto");
  std::string_view code = trim_white_space(*hint);
  if (code.empty() || code == "auto") return std::string("auto");
  if (code.size() == 2 && code[0] >= 'a' && code[0] <= 'z' && code[1] >= 'a' && code[1] <= 'z') {
    return std::string(code);
  }
  return fail(kLanguageInvalid);
}

std::string normalize_transcript(std::string_view output) {
  std::string joined;
  size_t start = 0;
  // The test is <= because after a final newline start equals the size, where substr still gives
  // an empty line. "[0 --> 2] a\n Hello \n\nworld" becomes "Hello world"; a line such as "[music]"
  // stays, as it has no arrow.
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    std::string_view line = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r' && end != std::string_view::npos) line.remove_suffix(1);
    line = trim_white_space(line);
    bool segment = !line.empty() && line.front() == '[' && line.find("-->") != std::string_view::npos;
    if (!line.empty() && !segment) {
      if (!joined.empty()) joined += ' ';
      joined.append(line);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Trimmed once more because the cut can fall just after a joining blank.
  return std::string(trim_white_space(utf8_first_chars(joined, kMaxTranscriptChars)));
}

Result<TempAudio> TempAudio::create(const std::filesystem::path& folder, std::string_view bytes) {
  NewFileOptions options;
  options.mode = 0600;
  options.exact_mode = 0600;
  options.exclusive = true;
  options.existing = ExistingEntry::Refuse;
  options.sync = false;
  const std::string stem = nonce();
  // A name already taken moves on to the next: stem.wav, stem-1.wav, up to stem-999.wav. Any other
  // failure ends the attempts at once.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::filesystem::path path =
        folder / (attempt == 0 ? stem + ".wav" : stem + "-" + std::to_string(attempt) + ".wav");
    Status written = write_new_file(path, bytes, options);
    if (written) return TempAudio(std::move(path));
    if (written.failure().step == FileStep::Create && written.failure().os_error == EEXIST) continue;
    // Past the Create step the file is this call's own, so a half-written one is removed. A failed
    // Create made nothing, and what stands at that path must not be touched.
    if (written.failure().step != FileStep::Create) ::unlink(path.c_str());
    return fail(kComponentUnavailable);
  }
  return fail(kComponentUnavailable);
}

TempAudio::~TempAudio() {
  // A moved-from object has an empty path, so just the last holder deletes the file.
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<TranscriptionRun> run_transcription(const std::filesystem::path& app_data,
                                           const std::filesystem::path& executable, const std::filesystem::path& model,
                                           std::string_view audio, const std::string& language,
                                           std::chrono::milliseconds limit) {
  if (!create_folder(tmp_dir(app_data), 0777)) return fail(kComponentUnavailable);
  Result<TempAudio> file = TempAudio::create(tmp_dir(app_data), audio);
  if (!file) return file.failure();
  // Taken after the audio is written, so neither the limit nor duration_ms includes that time.
  const Clock::time_point started = Clock::now();

  SpawnOptions options;
  options.argv = {
      executable.string(), "--model", lossy_utf8(model.string()), "--file",     lossy_utf8(file->path().string()),
      "--language",        language,  "--no-timestamps",          "--no-prints"};
  options.environment = current_environment();
  options.stdin_mode = Stdio::Null;
  options.stdout_mode = Stdio::Pipe;
  options.stderr_mode = Stdio::Null;
  Result<ChildProcess> child = spawn(options);
  if (!child) return fail(kTranscriptionFailed);
  // The reader thread gets a descriptor of its own to close, independent of the one the child
  // object holds. Reading while the child runs matters: with the pipe full, the engine would block
  // and never exit.
  int output = ::fcntl(child->stdout_fd(), F_DUPFD_CLOEXEC, 0);
  if (output < 0) return fail(kTranscriptionFailed);
  std::future<std::string> read = read_to_end(output);

  for (;;) {
    // Asked before the clock is looked at, so a run that has finished by this poll counts even if
    // the limit has just passed.
    std::optional<ExitStatus> exited = child->try_wait();
    if (exited) {
      std::string bytes = read.get();
      if (!exited->success()) return fail(kTranscriptionFailed);
      TranscriptionRun run;
      run.text = normalize_transcript(lossy_utf8(bytes));
      run.duration_ms =
          static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
      return run;
    }
    if (Clock::now() - started > limit) {
      // The child leads its own group: nothing it started outlives it.
      (void)child->kill_group(SIGKILL);
      (void)child->wait();
      return fail(kTranscriptionTimeout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

nlohmann::ordered_json transcript_json(const VoiceTranscript& transcript) {
  return nlohmann::ordered_json{{"text", transcript.text},
                                {"audioSeconds", transcript.audio_seconds},
                                {"durationMs", transcript.duration_ms},
                                {"modelId", transcript.model_id},
                                {"componentVersion", transcript.component_version}};
}

Result<VoiceTranscript> transcribe(const FolderResolver& app_data, std::string_view wav,
                                   const std::optional<std::string>& language, TaskPool& blocking_pool,
                                   std::chrono::milliseconds limit) {
  Result<std::filesystem::path> folder = app_data_root(app_data);
  if (!folder) return folder.failure();
  Result<uint32_t> seconds = validate_wav(wav);
  if (!seconds) return seconds.failure();
  Result<std::string> code = validate_language(language);
  if (!code) return code.failure();
  Result<std::optional<InstalledComponent>> installed =
      installed_component(*folder, kPlatformLabel, kArchitectureLabel);
  if (!installed) return installed.failure();
  if (!installed->has_value()) return fail(kComponentNotInstalled);
  const InstalledComponent component = **installed;

  // Captures by reference: the folder, component, wav bytes and language code must stay alive
  // until the work has finished.
  std::function<Result<TranscriptionRun>()> work = [&]() {
    return run_transcription(*folder, component.executable_path, component.model_path, wav, *code, limit);
  };
  Result<TranscriptionRun> run =
      await_on<TranscriptionRun>(blocking_pool, std::move(work), [] { return fail(kTranscriptionFailed); });
  if (!run) return run.failure();
  return VoiceTranscript{run->text, *seconds, run->duration_ms, component.model_id, component.component_version};
}

}  // namespace quillmar::voice_transcription
