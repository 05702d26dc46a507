// The identifier alphabet of the turn journal.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillmar {

// 1 to `max_bytes` bytes; the first an ASCII letter or digit, every further
// one an ASCII letter or digit or one of "+-./:@_" (so no white space).
bool is_journal_identifier(std::string_view text, size_t max_bytes);

}  // namespace quillmar
