#include "support/text_rules.h"

#include <array>

namespace quillmar {
namespace {

// The UTF-8 encodings of the 25 White_Space code points. Each begins with a
// lead (or ASCII) byte, so a match at either end of well-formed text is a
// whole character.
// clang-format off
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85",                                      // U+0085
    "\xC2\xA0",                                      // U+00A0
    "\xE1\x9A\x80",                                  // U+1680
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",  // U+2000 ..
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A",                  // .. U+200A
    "\xE2\x80\xA8",                                  // U+2028
    "\xE2\x80\xA9",                                  // U+2029
    "\xE2\x80\xAF",                                  // U+202F
    "\xE2\x81\x9F",                                  // U+205F
    "\xE3\x80\x80",                                  // U+3000
};
// clang-format on

size_t leading_space(std::string_view text) {
  for (std::string_view space : kWhiteSpace) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

size_t trailing_space(std::string_view text) {
  for (std::string_view space : kWhiteSpace) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (size_t n = leading_space(text)) text.remove_prefix(n);
  return trim_white_space_end(text);
}

std::string_view trim_white_space_end(std::string_view text) {
  while (size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

bool is_journal_identifier(std::string_view text, size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes || !is_ascii_alnum(text.front())) return false;
  for (char c : text.substr(1)) {
    if (!is_ascii_alnum(c) && std::string_view("+-./:@_").find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace quillmar
