/*
 * Loads the pin receipt as strict JSON and picks strings out of it by pointer. pin_string walks
 * the document with find_pointer, which cuts the pointer at each slash, unescapes the token and
 * steps into an object or array. The walk copies nothing, so its result lives only as long as the
 * caller's document; pin_string returns a copy.
 */
#include "pi_toolchain/pin_receipt.h"

#include <cstdint>
#include <optional>

#include "solvan_host_bridge/runtime_dir.h"
#include "support/kept_reads.h"

namespace quillmar {

namespace {

constexpr uint64_t kMaxPinReceiptBytes = 1 << 20;

Error missing() { return fail(std::string(kMissingHostRuntime)); }

// One reference token of a pointer with "~1" and "~0" undone; nullopt when
// a "~" is not followed by "0" or "1".
std::optional<std::string> unescape_token(std::string_view token) {
  std::string out;
  for (size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '~') {
      out += token[i];
      continue;
    }
    // Both escapes are undone in a single pass, so "a~1b" becomes "a/b" and "~01" becomes "~1",
    // not "/".
    if (i + 1 == token.size() || (token[i + 1] != '0' && token[i + 1] != '1')) return std::nullopt;
    out += token[i + 1] == '1' ? '/' : '~';
    ++i;
  }
  return out;
}

// The array index a token names: decimal digits without a leading zero.
std::optional<size_t> array_index(const std::string& token) {
  // Nine digits at most keep the sum below from overflowing, as 999999999 fits in 32 bits. "0" is
  // an index, "01" is not.
  if (token.empty() || token.size() > 9 || (token.size() > 1 && token[0] == '0')) return std::nullopt;
  size_t index = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    index = index * 10 + static_cast<size_t>(c - '0');
  }
  return index;
}

const ordered_json* find_pointer(const ordered_json& root, std::string_view pointer) {
  const ordered_json* at = &root;
  if (pointer.empty()) return at;
  if (pointer.front() != '/') return nullptr;
  pointer.remove_prefix(1);
  for (;;) {
    size_t slash = pointer.find('/');
    // The cut at the slash comes before unescaping; the other way round a "~1" inside a key would
    // split it.
    std::optional<std::string> token = unescape_token(pointer.substr(0, slash));
    if (!token) return nullptr;
    if (at->is_object()) {
      auto it = at->find(*token);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      std::optional<size_t> index = array_index(*token);
      if (!index || *index >= at->size()) return nullptr;
      at = &(*at)[*index];
    } else {
      // Tokens are left but a string, number or other scalar has nothing to step into.
      return nullptr;
    }
    if (slash == std::string_view::npos) return at;
    pointer.remove_prefix(slash + 1);
  }
}

}  // namespace

Result<ordered_json> read_pin_receipt(const std::filesystem::path& host_runtime) {
  Result<std::shared_ptr<const std::string>> text = read_kept_file(host_runtime / kPinReceiptFile, kMaxPinReceiptBytes);
  if (!text) return missing();
  Result<ordered_json> receipt = parse_strict_json(**text);
  if (!receipt) return missing();
  return receipt;
}

Result<std::string> pin_string(const ordered_json& receipt, std::string_view pointer) {
  const ordered_json* value = find_pointer(receipt, pointer);
  if (value == nullptr || !value->is_string()) return missing();
  return value->get<std::string>();
}

bool is_sha256_hex(std::string_view text) {
  // Upper-case digits are refused, so one hash has one spelling and can be compared as plain text.
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace quillmar
