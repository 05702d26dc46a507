#include "support/json_text.h"

#include <charconv>

#include "support/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillmar {
namespace {

// The one key of the object that carries a json_text_answer. A NUL byte
// opens it, which no key of a command's own answers holds.
constexpr std::string_view kTextAnswerKey{"\0quillmar-json-text", 19};

bool needs_escape(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// The first byte of [p, end) that needs an escape, or end.
const char* next_escape(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Bytes below 0x20, without the non-ASCII ones (negative as signed).
    const __m128i control = _mm_and_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                                          _mm_cmpgt_epi8(v, _mm_set1_epi8(-1)));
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

}  // namespace

void append_json_string(BulkText& out, std::string_view text) {
  if (!is_valid_utf8(text)) {
    out.append(write_compact(ordered_json(std::string(text))));
    return;
  }
  out.push_back('"');
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* stop = next_escape(p, end);
    out.append(std::string_view(p, static_cast<size_t>(stop - p)));
    if (stop == end) break;
    const unsigned char c = static_cast<unsigned char>(*stop);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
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

void append_json_text_or_null(BulkText& out, const std::optional<std::string>& text) {
  if (text) {
    append_json_string(out, *text);
  } else {
    out.append("null");
  }
}

void append_json_number(BulkText& out, uint64_t number) {
  char digits[24];
  const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, number);
  out.append(std::string_view(digits, static_cast<size_t>(r.ptr - digits)));
}

void append_json_bool(BulkText& out, bool value) { out.append(value ? "true" : "false"); }

ordered_json json_text_answer(std::string text) {
  ordered_json answer = ordered_json::object();
  answer[std::string(kTextAnswerKey)] = std::move(text);
  return answer;
}

const std::string* json_text_of_answer(const ordered_json& value) {
  if (!value.is_object() || value.size() != 1) return nullptr;
  const auto it = value.begin();
  if (it.key() != kTextAnswerKey || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

ordered_json answer_value(ordered_json answer) {
  if (const std::string* text = json_text_of_answer(answer)) return ordered_json::parse(*text);
  return answer;
}

}  // namespace quillmar
