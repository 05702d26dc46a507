// Random bytes (libsodium) and standard Base64.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "support/result.h"

namespace quillmar {

// `n` bytes from the operating system's secure generator.
std::string random_bytes(size_t n);
// 2 * `bytes` lower-case hex characters encoding `bytes` random bytes.
std::string random_hex(size_t bytes);

// RFC 4648 Base64, standard alphabet, with '=' padding.
std::string base64_encode(std::string_view bytes);
// Strict: refuses characters outside the alphabet (whitespace included),
// missing or extra padding, and unused bits that are not zero.
Result<std::string> base64_decode(std::string_view text);

}  // namespace quillmar
