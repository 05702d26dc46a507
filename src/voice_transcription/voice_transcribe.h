// One dictation: the recording and the language hint tested, the installed
// component looked up, the audio written to a private temporary file in
// "tmp", the engine run on it under a time limit, and its output cleaned
// into the transcript.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "support/result.h"
#include "support/task_pool.h"

namespace quillmar::voice_transcription {

inline constexpr const char* kAudioInvalid = "voice_audio_invalid";
inline constexpr const char* kAudioUnsupportedFormat = "voice_audio_unsupported_format";
inline constexpr const char* kAudioTooLong = "voice_audio_too_long";
inline constexpr const char* kLanguageInvalid = "voice_language_invalid";
inline constexpr const char* kComponentNotInstalled = "voice_component_not_installed";
inline constexpr const char* kTranscriptionFailed = "voice_transcription_failed";
inline constexpr const char* kTranscriptionTimeout = "voice_transcription_timeout";

inline constexpr uint64_t kMaxWavBytes = 9604096;  // 300 s at 32,000 bytes a second, plus 4,096
inline constexpr std::chrono::seconds kTranscriptionLimit{600};

// The length in whole seconds (rounded up) of a 16 kHz mono 16-bit PCM WAV.
Result<uint32_t> validate_wav(std::string_view wav);

// "auto" for no hint, a blank one or "auto"; a code of two lowercase ASCII
// letters unchanged (after trimming); else "voice_language_invalid".
Result<std::string> validate_language(const std::optional<std::string>& hint);

// Lines trimmed, blank ones and time-stamped segment lines ("[" … "-->")
// dropped, the rest joined by one blank, cut to 51,200 characters.
std::string normalize_transcript(std::string_view output);

// The recording of one run, deleted (failures ignored) when this goes.
class TempAudio {
 public:
  // Creates a new file in `folder` (never an existing one, never through a
  // link), mode 0600, named by the clock and the process id, and writes
  // `bytes` to it.
  static Result<TempAudio> create(const std::filesystem::path& folder, std::string_view bytes);

  TempAudio(TempAudio&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempAudio& operator=(TempAudio&&) = delete;
  ~TempAudio();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempAudio(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

struct TranscriptionRun {
  std::string text;
  uint64_t duration_ms = 0;
};

// Runs `executable` as whisper.cpp's command line on the audio, written to
// a temporary file in "tmp", with the application's environment and working
// folder, standard input from the null device and standard error dropped.
// Fails with "voice_component_unavailable" (no temporary file),
// "voice_transcription_failed" (not started, a status other than 0, a
// signal) or "voice_transcription_timeout" (killed after `limit`).
Result<TranscriptionRun> run_transcription(const std::filesystem::path& app_data,
                                           const std::filesystem::path& executable, const std::filesystem::path& model,
                                           std::string_view audio, const std::string& language,
                                           std::chrono::milliseconds limit);

struct VoiceTranscript {
  std::string text;
  uint32_t audio_seconds = 0;
  uint64_t duration_ms = 0;
  std::string model_id;
  std::string component_version;
};

// {"text","audioSeconds","durationMs","modelId","componentVersion"}.
nlohmann::ordered_json transcript_json(const VoiceTranscript& transcript);

// The whole command: the tests, the component, the run on `blocking_pool`.
Result<VoiceTranscript> transcribe(const FolderResolver& app_data, std::string_view wav,
                                   const std::optional<std::string>& language, TaskPool& blocking_pool,
                                   std::chrono::milliseconds limit = kTranscriptionLimit);

}  // namespace quillmar::voice_transcription
