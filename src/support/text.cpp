/*
 * Splits text into views and prints integers in hex; the views point into the caller's buffer,
 * which must outlive them.
 */
#include "support/text.h"

#include <cstdio>

namespace quillmar {

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(separator, start);
    // On the last part `at` is npos, and substr clamps the oversized length.
    parts.push_back(text.substr(start, at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::string lower_hex(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace quillmar
