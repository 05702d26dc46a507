/*
 * Wraps libsodium's generator, hex and Base64 calls in std::string. Functions that may be a
 * caller's first use of the library initialise it before anything else, and the process aborts if
 * that fails. Decoding reports bad text as an error Result instead.
 */
#include "support/random.h"

#include <cstdio>
#include <cstdlib>

#include <sodium.h>

namespace quillmar {
namespace {

// sodium_init() once per process; the static's initialisation is thread-safe.
void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fputs("libsodium failed to initialise\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

}  // namespace

std::string random_bytes(size_t n) {
  ensure_sodium();
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

std::string random_hex(size_t bytes) {
  std::string raw = random_bytes(bytes);
  // libsodium also writes a closing NUL, hence the extra byte that pop_back drops: 16 random bytes
  // need 33 here and give 32 characters.
  std::string out(2 * bytes + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), bytes);
  out.pop_back();
  return out;
}

std::string base64_encode(std::string_view bytes) {
  ensure_sodium();
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
  std::string out(sodium_base64_encoded_len(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    kVariant);
  out.pop_back();  // the terminating NUL
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  ensure_sodium();
  for (size_t i = 0; i < text.size(); ++i) {
    // This pass exists to name the offending offset. It lets '=' through anywhere; misplaced
    // padding is refused by the decoder below.
    if (!is_base64_char(text[i])) {
      return fail("invalid Base64 character at offset " + std::to_string(i));
    }
  }
  if (text.size() % 4 != 0) return fail("Base64 text length is not a multiple of 4");
  // An upper bound, since padding yields fewer bytes: "TQ==" reserves 3, decodes to 1 and is cut
  // to that by the resize.
  std::string out(text.size() / 4 * 3, '\0');
  size_t size = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &size, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return fail("invalid Base64 padding or non-zero unused bits");
  }
  out.resize(size);
  return out;
}

}  // namespace quillmar
