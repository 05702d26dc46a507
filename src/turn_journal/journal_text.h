// Text rules shared by the turn journal's records: Unicode White_Space
// trimming and the identifier alphabet.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillmar::turn_journal_text {

// `text` without Unicode White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

// True when nothing but Unicode White_Space is left after trimming.
inline bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// 1 to `max_bytes` bytes; the first an ASCII letter or digit, every further
// one an ASCII letter or digit or one of "+-./:@_". Such a text has no white
// space anywhere.
bool is_identifier(std::string_view text, size_t max_bytes);

}  // namespace quillmar::turn_journal_text
