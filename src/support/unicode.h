// Unicode properties on UTF-8 text, by character: White_Space, and the
// default full lower-case mapping. A byte that is not part of a well-formed
// sequence is a character of its own, never white space and never mapped, so
// ill-formed text is never cut inside a sequence.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar {

// An inclusive range of code points, for property tables sorted by `first`
// without overlaps.
struct CodePointRange {
  char32_t first;
  char32_t last;
};

// True when `c` lies in one of the ranges of `table`.
template <size_t N>
bool in_code_point_ranges(const CodePointRange (&table)[N], char32_t c) {
  auto it = std::upper_bound(std::begin(table), std::end(table), c,
                             [](char32_t value, const CodePointRange& r) { return value < r.first; });
  return it != std::begin(table) && c <= std::prev(it)->last;
}

// The White_Space property: tab to carriage return, space, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t c);

// `text` without White_Space characters at either end, at its start, or at
// its end.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

// True when nothing is left after trim_white_space.
inline bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// The words of `text`: the non-empty runs between runs of White_Space, in
// order.
std::vector<std::string_view> split_white_space(std::string_view text);

// The full (unconditional) lower-case mapping of one character, which may be
// longer than one character (U+0130 gives "i" and U+0307).
std::u32string full_lowercase(char32_t c);

// The default full lower-case mapping of `text`, not tailored to a language,
// with its one context rule: a capital sigma (U+03A3) that ends a word,
// that is one preceded by a cased letter and not followed by one (with
// case-ignorable characters such as marks and apostrophes skipped on either
// side), becomes the final sigma U+03C2; any other becomes U+03C3. Bytes
// outside well-formed sequences are copied unchanged.
std::string full_lowercase(std::string_view text);

}  // namespace quillmar
