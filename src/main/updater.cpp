#include "main/updater.h"

#include <algorithm>

#include "support/random.h"

namespace quillmar {

Result<MinisignPublicKey> parse_minisign_public_key(const std::string& base64_file) {
  auto file = base64_decode(base64_file);
  if (!file) return fail("The update public key is not Base64: " + file.error());
  size_t eol = file->find('\n');
  if (eol == std::string::npos || file->compare(0, 19, "untrusted comment: ") != 0) {
    return fail("The update public key is not a minisign public key file.");
  }
  std::string line = file->substr(eol + 1);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  auto raw = base64_decode(line);
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) {
    return fail("The update public key is not a minisign Ed25519 key.");
  }
  MinisignPublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

Result<UpdaterPlugin> register_updater(const UpdaterConfig& config) {
  if (config.endpoints.empty()) return fail("The updater has no endpoint.");
  for (const auto& e : config.endpoints) {
    if (e.rfind("https://", 0) != 0) return fail("The updater endpoint must be an https address.");
  }
  auto key = parse_minisign_public_key(config.pubkey);
  if (!key) return fail(key.error());
  return UpdaterPlugin{config.endpoints, *key};
}

}  // namespace quillmar
