// Whether OpenRouter accepts a key: the rules for a pasted key and the one
// GET of the key endpoint with the key as a bearer token.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/https.h"
#include "support/result.h"

namespace quillmar::openrouter_key {

// The key endpoint in every build.
inline constexpr const char* kKeyEndpoint = "https://openrouter.ai/api/v1/key";

inline constexpr const char* kRefusedText =
    "OpenRouter did not accept this key. Check it on openrouter.ai/keys and paste it again.";
inline constexpr const char* kUnreachableText = "OpenRouter could not be reached. Check your connection and try again.";

enum class KeyCheck { Worked, Refused, Unreachable };

// "worked", "refused" or "unreachable".
const char* key_check_text(KeyCheck check);

// True when `text` holds a C0 or C1 control character (U+0000 to U+001F,
// U+007F to U+009F).
bool has_control_character(std::string_view text);

// The pasted text without White_Space at either end, or "Paste your
// OpenRouter key." (nothing left) or the malformed-key sentence (over 512
// bytes, or white space or a control character inside).
Result<std::string> typed_key(std::string_view pasted);

// One GET of `endpoint` with "Authorization: Bearer <key>", no redirect
// followed, the status read and the body never: 2xx worked, 401 and 403
// refused, anything else (a 3xx, a time-out, a TLS or connection failure)
// unreachable. A key holding a control character is never sent (it could
// add header lines) and reads as unreachable.
KeyCheck check_key(const std::string& endpoint, std::string_view key, const HttpsTrust& trust,
                   std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace quillmar::openrouter_key
