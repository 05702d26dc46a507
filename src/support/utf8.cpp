#include "support/utf8.h"

namespace quillmar {
namespace {

size_t sequence_length(std::string_view s, size_t i) { return utf8_sequence_length(s.substr(i)); }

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

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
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
