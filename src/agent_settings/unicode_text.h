// Scanning well-formed UTF-8 by scalar value, and the Unicode White_Space
// set, for the text rules of the agent toolchain's documents and of Pi's
// model table.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace quillmar::unicode_text {

// The Unicode White_Space property (tab to carriage return, space, U+0085,
// the no-break and other Unicode spaces, the line and paragraph separators).
bool is_white_space(char32_t c);

// The scalar value starting at text[*at], advancing *at past it.
// REQUIRES: `text` is well-formed UTF-8 and *at < text.size() lies on a
// character boundary.
char32_t next_scalar(std::string_view text, size_t* at);

// `text` without White_Space at either end. REQUIRES: well-formed UTF-8.
std::string_view trim(std::string_view text);

// The pieces of `text` between runs of White_Space, none empty.
// REQUIRES: well-formed UTF-8.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace quillmar::unicode_text
