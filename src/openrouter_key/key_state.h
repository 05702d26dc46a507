// The key state document "openrouter-key.v1.json" (the last check and the
// decline), the status every key command answers, and the operations behind
// the five key commands. No lock is taken: the key file and the document
// change only by a rename or a deletion.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "openrouter_key/key_check.h"
#include "openrouter_key/key_store.h"
#include "support/result.h"

namespace quillmar::openrouter_key {

struct LastCheck {
  uint64_t at_ms = 0;  // wall clock, milliseconds since the epoch
  KeyCheck outcome = KeyCheck::Unreachable;
  friend bool operator==(const LastCheck&, const LastCheck&) = default;
};

struct KeyState {
  std::optional<LastCheck> last_check;
  bool declined = false;
  friend bool operator==(const KeyState&, const KeyState&) = default;
};

struct OpenRouterKeyStatus {
  bool configured = false;
  std::optional<LastCheck> last_check;  // only while configured
  bool declined = false;                // only while not configured
};

// {"configured","lastCheck":null|{"atMs","outcome"},"declined"}.
nlohmann::ordered_json status_json(const OpenRouterKeyStatus& status);

// The document, read leniently: unknown members are skipped; anything else
// amiss (a missing or unreadable file, invalid JSON, a member twice, a wrong
// type, an `atMs` that is not a whole number of at least 0, an unknown
// `outcome`) gives the default state.
KeyState read_state(const std::filesystem::path& path);

// The document's text: two-space indentation, `lastCheck` (when there is
// one) before `declined`, no final line feed.
std::string state_text(const KeyState& state);

// Writes the document through "<path>.tmp" (mode 0666 before the umask, not
// flushed) and a rename; "Could not record the key's state: <reason>".
Status write_state(const std::filesystem::path& path, const KeyState& state);

// `configured` from the store; the document's last check while configured,
// its decline while not.
Result<OpenRouterKeyStatus> status(KeyStore& store, const std::filesystem::path& state_path);

// Takes the key out of the second store (its failures ignored) and the key
// file, then writes the default state.
Result<OpenRouterKeyStatus> remove_everywhere(KeyFile& key_file, KeyStore& second,
                                              const std::filesystem::path& state_path);

// Where a check goes: the key endpoint and the trust for it.
struct KeyEndpoint {
  std::string url = kKeyEndpoint;
  HttpsTrust trust;
  std::chrono::milliseconds timeout = std::chrono::seconds(15);
};

// Stores a pasted key only after OpenRouter accepted it, then records the
// check ("worked", now) and clears the decline. A refused or unreachable key
// fails with its sentence and changes nothing.
Result<OpenRouterKeyStatus> save(KeyStore& store, const std::filesystem::path& state_path, const KeyEndpoint& endpoint,
                                 std::string_view pasted);

// Checks the stored key as it is and records the outcome, whatever it is;
// "No OpenRouter key is kept." when there is none.
Result<OpenRouterKeyStatus> test(KeyStore& store, const std::filesystem::path& state_path, const KeyEndpoint& endpoint);

// Records the decline, keeping the last check.
Result<OpenRouterKeyStatus> decline(KeyStore& store, const std::filesystem::path& state_path);

}  // namespace quillmar::openrouter_key
