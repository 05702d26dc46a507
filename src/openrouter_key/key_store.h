// The places that can hold the user's OpenRouter key: the owner-only key
// file "openrouter-key.secret" of the application-data folder, and the older
// place, a Secret Service item (service = the bundle identifier, account
// "openrouter"), which the application reads, tests and deletes but never
// writes. No copy of the key is kept between operations; no lock is taken.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/paths.h"
#include "support/result.h"

namespace quillmar::openrouter_key {

inline constexpr const char* kKeyFileName = "openrouter-key.secret";
inline constexpr const char* kKeyStateFileName = "openrouter-key.v1.json";
inline constexpr const char* kKeychainAccount = "openrouter";

// A place that can hold one key. Every failure is one finished sentence.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  virtual Result<bool> present() = 0;
  virtual Result<std::optional<std::string>> read() = 0;
  virtual Status write(std::string_view key) = 0;
  virtual Status remove() = 0;
};

// The key file: the key's bytes, mode 0600, replaced through "<file>.tmp".
class KeyFile : public KeyStore {
 public:
  explicit KeyFile(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }

  // The key without White_Space at either end; none when the file is missing
  // or holds only white space.
  Result<std::optional<std::string>> read() override;
  Result<bool> present() override;
  // Exactly `key`'s bytes, flushed, then renamed over the key file; on
  // failure the previous key file is untouched and no staging file remains.
  Status write(std::string_view key) override;
  // A missing file counts as removed.
  Status remove() override;

 private:
  std::filesystem::path path_;
};

// The Secret Service item of `service` and account "openrouter", reached
// through libsecret. Status codes in its sentences are the GError codes.
class Keychain : public KeyStore {
 public:
  explicit Keychain(std::string service) : service_(std::move(service)) {}
  const std::string& service() const { return service_; }

  // An attribute search; never unlocks or loads the secret.
  Result<bool> present() override;
  // The item's secret exactly as stored (no trimming); none when no item.
  Result<std::optional<std::string>> read() override;
  Status write(std::string_view key) override;
  // No item counts as removed.
  Status remove() override;

 private:
  std::string service_;
};

// Where this build keeps the key: the application-data folder and the
// keychain service (the bundle identifier).
struct KeyPlace {
  FolderResolver app_data;
  std::string keychain_service;
};

// Where every key operation works: the key file and the keychain item of
// this build, and the path of the key state document beside the key file.
struct KeyContext {
  KeyFile key_file;
  Keychain keychain;
  std::filesystem::path state_path;
};

// Resolves and creates the application-data folder, then moves a key left
// in the keychain into the key file (deleting the item only after the write
// succeeded) while the key file holds none. Failures of the move are dropped.
Result<KeyContext> openrouter_context(const KeyPlace& place);

// The key the user keeps: openrouter_context, then the key file's read.
Result<std::optional<std::string>> kept_key(const KeyPlace& place);

}  // namespace quillmar::openrouter_key
