/*
 * Steps through UTF-8 text one character at a time, with decode_at as the step beneath every loop
 * here. It takes at least one byte even from malformed input, so the loops always end. The trimmed
 * text, words and prefix are views into the caller's text and must not outlive it.
 */
#include "journey_thread/unicode_text.h"

#include <optional>

#include "support/utf8.h"

namespace quillmar {

namespace {

struct Decoded {
  char32_t value;  // meaningful only when valid
  size_t size;     // bytes taken, at least 1
  bool valid;
};

// The character starting at text[at] (at < text.size()).
Decoded decode_at(std::string_view text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  // The lead byte's high bits give the length: 0xC2 >> 5 is 0x6, so two bytes. A stray
  // continuation byte such as 0x80 gives 0.
  size_t size = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  // A sequence cut short is taken byte by byte: a final E2 80 counts as two invalid characters.
  if (size == 0 || at + size > text.size() || !is_valid_utf8(text.substr(at, size))) return {0, 1, false};
  char32_t value = size == 1 ? lead : size == 2 ? (lead & 0x1F) : size == 3 ? (lead & 0x0F) : (lead & 0x07);
  // Continuation bytes add six bits each: C2 A0 starts as 0x02 and becomes (0x02 << 6) | 0x20 =
  // 0xA0.
  for (size_t i = 1; i < size; ++i) value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  return {value, size, true};
}

bool white_at(std::string_view text, size_t at, size_t* size) {
  Decoded d = decode_at(text, at);
  *size = d.size;
  return d.valid && is_unicode_white_space(d.value);
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  size_t begin = 0;
  size_t size = 0;
  while (begin < text.size() && white_at(text, begin, &size)) begin += size;
  size_t end = begin;  // one past the last character that is not white space
  // Inner white space stays, because a later character moves `end` past it: for " a b " it goes
  // from 1 to 2, then 4. Text that is all white space leaves `end` at `begin`, an empty view.
  for (size_t at = begin; at < text.size(); at += size) {
    if (!white_at(text, at, &size)) end = at + size;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> unicode_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::optional<size_t> start;
  size_t size = 0;
  for (size_t at = 0; at < text.size(); at += size) {
    if (white_at(text, at, &size)) {
      if (start) words.push_back(text.substr(*start, at - *start));
      start.reset();
    } else if (!start) {
      start = at;
    }
  }
  // A word that runs to the end of the text has no white space after it to close it in the loop.
  if (start) words.push_back(text.substr(*start));
  return words;
}

size_t unicode_length(std::string_view text) {
  size_t count = 0;
  for (size_t at = 0; at < text.size(); at += decode_at(text, at).size) ++count;
  return count;
}

std::string_view unicode_prefix(std::string_view text, size_t count) {
  size_t at = 0;
  for (; at < text.size() && count > 0; --count) at += decode_at(text, at).size;
  return text.substr(0, at);
}

}  // namespace quillmar
