/*
 * Decodes UTF-8 one character at a time to find white space beyond ASCII. Trimming and splitting
 * both step through the text with next_scalar, and return views into the caller's text, which must
 * outlive them.
 */
#include "agent_settings/unicode_text.h"

namespace quillmar::unicode_text {

// The range from 0x2000 stops at 0x200a, so the zero-width space U+200B does not count, nor does
// U+FEFF.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

char32_t next_scalar(std::string_view text, size_t* at) {
  const unsigned char lead = static_cast<unsigned char>(text[*at]);
  // The lead byte alone gives the length. For E2 80 83 that is 3; the lead contributes 2, then
  // 0x80, then 0x2003.
  const size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
  char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1f : length == 3 ? lead & 0x0f : lead & 0x07;
  for (size_t k = 1; k < length && *at + k < text.size(); ++k) {
    c = (c << 6) | (static_cast<unsigned char>(text[*at + k]) & 0x3f);
  }
  *at += length;
  return c;
}

std::string_view trim(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    if (!is_white_space(next_scalar(text, &next))) break;
    begin = next;
  }
  size_t end = begin;  // one past the last character that is not white space
  // Scans forward to the end, as UTF-8 is decoded from its lead bytes. For " a b ", begin is 1 and
  // end stops at 4, giving "a b"; all-white text leaves end at begin.
  for (size_t at = begin; at < text.size();) {
    if (!is_white_space(next_scalar(text, &at))) end = at;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = std::string_view::npos;  // start of the current piece
  for (size_t at = 0; at < text.size();) {
    const size_t here = at;
    if (is_white_space(next_scalar(text, &at))) {
      // Only the first white space after a piece closes it; further ones find no open piece, so
      // runs yield no empty entries.
      if (start != std::string_view::npos) pieces.push_back(text.substr(start, here - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = here;
    }
  }
  // Text that does not end in white space leaves its last piece open.
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace quillmar::unicode_text
