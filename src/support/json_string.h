// A JSON string written as nlohmann's dump writes it (no ASCII escaping,
// invalid UTF-8 replaced), for the writers that write JSON text themselves:
// runs of bytes that need no escape are copied whole.
#pragma once

#include <string>
#include <string_view>

#include "support/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillmar {

// `text` as nlohmann's own dump writes it, U+FFFD in place of each invalid
// sequence: the writers' way for a text that is not UTF-8.
std::string nlohmann_json_string(std::string_view text);

namespace json_string_detail {

inline bool needs_escape(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// The first byte of [p, end) that needs an escape, or end.
inline const char* next_escape(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Bytes below 0x20, without the non-ASCII ones (negative as signed).
    const __m128i control = _mm_and_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpgt_epi8(v, _mm_set1_epi8(-1)));
    const __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))), control);
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && !needs_escape(static_cast<unsigned char>(*p))) ++p;
  return p;
}

}  // namespace json_string_detail

// Appends `text`, which is UTF-8, as a JSON string to `out`, which has
// append(string_view) and push_back(char).
template <typename Out>
void append_valid_json_string_to(Out& out, std::string_view text) {
  using json_string_detail::next_escape;
  out.push_back('"');
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* stop = next_escape(p, end);
    out.append(std::string_view(p, static_cast<size_t>(stop - p)));
    if (stop == end) break;
    const unsigned char c = static_cast<unsigned char>(*stop);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char escaped[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(std::string_view(escaped, 6));
      }
    }
    p = stop + 1;
  }
  out.push_back('"');
}

// Appends `text` as a JSON string to `out`, U+FFFD in place of each
// invalid sequence.
template <typename Out>
void append_json_string_to(Out& out, std::string_view text) {
  if (!is_valid_utf8(text)) {
    out.append(nlohmann_json_string(text));
    return;
  }
  append_valid_json_string_to(out, text);
}

}  // namespace quillmar
