// Small helpers on byte strings.
#pragma once

#include <string_view>
#include <vector>

namespace quillmar {

// The parts of `text` between each `separator`, empty ones included: one
// more part than there are separators ("" gives one empty part).
std::vector<std::string_view> split(std::string_view text, char separator);

}  // namespace quillmar
