// The voice component manifest: where it comes from, how it and the
// component's files are fetched over HTTPS, and how it is validated and
// reduced to the executable for this build and one chosen model. Every
// failure is a stable "voice_..." code.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/https.h"
#include "support/json.h"
#include "support/result.h"

namespace quillmar::voice_transcription {

// This build's labels, from the compile target.
inline constexpr const char* kPlatformLabel = "linux";
#if defined(__x86_64__)
inline constexpr const char* kArchitectureLabel = "x64";
#elif defined(__aarch64__)
inline constexpr const char* kArchitectureLabel = "aarch64";
#else
inline constexpr const char* kArchitectureLabel = "unsupported";
#endif

inline constexpr const char* kDefaultManifestUrl = "https://updates.solvanloom.com/solvan-desktop/voice/manifest.json";
inline constexpr uint64_t kManifestCap = 65536;
inline constexpr uint64_t kExecutableCap = 100663296;  // 96 MiB
inline constexpr uint64_t kModelCap = 805306368;       // 768 MiB

inline constexpr const char* kDownloadFailed = "voice_download_failed";
inline constexpr const char* kManifestInvalid = "voice_manifest_invalid";
inline constexpr const char* kPlatformUnsupported = "voice_platform_unsupported";
inline constexpr const char* kModelUnknown = "voice_model_unknown";

struct ManifestFile {
  std::string file_name;
  std::string url;
  std::string sha256;  // 64 lowercase hexadecimal characters
  uint64_t size_bytes = 0;
};

struct VoiceModelChoice {
  std::string id;
  uint64_t size_bytes = 0;
};

struct VoiceComponentCatalog {
  std::string component_version;  // as written, blanks included
  std::string default_model;
  std::vector<VoiceModelChoice> models;  // in the manifest's order
};

struct VoiceComponentManifest {
  std::string component_version;
  ManifestFile executable;
  std::string model_id;
  ManifestFile model;
  VoiceComponentCatalog catalog;
};

// {"componentVersion","defaultModel","models":[{"id","sizeBytes"},…]}.
nlohmann::ordered_json catalog_json(const VoiceComponentCatalog& catalog);

// 1 to 128 bytes of ASCII letters, digits, ".", "_" and "-", not starting
// with ".".
bool is_safe_file_name(std::string_view name);

// The manifest address: the built-in one, or with `from_environment` the
// trimmed SOLVAN_DESKTOP_VOICE_MANIFEST_URL when it is set and not blank.
// Every caller passes false.
std::string manifest_url(bool from_environment);

// A plain-http address whose host is exactly 127.0.0.1 or localhost. Unused:
// every caller keeps the loopback switch off.
bool loopback_http(std::string_view address);

// One HTTPS client's settings: a total time-out of 1200 s per request, of
// which the host must answer (its response headers in) within 30 s, at most
// 10 redirects, each to an https address, and the trust to use.
struct HttpClient {
  HttpsTrust trust;
  std::chrono::milliseconds timeout = std::chrono::seconds(1200);
  std::chrono::milliseconds answer_timeout = std::chrono::seconds(30);
  int max_redirects = 10;
};

// A client for one command's requests; never fails here (libcurl is set up
// per request, and a set-up failure is a download failure).
Result<HttpClient> http_client(HttpsTrust trust);

// Bytes received so far, and the length the response declares.
using DownloadProgress = std::function<void(uint64_t received, std::optional<uint64_t> declared)>;

// The whole body of a GET of `address`, at most `cap` bytes: a declared
// length over the cap fails before the body is read, a body that grows past
// the cap fails at that chunk (with no progress for it). "voice_manifest_invalid"
// for an address that is not https; "voice_download_failed" for everything
// else (no answer within the answer time-out, TLS, a status outside 2xx,
// the time-out, the cap).
Result<std::string> download(const HttpClient& client, std::string_view address, uint64_t cap,
                             const DownloadProgress& progress);

// One `ManifestFile` entry within `cap`; "voice_manifest_invalid".
Result<ManifestFile> parse_manifest_file(const ordered_json& entry, uint64_t cap, bool loopback);

// The manifest text validated and reduced to the executable for the given
// labels and the requested model (the default model when none is asked for).
Result<VoiceComponentManifest> parse_manifest(std::string_view text, std::string_view platform,
                                              std::string_view architecture, bool loopback,
                                              const std::optional<std::string>& model_id);

// Fetches the manifest anew with `client` and validates it for this build.
Result<VoiceComponentManifest> fetch_manifest(const HttpClient& client, const std::string& address,
                                              const std::optional<std::string>& model_id);

}  // namespace quillmar::voice_transcription
