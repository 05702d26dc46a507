/*
 * Keeps the last check's outcome and the user's decline in a small JSON document and combines them
 * with a key store to answer the key commands. Operations that change something finish through
 * status, which reads the store and the document again, so the answer shows what was really kept.
 * A failed step returns at once, and steps completed before it are not undone. save asks the
 * endpoint before it touches the store or the document.
 */
#include "openrouter_key/key_state.h"

#include "support/files.h"
#include "support/json.h"
#include "support/time.h"

namespace quillmar::openrouter_key {

namespace {

using nlohmann::ordered_json;

std::optional<KeyCheck> key_check_named(std::string_view text) {
  // Matches against key_check_text itself, so reading and writing use the same words. A new
  // outcome must join this list, or a document holding it reads as the default state.
  for (KeyCheck check : {KeyCheck::Worked, KeyCheck::Refused, KeyCheck::Unreachable}) {
    if (text == key_check_text(check)) return check;
  }
  return std::nullopt;
}

ordered_json last_check_json(const LastCheck& check) {
  return ordered_json{{"atMs", check.at_ms}, {"outcome", key_check_text(check.outcome)}};
}

// One bad member discards the whole state: with "declined" true and an "atMs" of -1 the result is
// nullopt, and read_state then answers declined false.
std::optional<KeyState> parse_state(std::string_view text) {
  Result<ordered_json> parsed = parse_strict_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  KeyState state;
  if (const ordered_json* declined = json_member(*parsed, "declined")) {
    if (!declined->is_boolean()) return std::nullopt;
    state.declined = declined->get<bool>();
  }
  if (const ordered_json* last = json_member(*parsed, "lastCheck"); last && !last->is_null()) {
    if (!last->is_object()) return std::nullopt;
    std::optional<uint64_t> at = json_non_negative_integer(json_member(*last, "atMs"));
    const std::string* outcome = json_text_member(*last, "outcome");
    if (!at || outcome == nullptr) return std::nullopt;
    std::optional<KeyCheck> check = key_check_named(*outcome);
    if (!check) return std::nullopt;
    state.last_check = LastCheck{*at, *check};
  }
  return state;
}

LastCheck checked_now(KeyCheck outcome) {
  int64_t ms = unix_millis(now_utc());
  // A clock set before 1970 gives negative milliseconds. Without the clamp, -5 would become
  // 18446744073709551611 in the unsigned field.
  return LastCheck{ms < 0 ? 0 : static_cast<uint64_t>(ms), outcome};
}

}  // namespace

ordered_json status_json(const OpenRouterKeyStatus& status) {
  return ordered_json{{"configured", status.configured},
                      {"lastCheck", status.last_check ? last_check_json(*status.last_check) : ordered_json()},
                      {"declined", status.declined}};
}

KeyState read_state(const std::filesystem::path& path) {
  Result<std::string> text = read_whole_file(path);
  if (!text) return {};
  return parse_state(*text).value_or(KeyState{});
}

std::string state_text(const KeyState& state) {
  ordered_json document = ordered_json::object();
  if (state.last_check) document["lastCheck"] = last_check_json(*state.last_check);
  document["declined"] = state.declined;
  return write_pretty(document);
}

Status write_state(const std::filesystem::path& path, const KeyState& state) {
  std::filesystem::path staging = path;
  // += extends the file name itself, giving a sibling of the document; /= would name a child below
  // it. Being in the same folder lets the rename replace the document in one step.
  staging += ".tmp";
  ReplaceOptions options;
  options.temporary = staging;
  options.mode = 0666;
  options.exclusive = false;
  options.sync_file = false;
  options.sync_folder = false;
  options.keep_temporary_on_failure = true;
  Status written = replace_file(path, state_text(state), options);
  if (!written) return fail("Could not record the key's state: " + system_text(written.failure()));
  return {};
}

Result<OpenRouterKeyStatus> status(KeyStore& store, const std::filesystem::path& state_path) {
  Result<bool> present = store.present();
  if (!present) return present.failure();
  KeyState state = read_state(state_path);
  OpenRouterKeyStatus out;
  out.configured = *present;
  // The unused half is hidden from the answer, not erased: a decline recorded while a key is
  // present shows up once the store no longer has that key.
  if (*present) out.last_check = state.last_check;
  if (!*present) out.declined = state.declined;
  return out;
}

Result<OpenRouterKeyStatus> remove_everywhere(KeyFile& key_file, KeyStore& second,
                                              const std::filesystem::path& state_path) {
  Result<bool> present = second.present();
  if (present && *present) (void)second.remove();
  // A failure here returns before the document is reset, so the last check stays on record along
  // with the key it describes.
  if (Status removed = key_file.remove(); !removed) return removed.failure();
  if (Status written = write_state(state_path, KeyState{}); !written) return written.failure();
  return status(key_file, state_path);
}

Result<OpenRouterKeyStatus> save(KeyStore& store, const std::filesystem::path& state_path, const KeyEndpoint& endpoint,
                                 std::string_view pasted) {
  Result<std::string> key = typed_key(pasted);
  if (!key) return key.failure();
  switch (check_key(endpoint.url, *key, endpoint.trust, endpoint.timeout)) {
    case KeyCheck::Refused:
      return fail(kRefusedText);
    case KeyCheck::Unreachable:
      return fail(kUnreachableText);
    case KeyCheck::Worked:
      break;
  }
  // The key goes first, so "worked" is never recorded for a key the store failed to take.
  if (Status written = store.write(*key); !written) return written.failure();
  KeyState state = read_state(state_path);
  state.declined = false;
  state.last_check = checked_now(KeyCheck::Worked);
  if (Status written = write_state(state_path, state); !written) return written.failure();
  return status(store, state_path);
}

Result<OpenRouterKeyStatus> test(KeyStore& store, const std::filesystem::path& state_path,
                                 const KeyEndpoint& endpoint) {
  Result<std::optional<std::string>> key = store.read();
  if (!key) return key.failure();
  // The Result tells whether reading worked and the optional inside tells whether a key exists,
  // hence the double dereference below.
  if (!key->has_value()) return fail("No OpenRouter key is kept.");
  KeyCheck outcome = check_key(endpoint.url, **key, endpoint.trust, endpoint.timeout);
  // Read after the check, which can last as long as the timeout, so a decline recorded during the
  // wait is not overwritten with an older copy.
  KeyState state = read_state(state_path);
  state.last_check = checked_now(outcome);
  if (Status written = write_state(state_path, state); !written) return written.failure();
  return status(store, state_path);
}

// The store is only consulted for the answer, so a stored key stays, and while it does the answer
// shows declined as false.
Result<OpenRouterKeyStatus> decline(KeyStore& store, const std::filesystem::path& state_path) {
  KeyState state = read_state(state_path);
  state.declined = true;
  if (Status written = write_state(state_path, state); !written) return written.failure();
  return status(store, state_path);
}

}  // namespace quillmar::openrouter_key
