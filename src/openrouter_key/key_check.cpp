/*
 * Tidies a pasted key and asks an endpoint whether it is accepted. typed_key trims and tests the
 * text, and check_key sends one request and folds its result into three outcomes, which
 * key_check_text turns into words. Both run the control character scan, so check_key is also
 * guarded for a key that never went through typed_key.
 */
#include "openrouter_key/key_check.h"

#include "support/unicode.h"
#include "support/utf8.h"

namespace quillmar::openrouter_key {

namespace {

constexpr const char* kMalformedText = "That does not look like an OpenRouter key. Paste it again, without spaces.";
constexpr size_t kMaxKeyBytes = 512;

}  // namespace

const char* key_check_text(KeyCheck check) {
  switch (check) {
    case KeyCheck::Worked:
      return "worked";
    case KeyCheck::Refused:
      return "refused";
    case KeyCheck::Unreachable:
      break;
  }
  return "unreachable";
}

bool has_control_character(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    char32_t c = next_scalar(text, &at);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

Result<std::string> typed_key(std::string_view pasted) {
  std::string_view key = trim_white_space(pasted);
  if (key.empty()) return fail("Paste your OpenRouter key.");
  // Counts bytes after trimming, so surrounding spaces do not use up the limit.
  if (key.size() > kMaxKeyBytes) return fail(kMalformedText);
  if (has_control_character(key)) return fail(kMalformedText);
  // The ends are already trimmed, so white space found here is inside: "ab cd" fails, " abcd "
  // passes.
  for (size_t at = 0; at < key.size();) {
    if (is_white_space(next_scalar(key, &at))) return fail(kMalformedText);
  }
  return std::string(key);
}

KeyCheck check_key(const std::string& endpoint, std::string_view key, const HttpsTrust& trust,
                   std::chrono::milliseconds timeout) {
  if (has_control_character(key)) return KeyCheck::Unreachable;
  HttpsRequest request;
  request.url = endpoint;
  request.headers = {"Authorization: Bearer " + std::string(key)};
  request.trust = trust;
  request.timeout = timeout;
  // A 302 therefore arrives as a plain status and ends as Unreachable.
  request.max_redirects = 0;
  Result<int> status = https_status(request);
  if (!status) return KeyCheck::Unreachable;
  if (*status >= 200 && *status <= 299) return KeyCheck::Worked;
  if (*status == 401 || *status == 403) return KeyCheck::Refused;
  return KeyCheck::Unreachable;
}

}  // namespace quillmar::openrouter_key
