#include "pi_session/session_line_scan.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "support/json_text.h"
#include "support/utf8.h"

namespace quillmar {

namespace {

constexpr size_t kMaxDepth = 512;
// Objects with more keys than this check duplicates through a hash set.
constexpr size_t kLinearKeys = 24;

// key == word, the word's length known here: compared inline, not through a
// call.
template <size_t N>
bool is_key(std::string_view key, const char (&word)[N]) {
  return key.size() == N - 1 && std::memcmp(key.data(), word, N - 1) == 0;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool read_hex4(const char* p, const char* end, uint32_t& out) {
  if (end - p < 4) return false;
  out = 0;
  for (int i = 0; i < 4; ++i) {
    int v = hex_value(p[i]);
    if (v < 0) return false;
    out = out * 16 + static_cast<uint32_t>(v);
  }
  return true;
}

// Advances past one well-formed UTF-8 sequence of two to four bytes.
bool skip_utf8(const char*& p, const char* end) {
  const size_t n = utf8_sequence_length(std::string_view(p, static_cast<size_t>(end - p)));
  if (n < 2) return false;
  p += n;
  return true;
}

// The text of a string body already accepted by scan_string.
std::string unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    char e = raw[++i];
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        uint32_t code = 0;
        read_hex4(raw.data() + i + 1, raw.data() + raw.size(), code);
        i += 4;
        if (code >= 0xD800 && code <= 0xDBFF) {
          uint32_t low = 0;
          if (i + 6 < raw.size() && raw[i + 1] == '\\' && raw[i + 2] == 'u' &&
              read_hex4(raw.data() + i + 3, raw.data() + raw.size(), low) && low >= 0xDC00 && low <= 0xDFFF) {
            i += 6;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          } else {
            code = 0xFFFD;  // a lone high surrogate
          }
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
          code = 0xFFFD;  // a lone low surrogate
        }
        append_utf8(out, code);
        break;
      }
      default:
        out += e;
        break;  // '"', '\\', '/'
    }
  }
  return out;
}

// Whether a number token that std::from_chars found out of range is too
// large (true) or too small (false), from its decimal magnitude.
bool overflows(std::string_view token) {
  size_t i = token[0] == '-' ? 1 : 0;
  int64_t magnitude = 0;
  bool seen = false;
  for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
    if (seen) ++magnitude;
    if (token[i] != '0' && !seen) seen = true;
  }
  if (i < token.size() && token[i] == '.') {
    for (++i; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
      if (seen) continue;
      --magnitude;
      if (token[i] != '0') seen = true;
    }
  }
  if (!seen) return false;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    bool negative = false;
    if (token[i] == '+' || token[i] == '-') negative = token[i++] == '-';
    int64_t exponent = 0;
    for (; i < token.size(); ++i) exponent = std::min<int64_t>(exponent * 10 + (token[i] - '0'), 1'000'000'000);
    magnitude += negative ? -exponent : exponent;
  }
  return magnitude > 0;
}

// The first byte from `p` on that ends a plain run inside a string (a
// quote, a backslash, a control byte or a non-ASCII byte), else `end`.
const char* plain_run_end(const char* p, const char* end) {
#if defined(__SSE2__)
  // Sixteen bytes at a time; a non-ASCII byte is negative as a signed byte.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
    if (const int mask = _mm_movemask_epi8(special); mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
  }
  return p;
}

}  // namespace

// One line's parse over the scanner's buffers.
struct SessionLineParse {
  SessionLineScanner& s;
  SessionLineFields& fields;
  const char* p;
  const char* end;
  size_t depth = 0;
  bool message_next = false;  // the value about to be read is the top-level "message"

  void skip_space() {
    while (p < end && is_space(*p)) ++p;
  }

  // After the opening quote; leaves p after the closing one.
  bool scan_string(std::string_view& raw, bool& escaped) {
    const char* start = p;
    escaped = false;
    for (;;) {
      p = plain_run_end(p, end);
      if (p >= end) return false;
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"') {
        raw = std::string_view(start, static_cast<size_t>(p - start));
        ++p;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        if (!skip_utf8(p, end)) return false;
        continue;
      }
      escaped = true;  // a backslash
      if (++p >= end) return false;
      const char e = *p++;
      if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') continue;
      if (e != 'u') return false;
      uint32_t code;
      if (!read_hex4(p, end, code)) return false;
      p += 4;
      // A lone surrogate reads as U+FFFD (unescape); a pair is one escape.
      if (code >= 0xD800 && code <= 0xDBFF) {
        uint32_t low;
        if (end - p >= 6 && p[0] == '\\' && p[1] == 'u' && read_hex4(p + 2, end, low) && low >= 0xDC00 &&
            low <= 0xDFFF) {
          p += 6;
        }
      }
    }
  }

  bool scan_number() {
    const char* start = p;
    if (*p == '-') ++p;
    if (p >= end) return false;
    if (*p == '0') {
      ++p;
    } else if (*p >= '1' && *p <= '9') {
      while (p < end && *p >= '0' && *p <= '9') ++p;
    } else {
      return false;
    }
    bool exponent = false;
    if (p < end && *p == '.') {
      ++p;
      if (p >= end || *p < '0' || *p > '9') return false;
      while (p < end && *p >= '0' && *p <= '9') ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      exponent = true;
      ++p;
      if (p < end && (*p == '+' || *p == '-')) ++p;
      if (p >= end || *p < '0' || *p > '9') return false;
      while (p < end && *p >= '0' && *p <= '9') ++p;
    }
    // Fewer than 300 digits without an exponent is always a finite double.
    if (!exponent && p - start < 300) return true;
    double value;
    const std::from_chars_result r = std::from_chars(start, p, value);
    if (r.ec == std::errc::result_out_of_range)
      return !overflows(std::string_view(start, static_cast<size_t>(p - start)));
    return r.ec == std::errc() && std::isfinite(value);
  }

  bool literal(const char* word, size_t length) {
    if (static_cast<size_t>(end - p) < length || std::memcmp(p, word, length) != 0) return false;
    p += length;
    return true;
  }

  // Records `key` in the innermost object (keys from `first`); false when
  // it is already there.
  bool add_key(std::string_view raw, bool escaped, size_t first, size_t set_slot) {
    const std::string_view key = escaped ? std::string_view(s.owned_.emplace_back(unescape(raw))) : raw;
    const uint64_t tag = key_tag(key);
    if (s.sets_[set_slot]) {
      if (!s.sets_[set_slot]->insert(key).second) return false;
    } else {
      for (size_t i = first; i < s.keys_.size(); ++i) {
        if (s.keys_[i].tag == tag && s.keys_[i].text() == key) return false;
      }
      if (s.keys_.size() - first + 1 > kLinearKeys) start_set(first, set_slot, key);
    }
    s.keys_.push_back({key.data(), key.size(), tag});
    return true;
  }

  // The object's keys so far and `key` in a hash set, for the rest of its
  // keys. Apart, so that add_key's key stays in registers.
  [[gnu::noinline]] void start_set(size_t first, size_t set_slot, std::string_view key) {
    auto set = std::make_unique<std::unordered_set<std::string_view>>();
    for (size_t i = first; i < s.keys_.size(); ++i) set->insert(s.keys_[i].text());
    set->insert(key);
    s.sets_[set_slot] = std::move(set);
  }

  // Most keys of one object differ in length or in their first or last
  // bytes: comparing these first spares comparing the texts. Fixed-size
  // loads only (overlapping for short keys): a load of bytes just stored
  // one by one would stall.
  static uint64_t key_tag(std::string_view key) {
    const char* k = key.data();
    const size_t n = key.size();
    uint64_t head = 0;
    uint64_t tail = 0;
    if (n >= 8) {
      std::memcpy(&head, k, 8);
      std::memcpy(&tail, k + n - 8, 8);
    } else if (n >= 4) {
      uint32_t a, b;
      std::memcpy(&a, k, 4);
      std::memcpy(&b, k + n - 4, 4);
      head = a;
      tail = b;
    } else if (n > 0) {
      head = static_cast<unsigned char>(k[0]) | static_cast<uint64_t>(static_cast<unsigned char>(k[n / 2])) << 8 |
             static_cast<uint64_t>(static_cast<unsigned char>(k[n - 1])) << 16;
    }
    return head ^ (tail * 0x9E3779B97F4A7C15ull) ^ n;
  }

  std::string_view* message_member_of(std::string_view key) {
    SessionMessageFields& m = fields.message_members;
    switch (key.size()) {
      case 4:
        return is_key(key, "role") ? &m.role : nullptr;
      case 5:
        if (is_key(key, "usage")) return &m.usage;
        if (is_key(key, "model")) return &m.model;
        return nullptr;
      case 6:
        return is_key(key, "output") ? &m.output : nullptr;
      case 7:
        if (is_key(key, "content")) return &m.content;
        if (is_key(key, "command")) return &m.command;
        if (is_key(key, "summary")) return &m.summary;
        if (is_key(key, "isError")) return &m.is_error;
        return nullptr;
      case 8:
        if (is_key(key, "provider")) return &m.provider;
        if (is_key(key, "toolName")) return &m.tool_name;
        return nullptr;
      case 10:
        if (is_key(key, "stopReason")) return &m.stop_reason;
        if (is_key(key, "toolCallId")) return &m.tool_call_id;
        return nullptr;
      case 12:
        return is_key(key, "errorMessage") ? &m.error_message : nullptr;
      default:
        return nullptr;
    }
  }

  std::string_view* raw_member_of(std::string_view key) {
    switch (key.size()) {
      case 7:
        if (is_key(key, "message")) return &fields.message;
        if (is_key(key, "summary")) return &fields.summary;
        if (is_key(key, "content")) return &fields.content;
        return nullptr;
      case 9:
        return is_key(key, "timestamp") ? &fields.timestamp : nullptr;
      case 10:
        return is_key(key, "customType") ? &fields.custom_type : nullptr;
      case 16:
        return is_key(key, "firstKeptEntryId") ? &fields.first_kept_entry_id : nullptr;
      default:
        return nullptr;
    }
  }

  bool value() {
    if (p >= end) return false;
    switch (*p) {
      case '{':
        return object();
      case '[':
        return array();
      case '"': {
        ++p;
        std::string_view raw;
        bool escaped;
        return scan_string(raw, escaped);
      }
      case 't':
        return literal("true", 4);
      case 'f':
        return literal("false", 5);
      case 'n':
        return literal("null", 4);
      default:
        return scan_number();
    }
  }

  bool array() {
    if (++depth > kMaxDepth) return false;
    message_next = false;
    ++p;
    skip_space();
    if (p < end && *p == ']') {
      ++p;
      --depth;
      return true;
    }
    for (;;) {
      skip_space();
      if (!value()) return false;
      skip_space();
      if (p >= end) return false;
      if (*p == ',') {
        ++p;
        continue;
      }
      if (*p != ']') return false;
      ++p;
      --depth;
      return true;
    }
  }

  bool object() {
    if (++depth > kMaxDepth) return false;
    const bool top = depth == 1;
    const bool message = message_next;
    message_next = false;
    const size_t first = s.keys_.size();
    const size_t set_slot = depth - 1;
    if (s.sets_.size() < depth) s.sets_.resize(depth);
    s.sets_[set_slot].reset();
    ++p;
    skip_space();
    bool done = p < end && *p == '}';
    if (done) ++p;
    while (!done) {
      skip_space();
      if (p >= end || *p != '"') return false;
      ++p;
      std::string_view raw;
      bool escaped;
      if (!scan_string(raw, escaped)) return false;
      if (!add_key(raw, escaped, first, set_slot)) return false;
      skip_space();
      if (p >= end || *p != ':') return false;
      ++p;
      skip_space();
      std::optional<std::string>* wanted = nullptr;
      if (top && p < end && *p == '"') {
        const std::string_view key = s.keys_.back().text();
        if (is_key(key, "type")) wanted = &fields.type;
        if (is_key(key, "id")) wanted = &fields.id;
        if (is_key(key, "parentId")) wanted = &fields.parent_id;
      }
      std::string_view* raw_member = nullptr;
      if (top) {
        raw_member = raw_member_of(s.keys_.back().text());
        message_next = raw_member == &fields.message;
      } else if (message) {
        raw_member = message_member_of(s.keys_.back().text());
      }
      const char* const value_start = p;
      if (wanted != nullptr) {
        ++p;
        std::string_view text;
        bool text_escaped;
        if (!scan_string(text, text_escaped)) return false;
        *wanted = text_escaped ? unescape(text) : std::string(text);
      } else if (!value()) {
        return false;
      }
      message_next = false;
      if (raw_member != nullptr) *raw_member = std::string_view(value_start, static_cast<size_t>(p - value_start));
      skip_space();
      if (p >= end) return false;
      if (*p == ',') {
        ++p;
        continue;
      }
      if (*p != '}') return false;
      ++p;
      done = true;
    }
    s.keys_.resize(first);
    s.sets_[set_slot].reset();
    --depth;
    return true;
  }
};

bool SessionLineScanner::scan(std::string_view line, SessionLineFields& fields) {
  fields = SessionLineFields{};
  keys_.clear();
  owned_.clear();
  if (line.substr(0, 3) == "\xEF\xBB\xBF") return false;
  SessionLineParse parse{*this, fields, line.data(), line.data() + line.size()};
  parse.skip_space();
  if (!parse.value()) {
    fields = SessionLineFields{};
    return false;
  }
  parse.skip_space();
  if (parse.p != parse.end) {
    fields = SessionLineFields{};
    return false;
  }
  return true;
}

}  // namespace quillmar

namespace quillmar {
namespace {

// A string body ends at the first quote not preceded by an odd run of
// backslashes; the opening quote bounds the run. REQUIRES: `p` is just after
// the opening quote of a scanned string. Returns the closing quote.
const char* closing_quote(const char* p, const char* end) {
  for (;;) {
    const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
    size_t backslashes = 0;
    while (q[-1 - static_cast<ptrdiff_t>(backslashes)] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return q;
    p = q + 1;
  }
}

// The first quote or backslash from `p` on. REQUIRES: one before `end`.
const char* quote_or_backslash(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int mask =
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (*p != '"' && *p != '\\') ++p;
  return p;
}

// The closing quote of a scanned string whose body starts at `p`, and in
// `escaped` whether the body holds a backslash; one pass over the body.
const char* string_end(const char* p, const char* end, bool& escaped) {
  for (;;) {
    p = quote_or_backslash(p, end);
    if (*p == '"') return p;
    escaped = true;
    p += 2;  // the backslash and the byte it escapes
  }
}

std::string string_text(std::string_view body) {
  if (body.find('\\') == std::string_view::npos) return std::string(body);
  return unescape(body);
}

bool is_structural(char c) { return c == ',' || c == '}' || c == ']' || c == ':' || is_space(c); }

// REQUIRES: `p` at the first byte of a scanned value. Returns the byte after it.
const char* skip_value(const char* p, const char* end) {
  if (*p == '"') return closing_quote(p + 1, end) + 1;
  if (*p != '{' && *p != '[') {
    while (p < end && !is_structural(*p)) ++p;
    return p;
  }
  size_t depth = 0;
  do {
    const char c = *p;
    if (c == '"') {
      p = closing_quote(p + 1, end) + 1;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    ++p;
  } while (depth > 0);
  return p;
}

const char* skip_space(const char* p, const char* end) {
  while (p < end && is_space(*p)) ++p;
  return p;
}

// Builds the value at `p` and leaves `p` after it. Recursion is bounded by
// the scanner's nesting limit.
struct ScannedBuild {
  const char* p;
  const char* end;

  std::string string_at_quote() {
    const char* body = p + 1;
    const char* quote = closing_quote(body, end);
    p = quote + 1;
    return string_text(std::string_view(body, static_cast<size_t>(quote - body)));
  }

  ordered_json value() {
    p = skip_space(p, end);
    switch (*p) {
      case '{':
        return object();
      case '[':
        return array();
      case '"':
        return string_at_quote();
      case 't':
        p += 4;
        return true;
      case 'f':
        p += 5;
        return false;
      case 'n':
        p += 4;
        return nullptr;
      default: {
        // nlohmann's own reading of the token: integer, unsigned or double
        // exactly as the strict parser stores it (one token the scan has
        // already delimited: nothing in it can repeat).
        const char* start = p;
        p = skip_value(p, end);
        return ordered_json::parse(start, p);
      }
    }
  }

  ordered_json array() {
    ordered_json out = ordered_json::array();
    auto& items = out.get_ref<ordered_json::array_t&>();
    ++p;
    p = skip_space(p, end);
    if (*p == ']') {
      ++p;
      return out;
    }
    for (;;) {
      items.push_back(value());
      p = skip_space(p, end);
      if (*p++ == ']') return out;  // else ','
    }
  }

  ordered_json object() {
    ordered_json out = ordered_json::object();
    // Appended directly: the scanner proved the keys distinct.
    auto& items = out.get_ref<ordered_json::object_t&>();
    ++p;
    p = skip_space(p, end);
    if (*p == '}') {
      ++p;
      return out;
    }
    for (;;) {
      p = skip_space(p, end);
      std::string key = string_at_quote();
      p = skip_space(p, end) + 1;  // ':'
      ordered_json member = value();
      items.emplace_back(std::move(key), std::move(member));
      p = skip_space(p, end);
      if (*p++ == '}') return out;  // else ','
    }
  }
};

}  // namespace

ordered_json build_scanned_json(std::string_view value) {
  ScannedBuild build{value.data(), value.data() + value.size()};
  return build.value();
}

bool is_scanned_string(std::string_view value) { return !value.empty() && value.front() == '"'; }

std::string scanned_string(std::string_view value) { return string_text(value.substr(1, value.size() - 2)); }

bool scanned_string_equals(std::string_view value, std::string_view text) {
  if (!is_scanned_string(value)) return false;
  const std::string_view body = value.substr(1, value.size() - 2);
  if (body.find('\\') == std::string_view::npos) return body == text;
  return unescape(body) == text;
}

size_t scanned_string_length(std::string_view value) {
  const std::string_view body = value.substr(1, value.size() - 2);
  if (body.find('\\') == std::string_view::npos) return body.size();
  return unescape(body).size();
}

namespace {

// Past the closing quote of a string body at `p` whose escapes are all ones
// the writer makes; nullptr for any other escape.
const char* compact_string_end(const char* p, const char* end) {
  for (;;) {
    p = quote_or_backslash(p, end);
    if (*p == '"') return p + 1;
    const char e = p[1];
    if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
      p += 2;
      continue;
    }
    // \u00xx, lowercase, for the control bytes without a short escape.
    if (e != 'u' || end - p < 6 || p[2] != '0' || p[3] != '0' || (p[4] != '0' && p[4] != '1')) return nullptr;
    const char low = p[5];
    if (!((low >= '0' && low <= '9') || (low >= 'a' && low <= 'f'))) return nullptr;
    if (p[4] == '0' && (low == '8' || low == '9' || low == 'a' || low == 'c' || low == 'd')) return nullptr;
    p += 6;
  }
}

}  // namespace

bool is_compact_scanned_json(std::string_view value) {
  const char* p = value.data();
  const char* const end = p + value.size();
  while (p < end) {
    const char c = *p;
    switch (c) {
      case '"':
        p = compact_string_end(p + 1, end);
        if (p == nullptr) return false;
        continue;
      case '{':
      case '}':
      case '[':
      case ']':
      case ',':
      case ':':
        ++p;
        continue;
      case 't':
      case 'n':
        p += 4;
        continue;
      case 'f':
        p += 5;
        continue;
      default:
        break;
    }
    if (c != '-' && (c < '0' || c > '9')) return false;  // white space
    const char* const start = p;
    if (c == '-') ++p;
    if (*p == '0' && c == '-') return false;
    while (p < end && *p >= '0' && *p <= '9') ++p;
    if (p - start - (c == '-' ? 1 : 0) > 18) return false;
    if (p < end && (*p == '.' || *p == 'e' || *p == 'E')) return false;
  }
  return true;
}

void append_scanned_json(BulkText& out, std::string_view value) {
  if (is_compact_scanned_json(value)) {
    out.append(value);
  } else {
    out.append(write_compact(build_scanned_json(value)));
  }
}

void append_scanned_string(BulkText& out, std::string_view value) {
  const std::string_view body = value.substr(1, value.size() - 2);
  // The scanner took only UTF-8 and escapes that make UTF-8; a raw body
  // holds nothing the writer escapes.
  if (body.find('\\') == std::string_view::npos) {
    out.append(value);
  } else {
    append_valid_json_string(out, unescape(body));
  }
}

ScannedObject::ScannedObject(std::string_view value) {
  const char* end = value.data() + value.size();
  const char* p = skip_space(value.data(), end);
  if (p == end || *p != '{') return;
  p = skip_space(p + 1, end);
  if (*p != '}') {
    for (;;) {
      p = skip_space(p, end) + 1;  // the key's opening quote
      const char* quote = closing_quote(p, end);
      std::string_view key(p, static_cast<size_t>(quote - p));
      if (key.find('\\') != std::string_view::npos) key = unescaped_keys_.emplace_front(unescape(key));
      p = skip_space(skip_space(quote + 1, end) + 1, end);  // past ':'
      bool escaped = false;
      const char* after = *p == '"' ? string_end(p + 1, end, escaped) + 1 : skip_value(p, end);
      add({key, std::string_view(p, static_cast<size_t>(after - p)), escaped});
      p = skip_space(after, end);
      if (*p == '}') break;
      ++p;  // ','
    }
  }
  length_ = static_cast<size_t>(p + 1 - value.data());
}

void ScannedObject::add(Member member) {
  if (count_ < kInPlace) {
    first_[count_++] = member;
  } else {
    more_.push_back(member);
  }
}

const ScannedObject::Member* ScannedObject::member(std::string_view key) const {
  for (size_t i = 0; i < count_; ++i) {
    if (first_[i].key == key) return &first_[i];
  }
  for (const Member& member : more_) {
    if (member.key == key) return &member;
  }
  return nullptr;
}

std::optional<std::string_view> ScannedObject::find(std::string_view key) const {
  const Member* found = member(key);
  if (found == nullptr) return std::nullopt;
  return found->value;
}

const ScannedObject::Member* ScannedObject::string_member(std::string_view key) const {
  const Member* found = member(key);
  return found != nullptr && is_scanned_string(found->value) ? found : nullptr;
}

size_t ScannedObject::string_length(std::string_view key) const {
  const Member* found = string_member(key);
  if (found == nullptr) return 0;
  return found->escaped ? unescape(found->body()).size() : found->body().size();
}

void visit_scanned_objects(std::string_view value, const std::function<void(const ScannedObject&)>& visit) {
  const char* end = value.data() + value.size();
  const char* p = skip_space(value.data(), end);
  if (p == end || *p != '[') return;
  p = skip_space(p + 1, end);
  if (*p == ']') return;
  for (;;) {
    p = skip_space(p, end);
    if (*p == '{') {
      const ScannedObject element(std::string_view(p, static_cast<size_t>(end - p)));
      visit(element);
      p += element.length();
    } else {
      p = skip_value(p, end);
    }
    p = skip_space(p, end);
    if (*p++ == ']') return;  // else ','
  }
}

std::optional<std::string> ScannedObject::string(std::string_view key) const {
  const Member* found = string_member(key);
  if (found == nullptr) return std::nullopt;
  return found->escaped ? unescape(found->body()) : std::string(found->body());
}

}  // namespace quillmar
