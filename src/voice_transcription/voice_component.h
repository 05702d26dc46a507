// The installed voice component: the layout of "voice-transcription" in the
// application-data folder, the reading of its receipt "installed.v1.json"
// against this build and the two installed files, the status shown to the
// page, and the removal of everything the subsystem keeps. Nothing is cached:
// every call reads the disk anew.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "support/result.h"

namespace quillmar::voice_transcription {

inline constexpr const char* kVoiceFolderName = "voice-transcription";
inline constexpr const char* kReceiptName = "installed.v1.json";
inline constexpr const char* kComponentUnavailable = "voice_component_unavailable";
inline constexpr const char* kComponentDamaged = "voice_component_damaged";
inline constexpr const char* kDamagedMessage =
    "The installed transcription component is incomplete. Remove it and install again.";
inline constexpr const char* kUnsupportedMessage = "Local transcription is not available for this platform.";

// The application-data folder from the shell's resolver, unchanged;
// "voice_component_unavailable" when it cannot be had.
Result<std::filesystem::path> app_data_root(const FolderResolver& app_data);

std::filesystem::path voice_dir(const std::filesystem::path& app_data);
std::filesystem::path current_dir(const std::filesystem::path& app_data);
std::filesystem::path receipt_path(const std::filesystem::path& app_data);
std::filesystem::path tmp_dir(const std::filesystem::path& app_data);

struct InstalledComponent {
  std::string component_version;
  std::string model_id;
  std::filesystem::path executable_path;
  std::filesystem::path model_path;
  std::string installed_at;  // as stored
  uint64_t size_bytes = 0;   // both files' lengths
};

// None when no receipt is there (or a link to nothing); the component when
// the receipt and both files pass every test; else "voice_component_damaged".
// Changes nothing on disk.
Result<std::optional<InstalledComponent>> installed_component(const std::filesystem::path& app_data,
                                                              std::string_view platform, std::string_view architecture);

struct VoiceComponentStatus {
  std::string state;  // "not_installed", "ready", "damaged" or "unsupported"
  std::string platform;
  std::string architecture;
  std::string manifest_url;
  std::optional<InstalledComponent> component;  // only in "ready"
  std::optional<std::string> message;           // only in "damaged" and "unsupported"
};

// {"state","platform","architecture","manifestUrl"} and, when present,
// "componentVersion","modelId","sizeBytes","installedAt" or "message".
nlohmann::ordered_json status_json(const VoiceComponentStatus& status);

// The status for the given labels; never fails. "unsupported" labels are
// reported without reading the disk.
VoiceComponentStatus status_at(const std::filesystem::path& app_data, std::string_view platform,
                               std::string_view architecture, const std::string& manifest_url);

// Deletes "voice-transcription" with everything in it; nothing there is
// fine. A symbolically linked folder is refused and nothing is deleted.
Status remove_component(const std::filesystem::path& app_data);

}  // namespace quillmar::voice_transcription
