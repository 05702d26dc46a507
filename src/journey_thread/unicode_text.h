// Unicode white space on UTF-8 text, by scalar value: splitting into words,
// trimming, and cutting to a number of characters. Bytes that are not part
// of a well-formed sequence count as one character each and are never white
// space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar {

// The White_Space property of Unicode.
bool is_unicode_white_space(char32_t c);

// `text` without leading and trailing white space.
std::string_view trim_unicode_white_space(std::string_view text);

// The non-empty pieces of `text` between runs of white space.
std::vector<std::string_view> unicode_words(std::string_view text);

// The number of characters of `text`.
size_t unicode_length(std::string_view text);

// The first `count` characters of `text` (all of it when shorter).
std::string_view unicode_prefix(std::string_view text, size_t count);

}  // namespace quillmar
