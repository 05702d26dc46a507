// Small helpers on byte strings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar {

// The parts of `text` between each `separator`, empty ones included: one
// more part than there are separators ("" gives one empty part).
std::vector<std::string_view> split(std::string_view text, char separator);

// `value` in lower-case hexadecimal without leading zeros ("0" for zero).
std::string lower_hex(uint64_t value);

}  // namespace quillmar
