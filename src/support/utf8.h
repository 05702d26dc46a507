// UTF-8 validation and cutting text at character boundaries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmar {

// Well-formed per Unicode: no overlong forms, surrogates or values past U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The longest prefix of `text` of at most `max_bytes` bytes that does not end
// inside a well-formed UTF-8 sequence. Bytes that are not part of a
// well-formed sequence count as one-byte characters.
std::string_view utf8_prefix(std::string_view text, size_t max_bytes);

struct BoundedText {
  std::string text;
  bool truncated = false;  // true if `text` is shorter than the input
};

// utf8_prefix as an owned copy, noting whether anything was cut.
BoundedText bounded_utf8(std::string_view text, size_t max_bytes);

}  // namespace quillmar
