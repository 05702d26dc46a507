// Building test text.
#pragma once

#include <cctype>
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

// `text` with its ASCII letters in upper case.
inline std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace quillmar::testing
