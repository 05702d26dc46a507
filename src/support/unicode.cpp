#include "support/unicode.h"

#include "support/utf8.h"

namespace quillmar {
namespace {

// Every White_Space character takes 1 to 3 bytes.
constexpr size_t kLongestWhiteSpace = 3;

// The size of the White_Space character that `text` starts with, or 0.
size_t leading_white_space(std::string_view text) {
  size_t at = 0;
  return !text.empty() && is_white_space(next_scalar(text, &at)) ? at : 0;
}

// The size of the White_Space character that `text` ends with, or 0. At most
// one well-formed sequence ends at the end (its lead byte cannot be inside
// another), so trying each length finds the character a forward scan would.
size_t trailing_white_space(std::string_view text) {
  for (size_t size = 1; size <= kLongestWhiteSpace && size <= text.size(); ++size) {
    const std::string_view tail = text.substr(text.size() - size);
    if (utf8_sequence_length(tail) != size) continue;
    size_t at = 0;
    return is_white_space(next_scalar(tail, &at)) ? size : 0;
  }
  return 0;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) { return trim_white_space_end(trim_white_space_start(text)); }

std::string_view trim_white_space_start(std::string_view text) {
  while (size_t n = leading_white_space(text)) text.remove_prefix(n);
  return text;
}

std::string_view trim_white_space_end(std::string_view text) {
  while (size_t n = trailing_white_space(text)) text.remove_suffix(n);
  return text;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;  // start of the current word
  for (size_t at = 0; at < text.size();) {
    const size_t here = at;
    if (is_white_space(next_scalar(text, &at))) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, here - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = here;
    }
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

}  // namespace quillmar
