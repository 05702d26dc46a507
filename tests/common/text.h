// Building test text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmar::testing {

// `unit` written `times` times.
inline std::string repeat(std::string_view unit, size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

}  // namespace quillmar::testing
