// Text rules of turn identities: Unicode White_Space trimming and the
// journal's identifier alphabet.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillmar {

// `text` without Unicode White_Space characters at either end. Bytes that are
// not well-formed UTF-8 are never white space.
std::string_view trim_white_space(std::string_view text);

// `text` without Unicode White_Space characters at its end.
std::string_view trim_white_space_end(std::string_view text);

// True when nothing is left after trim_white_space.
inline bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// 1 to `max_bytes` bytes; the first an ASCII letter or digit, every further
// one an ASCII letter or digit or one of "+-./:@_" (so no white space).
bool is_journal_identifier(std::string_view text, size_t max_bytes);

}  // namespace quillmar
