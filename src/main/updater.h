// The signed-update plugin as registered at start: the endpoints and the
// minisign public key of the configuration. Registering uses no network.
//
// An update is found in a JSON manifest of ours at the endpoint (with
// "{{target}}" and "{{current_version}}" filled in):
//   {"version", "notes"?, "pub_date"?, "platforms": {"linux-x86_64":
//    {"url": https address of the package, "signature": Base64 of its
//    minisign signature file}}, "release_reading"?: {...}}
// The package is the application executable itself (the page is embedded
// in it); once its signature checks against the configured key it replaces
// the installed executable in one rename.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "main/app_config.h"
#include "platform/https.h"
#include "support/result.h"

namespace quillmar {

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id;
  std::array<uint8_t, 32> key;
};

// Reads a Base64 minisign public key file ("untrusted comment: …" and the
// Base64 of "Ed", the key id and the Ed25519 key).
Result<MinisignPublicKey> parse_minisign_public_key(const std::string& base64_file);

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature is over the BLAKE2b-512 of the data
  std::array<uint8_t, 8> key_id;
  std::array<uint8_t, 64> signature;
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature;  // over the signature and the trusted comment
};

// Reads a minisign signature file (its four lines), as text.
Result<MinisignSignature> parse_minisign_signature(std::string_view file);

// Checks `data` against the signature and its trusted comment.
Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view data);

inline constexpr std::string_view kUpdateTarget = "linux-x86_64";

struct FoundUpdate {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;
  std::optional<std::string> notes;
  std::string raw_json;
  std::string url;
  std::string signature;  // the Base64 of the signature file
};

// Reads a manifest; none when it offers nothing newer than `current`.
Result<std::optional<FoundUpdate>> read_update_manifest(std::string_view text, std::string_view current);

std::string fill_update_endpoint(std::string endpoint, std::string_view current_version);

struct UpdaterPlugin {
  std::vector<std::string> endpoints;
  MinisignPublicKey public_key;
  HttpsTrust trust;
  // Where a verified package is installed; none: the running executable.
  std::optional<std::filesystem::path> install_path;
};

Result<UpdaterPlugin> register_updater(const UpdaterConfig& config);

// The first endpoint that answers decides.
Result<std::optional<FoundUpdate>> check_for_update(const UpdaterPlugin& plugin, std::string_view current_version,
                                                    std::chrono::milliseconds timeout);

// Progress of a download: started (the declared length), each chunk, finished.
struct UpdateProgressSink {
  std::function<void(std::optional<uint64_t> content_length)> started;
  std::function<void(uint64_t chunk_length)> chunk;
  std::function<void()> finished;
};

inline constexpr uint64_t kMaxUpdatePackageBytes = 512ull * 1024 * 1024;

// Downloads the package, checks its signature, then installs it. A target in
// a folder this user cannot write to is refused before the download.
Status download_and_install(const UpdaterPlugin& plugin, const FoundUpdate& update, const UpdateProgressSink& progress);

// The page's view of a found update: {version, currentVersion, date, body, rawJson}.
nlohmann::ordered_json update_answer(const FoundUpdate& update);

}  // namespace quillmar
