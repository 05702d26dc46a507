// UTF-8 validation, decoding and encoding, and cutting text at character
// boundaries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmar {

// Length of the well-formed sequence (Unicode Table 3-7) at the start of
// `text`, or 0 if none starts there or `text` is empty.
inline size_t utf8_sequence_length(std::string_view text) {
  auto in = [](unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; };
  if (text.empty()) return 0;
  const unsigned char b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return 1;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  size_t n;
  if (in(b0, 0xC2, 0xDF)) {
    n = 2;
  } else if (in(b0, 0xE0, 0xEF)) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (in(b0, 0xF0, 0xF4)) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < n || !in(static_cast<unsigned char>(text[1]), lo, hi)) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (!in(static_cast<unsigned char>(text[k]), 0x80, 0xBF)) return 0;
  }
  return n;
}

// The character at text[*at], advancing *at past it. A byte outside a
// well-formed sequence is taken alone and reads as U+FFFD. REQUIRES: *at < text.size().
char32_t next_scalar(std::string_view text, size_t* at);

// Appends the UTF-8 encoding of `c`. REQUIRES: a scalar value (at most
// U+10FFFF, not a surrogate).
void append_utf8(std::string& out, char32_t c);

// The number of characters of `text`, and its first `count` characters (all
// of it when shorter); a byte outside a well-formed sequence is one character.
size_t utf8_length(std::string_view text);
std::string_view utf8_first_chars(std::string_view text, size_t count);

// Well-formed per Unicode: no overlong forms, surrogates or values past U+10FFFF.
bool is_valid_utf8(std::string_view text);

// `bytes` with every byte outside a well-formed sequence replaced by U+FFFD,
// one U+FFFD per byte (a sequence cut short gives one for each of its bytes).
std::string lossy_utf8(std::string_view bytes);

// The longest prefix of `text` of at most `max_bytes` bytes that does not end
// inside a well-formed UTF-8 sequence. Bytes that are not part of a
// well-formed sequence count as one-byte characters.
std::string_view utf8_prefix(std::string_view text, size_t max_bytes);

struct BoundedText {
  std::string text;
  bool truncated = false;  // true if `text` is shorter than the input
};

// utf8_prefix as an owned copy, noting whether anything was cut.
BoundedText bounded_utf8(std::string_view text, size_t max_bytes);

}  // namespace quillmar
