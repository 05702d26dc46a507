// Installing the voice component: the manifest fetched anew, the executable
// and the chosen model downloaded within their declared sizes, both
// verified, staged in a folder of their own, moved into "current" and
// recorded in the receipt "installed.v1.json". Progress goes to the page on
// "voice-transcription-progress".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "support/events.h"
#include "support/result.h"
#include "support/task_pool.h"
#include "voice_transcription/voice_component.h"
#include "voice_transcription/voice_manifest.h"

namespace quillmar::voice_transcription {

inline constexpr const char* kProgressEvent = "voice-transcription-progress";
inline constexpr const char* kChecksumMismatch = "voice_artifact_checksum_mismatch";

struct InstallProgress {
  std::string phase;  // "manifest", "executable", "model", "verifying" or "ready"
  std::optional<uint64_t> received_bytes;
  std::optional<uint64_t> total_bytes;
};

// {"phase"} with "receivedBytes" and "totalBytes" only when they have values.
nlohmann::ordered_json progress_json(const InstallProgress& progress);

// Nanoseconds since the epoch and the process id, both in lowercase
// hexadecimal: "<ns>-<pid>".
std::string nonce();

// The receipt's text: one line of compact JSON, members in ascending order.
std::string receipt_text(const VoiceComponentManifest& manifest, std::string_view platform,
                         std::string_view architecture, const std::string& installed_at);

// The staged steps, for tests that stop the installation between two of them.
enum class InstallStep {
  WriteExecutable,
  SetExecutableMode,
  WriteModel,
  RemoveReceipt,
  RemoveCurrent,
  RenameStaging,
  WriteReceipt,
  RenameReceipt,
};
// Called before each staged step; a failure it returns fails that step.
using InstallHook = std::function<Status(InstallStep step)>;

// Verifies both files against the manifest (digest, then length) and puts
// them in place. The old receipt goes before "current" is touched and the
// new one is published last; both files, the staging folder and the receipt
// are flushed before they are renamed into place. "current" is looked at
// without following links: a link there is removed, never followed.
Status install_verified_files(const std::filesystem::path& app_data, const VoiceComponentManifest& manifest,
                              std::string_view executable, std::string_view model, std::string_view platform,
                              std::string_view architecture, const std::string& installed_at,
                              const InstallHook& hook = nullptr);

struct VoiceInstall {
  FolderResolver app_data;
  HttpClient client;
  std::string manifest_url;
  EventSink events;
  TaskPool& blocking_pool;
};

// The whole installation for this build: the status after it, or the first
// failure's code.
Result<VoiceComponentStatus> install_component(const VoiceInstall& install, const std::optional<std::string>& model_id);

}  // namespace quillmar::voice_transcription
