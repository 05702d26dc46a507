// The signed-update plugin as registered at start: the endpoints and the
// minisign public key of the configuration. Registering uses no network.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "main/app_config.h"
#include "support/result.h"

namespace quillmar {

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id;
  std::array<uint8_t, 32> key;
};

// Reads a Base64 minisign public key file ("untrusted comment: …" and the
// Base64 of "Ed", the key id and the Ed25519 key).
Result<MinisignPublicKey> parse_minisign_public_key(const std::string& base64_file);

struct UpdaterPlugin {
  std::vector<std::string> endpoints;
  MinisignPublicKey public_key;
};

Result<UpdaterPlugin> register_updater(const UpdaterConfig& config);

}  // namespace quillmar
