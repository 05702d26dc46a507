#include "support/utf8.h"

namespace quillmar {
namespace {

bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// Length of the well-formed sequence starting at `i` (Unicode Table 3-7), or
// 0 if none starts there.
size_t sequence_length(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> unsigned char { return i + k < s.size() ? s[i + k] : 0; };
  unsigned char b0 = at(0);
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
  if (i + n > s.size() || !in(at(1), lo, hi)) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (!in(at(k), 0x80, 0xBF)) return 0;
  }
  return n;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view utf8_prefix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // A well-formed sequence has one lead byte then continuation bytes, so the
  // cut can only be inside one whose lead is the nearest non-continuation
  // byte, at most 3 bytes back.
  for (size_t back = 1; back <= 3 && back <= max_bytes; ++back) {
    size_t lead = max_bytes - back;
    if (is_continuation(static_cast<unsigned char>(text[lead]))) continue;
    if (sequence_length(text, lead) > back) return text.substr(0, lead);
    break;
  }
  return text.substr(0, max_bytes);
}

BoundedText bounded_utf8(std::string_view text, size_t max_bytes) {
  std::string_view prefix = utf8_prefix(text, max_bytes);
  return {std::string(prefix), prefix.size() < text.size()};
}

}  // namespace quillmar
