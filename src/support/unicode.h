// The Unicode White_Space property on UTF-8 text, by character. A byte that
// is not part of a well-formed sequence is a character of its own and never
// white space, so ill-formed text is never cut inside a sequence.
#pragma once

#include <string_view>
#include <vector>

namespace quillmar {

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

}  // namespace quillmar
