/*
 * Walks UTF-8 text one well-formed sequence at a time, with utf8_sequence_length as the single
 * judge of what is well formed. Decoding, counting, repair and cutting step by its answer and take
 * one byte alone when it is 0, while validation fails on that 0. No state is kept here: the caller
 * of next_scalar holds the position and passes it back in.
 */
#include "support/utf8.h"

#include <cstdint>
#include <cstring>

namespace quillmar {
namespace {

size_t sequence_length(std::string_view s, size_t i) { return utf8_sequence_length(s.substr(i)); }

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

char32_t next_scalar(std::string_view text, size_t* at) {
  const std::string_view rest = text.substr(*at);
  const size_t n = utf8_sequence_length(rest);
  if (n == 0) {
    *at += 1;
    return 0xFFFD;
  }
  const auto lead = static_cast<unsigned char>(rest[0]);
  // The lead byte gives 5, 4 or 3 payload bits for lengths 2, 3 and 4, and each continuation byte
  // adds six. E2 82 AC goes 0x2, then 0x82, then 0x20AC.
  char32_t c = n == 1 ? lead : n == 2 ? (lead & 0x1F) : n == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(rest[k]) & 0x3F);
  *at += n;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

size_t utf8_length(std::string_view text) {
  size_t count = 0;
  for (size_t at = 0; at < text.size(); ++count) next_scalar(text, &at);
  return count;
}

std::string_view utf8_first_chars(std::string_view text, size_t count) {
  size_t at = 0;
  for (; at < text.size() && count > 0; --count) next_scalar(text, &at);
  return text.substr(0, at);
}

bool is_valid_utf8(std::string_view text) {
  const size_t size = text.size();
  for (size_t i = 0; i < size;) {
    // ASCII runs (most of a Pi session) are passed over eight bytes at once.
    while (size - i >= 8) {
      uint64_t word;
      // The copy avoids an unaligned read, and the mask tests each byte's top bit, so byte order
      // does not matter.
      std::memcpy(&word, text.data() + i, 8);
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    // The word loop may stop exactly at the end, where an empty rest would measure 0 and fail
    // valid text.
    if (i == size) break;
    size_t n = sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // Only a first guess: each bad byte grows to three in the output.
  out.reserve(bytes.size());
  for (size_t at = 0; at < bytes.size();) {
    const size_t n = sequence_length(bytes, at);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      at += 1;
    } else {
      out.append(bytes.substr(at, n));
      at += n;
    }
  }
  return out;
}

std::string_view utf8_prefix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // A well-formed sequence has one lead byte then continuation bytes, so the
  // cut can only be inside one whose lead is the nearest non-continuation
  // byte, at most 3 bytes back.
  for (size_t back = 1; back <= 3 && back <= max_bytes; ++back) {
    size_t lead = max_bytes - back;
    if (is_continuation(static_cast<unsigned char>(text[lead]))) continue;
    // For 61 E2 82 AC and a limit of 3, the lead E2 is 2 bytes back but needs 3, so the cut moves
    // to 1.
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
