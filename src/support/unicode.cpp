#include "support/unicode.h"

#include <glib.h>

#include <cstddef>

#include "support/utf8.h"

namespace quillmar {
namespace {

// Unicode 15.0 Other_Lowercase and Other_Uppercase: the cased characters
// outside the letter categories Lu, Ll and Lt.
constexpr CodePointRange kOtherCased[] = {
    {0x00AA, 0x00AA},   {0x00BA, 0x00BA},   {0x02B0, 0x02B8},   {0x02C0, 0x02C1},   {0x02E0, 0x02E4},
    {0x0345, 0x0345},   {0x037A, 0x037A},   {0x10FC, 0x10FC},   {0x1D2C, 0x1D6A},   {0x1D78, 0x1D78},
    {0x1D9B, 0x1DBF},   {0x2071, 0x2071},   {0x207F, 0x207F},   {0x2090, 0x209C},   {0x2160, 0x217F},
    {0x24B6, 0x24E9},   {0x2C7C, 0x2C7D},   {0xA69C, 0xA69D},   {0xA770, 0xA770},   {0xA7F2, 0xA7F4},
    {0xA7F8, 0xA7F9},   {0xAB5C, 0xAB5F},   {0xAB69, 0xAB69},   {0x10780, 0x10780}, {0x10783, 0x10785},
    {0x10787, 0x107B0}, {0x107B2, 0x107BA}, {0x1E030, 0x1E06D}, {0x1F130, 0x1F149}, {0x1F150, 0x1F169},
    {0x1F170, 0x1F189},
};

// Unicode 15.0 Word_Break MidLetter, MidNumLet and Single_Quote, the
// case-ignorable characters outside the categories below.
constexpr CodePointRange kIgnorablePunctuation[] = {
    {0x0027, 0x0027}, {0x002E, 0x002E}, {0x003A, 0x003A}, {0x00B7, 0x00B7}, {0x0387, 0x0387}, {0x055F, 0x055F},
    {0x05F4, 0x05F4}, {0x2018, 0x2019}, {0x2024, 0x2024}, {0x2027, 0x2027}, {0xFE13, 0xFE13}, {0xFE52, 0xFE52},
    {0xFE55, 0xFE55}, {0xFF07, 0xFF07}, {0xFF0E, 0xFF0E}, {0xFF1A, 0xFF1A},
};

// The Cased property.
bool is_cased(char32_t c) {
  switch (g_unichar_type(static_cast<gunichar>(c))) {
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
      return true;
    default:
      return in_code_point_ranges(kOtherCased, c);
  }
}

// The Case_Ignorable property.
bool is_case_ignorable(char32_t c) {
  switch (g_unichar_type(static_cast<gunichar>(c))) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_FORMAT:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_MODIFIER_SYMBOL:
      return true;
    default:
      return in_code_point_ranges(kIgnorablePunctuation, c);
  }
}

// One character of a text: its scalar value, or none for a byte outside a
// well-formed sequence.
struct Scalar {
  char32_t value;
  bool well_formed;
};

std::vector<Scalar> scalars_of(std::string_view text) {
  std::vector<Scalar> out;
  for (size_t at = 0; at < text.size();) {
    const bool well_formed = utf8_sequence_length(text.substr(at)) != 0;
    out.push_back({next_scalar(text, &at), well_formed});
  }
  return out;
}

// True when, skipping case-ignorable characters from `from` in direction
// `step`, the first other character is cased.
bool cased_beyond(const std::vector<Scalar>& chars, ptrdiff_t from, ptrdiff_t step) {
  for (ptrdiff_t i = from; i >= 0 && i < static_cast<ptrdiff_t>(chars.size()); i += step) {
    if (!chars[i].well_formed) return false;
    if (!is_case_ignorable(chars[i].value)) return is_cased(chars[i].value);
  }
  return false;
}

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

std::u32string full_lowercase(char32_t c) {
  // The one unconditional multi-character lower-case mapping.
  if (c == 0x0130) return U"i\u0307";
  return std::u32string(1, static_cast<char32_t>(g_unichar_tolower(static_cast<gunichar>(c))));
}

std::string full_lowercase(std::string_view text) {
  constexpr char32_t kCapitalSigma = 0x03A3;
  const std::vector<Scalar> chars = scalars_of(text);
  std::string out;
  out.reserve(text.size());
  size_t byte = 0;
  for (size_t i = 0; i < chars.size(); ++i) {
    const size_t start = byte;
    next_scalar(text, &byte);
    if (!chars[i].well_formed) {
      out.append(text.substr(start, byte - start));
    } else if (chars[i].value == kCapitalSigma) {
      const ptrdiff_t at = static_cast<ptrdiff_t>(i);
      const bool final_sigma = cased_beyond(chars, at - 1, -1) && !cased_beyond(chars, at + 1, 1);
      append_utf8(out, final_sigma ? 0x03C2 : 0x03C3);
    } else {
      for (char32_t lower : full_lowercase(chars[i].value)) append_utf8(out, lower);
    }
  }
  return out;
}

}  // namespace quillmar
