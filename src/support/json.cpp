/*
 * Reads JSON text into ordered_json values under strict rules, checks objects against declared key
 * sets, and writes values back as pretty, compact or key-sorted text. Parsing feeds nlohmann's SAX
 * events to StrictBuilder; for large texts, long string values are cut out and decoded first, then
 * put back by their ordinal, and a failure on that path leads to a plain parse of the whole text.
 * ObjectReader keeps a pointer into the parsed document: exact() checks the keys, then each getter
 * finds a member and converts it, with failures returned as a Result naming the key's path.
 * Writing centres on one recursive appender, append_json_tree.
 */
#include "support/json.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_set>
#include <vector>

#include "support/json_string.h"
#include "support/utf8.h"

namespace quillmar {
namespace {

using ObjectItems = ordered_json::object_t::Container;

// Compared before a container is pushed, so the 512th nested container still opens and the 513th
// is refused. The functions below that recurse through a parsed value go no deeper than this.
constexpr size_t kMaxDepth = 512;

// Builds the document from SAX events, refusing duplicate keys. Members are
// appended to the ordered_map's vector directly: the key set already proves
// them unique, and ordered_map's own insert searches linearly.
class StrictBuilder : public nlohmann::json_sax<ordered_json> {
 public:
  // Filled in place while events arrive. After a failed parse it holds a partial document, so it
  // is moved out only when sax_parse returned true.
  ordered_json root;
  // Why the parse stopped. A handler that returns false ends sax_parse without a parse_error
  // event, so a message set by key() or open() is kept.
  std::string error;

  bool null() override { return add(nullptr); }
  bool boolean(bool v) override { return add(v); }
  bool number_integer(number_integer_t v) override { return add(v); }
  bool number_unsigned(number_unsigned_t v) override { return add(v); }
  bool number_float(number_float_t v, const string_t&) override { return add(v); }
  // Puts back a string that without_long_strings cut out. In ["a", LONG, "b"] the values have
  // ordinals 0, 1 and 2, and the list holds one entry with ordinal 1; when strings_ is 1 the ""
  // from the parser is swapped for that entry. Entries are in ascending order, so comparing with
  // the next one is enough.
  bool string(string_t& v) override {
    if (next_long_ < long_strings_.size() && long_strings_[next_long_].ordinal == strings_) {
      v = std::move(long_strings_[next_long_++].value);
    }
    // Counts each string value, short or long, and never a key: the same numbering as `values` in
    // without_long_strings. If the two drift apart, a long string lands in the wrong place.
    ++strings_;
    return add(std::move(v));
  }
  bool binary(binary_t&) override { return false; }  // never produced by JSON text

  bool start_object(size_t) override { return open(ordered_json::object()); }
  bool start_array(size_t) override { return open(ordered_json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  // Runs before the member's value arrives; the key waits in the frame until insert() uses it. The
  // parser reports keys only inside an object, so the stack is not empty here.
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    if (!f.keys.insert(k).second) {
      error = "duplicate key `" + k + "`";
      return false;
    }
    f.pending_key = std::move(k);
    return true;
  }

  // A string value read apart, standing as "" in the text parsed: the
  // `ordinal`-th string value (keys not counted) from 0.
  struct LongString {
    size_t ordinal;
    std::string value;
  };
  explicit StrictBuilder(std::vector<LongString> long_strings = {}) : long_strings_(std::move(long_strings)) {}

  // Called by the parser for a syntax error and also for a number too large for a double. The cut
  // is made at the first "] ", whatever the tag says, and a message without one is kept whole.
  bool parse_error(size_t, const std::string&, const ordered_json::exception& e) override {
    // Drop nlohmann's "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    if (!what.empty() && what.front() == '[') {
      size_t end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    error = std::string(what);
    return false;
  }

 private:
  // One open container. `container` points at the value inside the tree under `root` and does not
  // own it; `keys` stays empty for an array and is freed when the container closes.
  struct Frame {
    ordered_json* container;
    std::string pending_key;
    std::unordered_set<std::string> keys;
  };

  // Stores `v` in the innermost open container (or as the root).
  ordered_json* insert(ordered_json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Frame& f = stack_.back();
    if (f.container->is_array()) {
      auto& items = f.container->get_ref<ordered_json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    ObjectItems& items = f.container->get_ref<ordered_json::object_t&>();
    // Uses up the pending key. For a member that is itself a container this happens as it opens,
    // before its own frame is pushed, so the nested keys cannot overwrite it.
    items.emplace_back(std::move(f.pending_key), std::move(v));
    return &items.back().second;
  }

  bool add(ordered_json v) {
    insert(std::move(v));
    return true;
  }

  // Pointers on the stack stay valid: only the innermost container grows.
  bool open(ordered_json container) {
    if (stack_.size() == kMaxDepth) {
      error = "JSON nesting is deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    // insert() must run while the parent is still on top of the stack. It stores the empty
    // container in the parent and gives back its address, and later events fill it there.
    stack_.push_back(Frame{insert(std::move(container)), {}, {}});
    return true;
  }

  // The container already sits in its parent, so closing only drops the frame. The next value then
  // goes to the parent.
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Frame> stack_;
  // Sorted by ordinal; next_long_ is the first entry not yet put back.
  std::vector<LongString> long_strings_;
  size_t next_long_ = 0;
  size_t strings_ = 0;
};

// Shorter strings, and texts shorter than this, are left to the parser.
constexpr size_t kLongString = 65536;
// A text holding this many strings before a long one is a document, not a
// call's arguments: it is left to the parser without looking further.
constexpr size_t kStringsBeforeALongOne = 4096;

// The value of the four hex digits at `at`, or nullopt.
std::optional<uint32_t> hex4_at(std::string_view text, size_t at) {
  // Fewer than four characters left gives nullopt, so a truncated escape is never read past the
  // end.
  if (at + 4 > text.size()) return std::nullopt;
  uint32_t code = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Each digit shifts the earlier ones left by four bits: "00e9" goes 0, 0, 14, then 14 * 16 + 9
    // = 233.
    code = code * 16 + digit;
  }
  return code;
}

// The value of the JSON string whose bytes between the quotes are `raw`,
// when the parser would take it: no control byte, well-formed UTF-8, known
// escapes, surrogate escapes in pairs. Else nullopt, and the parser judges.
std::optional<std::string> read_long_string(std::string_view raw) {
  // Checked once for the whole string, so the runs below can be copied without being looked at
  // again.
  if (!is_valid_utf8(raw)) return std::nullopt;
  std::string out;
  out.reserve(raw.size());
  size_t at = 0;
  while (at < raw.size()) {
    size_t run = at;
    while (run < raw.size() && raw[run] != '\\' && static_cast<unsigned char>(raw[run]) >= 0x20) ++run;
    out.append(raw.substr(at, run - at));
    at = run;
    if (at == raw.size()) break;
    // The second test keeps raw[at + 1] in range when a backslash is the last byte.
    if (raw[at] != '\\' || at + 1 == raw.size()) return std::nullopt;  // a control byte
    const char e = raw[at + 1];
    at += 2;
    switch (e) {
      case '"':
        out.push_back('"');
        continue;
      case '\\':
        out.push_back('\\');
        continue;
      case '/':
        out.push_back('/');
        continue;
      case 'b':
        out.push_back('\b');
        continue;
      case 'f':
        out.push_back('\f');
        continue;
      case 'n':
        out.push_back('\n');
        continue;
      case 'r':
        out.push_back('\r');
        continue;
      case 't':
        out.push_back('\t');
        continue;
      case 'u':
        break;
      default:
        return std::nullopt;
    }
    std::optional<uint32_t> code = hex4_at(raw, at);
    if (!code) return std::nullopt;
    at += 4;
    // A low surrogate here has no high one before it, since a proper pair is consumed whole below.
    if (*code >= 0xDC00 && *code <= 0xDFFF) return std::nullopt;
    if (*code >= 0xD800 && *code <= 0xDBFF) {
      if (at + 2 > raw.size() || raw[at] != '\\' || raw[at + 1] != 'u') return std::nullopt;
      std::optional<uint32_t> low = hex4_at(raw, at + 2);
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
      at += 6;
      *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
    }
    append_utf8(out, static_cast<char32_t>(*code));
  }
  return out;
}

// `text` with each string value of at least kLongString bytes read apart
// and standing as "", for a parse that need not lex it byte by byte; nullopt
// when there is none. Strings are found as the lexer ends them (a quote not
// escaped by an odd run of backslashes); a string followed by ':' is a key
// and stays. Whatever this misjudges in a text that is not JSON is left to
// the parse of the whole text, which alone gives the refusal.
struct ShortenedText {
  std::string text;
  std::vector<StrictBuilder::LongString> strings;
};
std::optional<ShortenedText> without_long_strings(std::string_view text) {
  // A text shorter than the limit cannot contain a string that reaches it.
  if (text.size() < kLongString) return std::nullopt;
  ShortenedText out;
  // The ordinal for the next string value, which StrictBuilder matches against its own count.
  size_t values = 0;
  // Strings seen before the first long one, keys included, for the early exit.
  size_t scanned = 0;
  // Everything in `text` before this offset has been copied to `out.text` or cut out.
  size_t copied = 0;
  size_t at = 0;
  for (;;) {
    const void* open = at < text.size() ? std::memchr(text.data() + at, '"', text.size() - at) : nullptr;
    if (open == nullptr) break;
    const size_t from = static_cast<size_t>(static_cast<const char*>(open) - text.data()) + 1;
    size_t close = from;
    // Finds the closing quote, skipping the escaped ones. After a single backslash the quote is
    // escaped and the search goes on; after two, the backslashes escape each other and the quote
    // closes the string. The count stops at `from`, so it never runs into what stands before the
    // string.
    for (;;) {
      const void* quote = close < text.size() ? std::memchr(text.data() + close, '"', text.size() - close) : nullptr;
      // An unterminated string: the parse of the whole text reports it.
      if (quote == nullptr) return std::nullopt;
      close = static_cast<size_t>(static_cast<const char*>(quote) - text.data());
      size_t backslashes = 0;
      while (close - backslashes > from && text[close - backslashes - 1] == '\\') ++backslashes;
      if (backslashes % 2 == 0) break;
      ++close;
    }
    at = close + 1;
    // Whitespace may stand between a key and its colon, so it is skipped before telling keys from
    // values.
    size_t next = at;
    while (next < text.size() &&
           (text[next] == ' ' || text[next] == '\n' || text[next] == '\r' || text[next] == '\t')) {
      ++next;
    }
    // Counting ends with the first long string. Before that, string number 4097 gives up the scan,
    // even if it is long itself.
    if (out.strings.empty() && ++scanned > kStringsBeforeALongOne) return std::nullopt;
    if (next < text.size() && text[next] == ':') continue;
    // Taken before the length test, because short values have to be numbered too.
    const size_t ordinal = values++;
    // Measured in raw bytes between the quotes, before escapes are decoded, so the decoded value
    // may be shorter than the limit.
    if (close - from < kLongString) continue;
    std::optional<std::string> value = read_long_string(text.substr(from, close - from));
    // One long string that cannot be decoded here drops the whole shortcut, including the strings
    // already read.
    if (!value) return std::nullopt;
    if (out.strings.empty()) out.text.reserve(text.size() / 4);
    // Copies up to and including the opening quote, and the next copy starts at the closing one.
    // For {"a":"XXXX","b":1} `from` is 6 and `close` is 10: the first piece is {"a":" and the rest
    // is ","b":1}, which join to {"a":"","b":1}.
    out.text.append(text.substr(copied, from - copied));
    copied = close;
    out.strings.push_back({ordinal, std::move(*value)});
  }
  if (out.strings.empty()) return std::nullopt;
  out.text.append(text.substr(copied));
  return out;
}

bool contains(const std::vector<std::string>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// For the key lists as declared; the overload above serves the copy a reader keeps in optional_.
bool contains(ObjectReader::Keys keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::string ticked(const std::string& path) { return "`" + path + "`"; }

}  // namespace

Result<ordered_json> parse_strict_json(std::string_view text) {
  // nlohmann's lexer skips a leading byte order mark without complaint, so it has to be refused
  // before parsing.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return fail("JSON text must not start with a byte order mark");
  // The parser takes a NUL byte for the end of the text; none belongs in JSON.
  if (text.find('\0') != std::string_view::npos) return fail("JSON text must not contain a NUL byte");
  // Only success counts on this path. An error from the shortened text would give positions that
  // do not fit `text`, so it is dropped and the whole text is parsed again with a fresh builder.
  if (std::optional<ShortenedText> shortened = without_long_strings(text)) {
    StrictBuilder quick(std::move(shortened->strings));
    if (ordered_json::sax_parse(shortened->text, &quick)) return std::move(quick.root);
  }
  StrictBuilder builder;
  if (!ordered_json::sax_parse(text, &builder)) return fail(std::move(builder.error));
  return std::move(builder.root);
}

namespace {

// The code unit of the escape "\uXXXX" at `at` (`at` on the backslash).
std::optional<uint32_t> unicode_escape_at(std::string_view text, size_t at) {
  // The length is tested first, so `at` may lie at or past the end, as happens when the caller
  // looks for a second escape after the last one.
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  return hex4_at(text, at + 2);
}

}  // namespace

// Walks from backslash to backslash in `text` and makes a copy only at the first lone surrogate.
// Since a replacement keeps the length, offsets found in `text` also fit the copy.
std::optional<std::string> replace_lone_surrogate_escapes(std::string_view text) {
  std::optional<std::string> out;
  for (size_t at = text.find('\\'); at != std::string_view::npos; at = text.find('\\', at)) {
    const std::optional<uint32_t> code = unicode_escape_at(text, at);
    if (!code) {
      // Stepping over both characters keeps an escaped backslash followed by uD800 from being
      // taken for an escape.
      at += 2;  // the backslash and what it escapes
      continue;
    }
    if (*code >= 0xD800 && *code <= 0xDBFF) {
      const std::optional<uint32_t> low = unicode_escape_at(text, at + 6);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        at += 12;
        continue;
      }
    } else if (*code < 0xDC00 || *code > 0xDFFF) {
      at += 6;
      continue;
    }
    if (!out) out.emplace(text);
    // Only the four hex digits change; the backslash and the u stay.
    out->replace(at + 2, 4, "FFFD");
    at += 6;
  }
  return out;
}

Result<ordered_json> parse_written_json(std::string_view text) {
  if (std::optional<std::string> replaced = replace_lone_surrogate_escapes(text)) return parse_strict_json(*replaced);
  return parse_strict_json(text);
}

bool is_whole_number(const nlohmann::json& value) { return value.is_number_integer(); }
bool is_whole_number(const ordered_json& value) { return value.is_number_integer(); }

// ---- ObjectReader ----

Result<ObjectReader> ObjectReader::exact(const ordered_json& value, Keys required, Keys optional, std::string where) {
  if (!value.is_object()) {
    return fail(where.empty() ? "the document must be an object" : ticked(where) + " must be an object");
  }
  // The optional keys are copied into strings because the caller's initializer_list usually ends
  // with the call, while the getters check against them later.
  ObjectReader reader(&value, std::move(where), {optional.begin(), optional.end()});
  for (std::string_view key : required) {
    if (auto v = reader.find_required(key); !v) return v.failure();
  }
  for (const auto& [key, v] : value.get_ref<const ordered_json::object_t&>()) {
    if (!contains(required, key) && !contains(optional, key)) {
      return fail("unknown key " + ticked(reader.path(key)));
    }
  }
  return reader;
}

// With where_ "items[2]" the key id gives items[2].id; at the document root, where where_ is
// empty, it is just id.
std::string ObjectReader::path(std::string_view key) const {
  return where_.empty() ? std::string(key) : where_ + "." + std::string(key);
}

// The pointer leads into `value` and is good only while that object lives and is not changed. A
// member holding JSON null is found like any other; has() and the find functions treat null apart.
const ordered_json* json_member(const ordered_json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const std::string* json_text_member(const ordered_json& value, std::string_view key) {
  const ordered_json* member = json_member(value, key);
  return member != nullptr && member->is_string() ? member->get_ptr<const std::string*>() : nullptr;
}

bool json_text_is(const ordered_json* value, std::string_view want) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == want;
}

bool json_text_equals(const ordered_json& value, std::string_view key, std::string_view want) {
  return json_text_is(json_member(value, key), want);
}

// Takes both integer storages: the parser keeps 5 as unsigned, but a value built in code from an
// int is signed. The sign is tested before the cast, so -1 cannot turn into a huge number.
std::optional<uint64_t> json_non_negative_integer(const ordered_json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  if (value->is_number_integer() && value->get<int64_t>() >= 0) return static_cast<uint64_t>(value->get<int64_t>());
  return std::nullopt;
}

bool json_values_equal(const ordered_json& a, const ordered_json& b) {
  if (a.is_number_integer() && b.is_number_integer()) {
    // Mixed storage is compared by hand because nlohmann's == casts the unsigned side to signed,
    // which would make 18446744073709551615 equal to -1. Here a negative signed side is unequal at
    // once.
    if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
    const ordered_json& u = a.is_number_unsigned() ? a : b;
    const ordered_json& i = a.is_number_unsigned() ? b : a;
    return i.get<int64_t>() >= 0 && static_cast<uint64_t>(i.get<int64_t>()) == u.get<uint64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // Keys within an object are unique, so with equal sizes, finding each key of `a` in `b` leaves
    // `b` no extra member. Each find is a linear search, so the cost grows with the square of the
    // member count.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_values_equal(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!json_values_equal(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

bool json_members_equal(const ordered_json* a, const ordered_json* b) {
  // True only when both are nullptr. A missing member is not equal to one holding JSON null.
  if (a == nullptr || b == nullptr) return a == b;
  return json_values_equal(*a, *b);
}

ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

bool ObjectReader::has(std::string_view key) const {
  const ordered_json* v = json_member(*value_, key);
  return v != nullptr && !v->is_null();
}

// Does not look at the declared key sets, so a key declared optional can also be read through a
// required getter; its absence is then an error.
Result<const ordered_json*> ObjectReader::find_required(std::string_view key) const {
  const ordered_json* v = json_member(*value_, key);
  if (v == nullptr) return fail("missing required key " + ticked(path(key)));
  if (v->is_null()) return fail("required key " + ticked(path(key)) + " is null");
  return v;
}

// Fails for an undeclared key even when the object is fine, so a mismatch between the getters used
// and the keys given to exact() shows on the first call. A required key counts as undeclared here.
Result<const ordered_json*> ObjectReader::find_optional(std::string_view key) const {
  if (!contains(optional_, key)) return fail(ticked(path(key)) + " is not declared optional");
  const ordered_json* v = json_member(*value_, key);
  if (v == nullptr || v->is_null()) return static_cast<const ordered_json*>(nullptr);
  return v;
}

namespace {

// Typed conversions of a present, non-null value; `p` is its path.
Result<std::string> as_string(const ordered_json& v, const std::string& p) {
  if (!v.is_string()) return fail(ticked(p) + " must be a string");
  return v.get<std::string>();
}

Result<bool> as_boolean(const ordered_json& v, const std::string& p) {
  if (!v.is_boolean()) return fail(ticked(p) + " must be true or false");
  return v.get<bool>();
}

Result<uint64_t> as_uint64(const ordered_json& v, const std::string& p) {
  // Goes by the storage type: nlohmann's parser keeps an integer literal without a minus sign as
  // unsigned, so 5 passes while -5 and 5.0 do not.
  if (!v.is_number_unsigned()) return fail(ticked(p) + " must be a non-negative whole number");
  return v.get<uint64_t>();
}

Result<int64_t> as_int64(const ordered_json& v, const std::string& p) {
  if (!is_whole_number(v)) return fail(ticked(p) + " must be a whole number");
  // An unsigned value above 9223372036854775807 would turn negative in get<int64_t>, so it is
  // refused first. Signed storage always fits.
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return fail(ticked(p) + " is out of range");
  }
  return v.get<int64_t>();
}

// The result points into the document and is not a copy, so it must not outlive it; as_array works
// the same way.
Result<const ordered_json*> as_object(const ordered_json& v, const std::string& p) {
  if (!v.is_object()) return fail(ticked(p) + " must be an object");
  return &v;
}

Result<const ordered_json*> as_array(const ordered_json& v, const std::string& p) {
  if (!v.is_array()) return fail(ticked(p) + " must be an array");
  return &v;
}

// The shape shared by the as_ functions that yield plain values. Passing one of them lets the
// compiler deduce T for required_as and optional_as.
template <typename T>
using Convert = Result<T> (*)(const ordered_json&, const std::string&);

// Turns a Result of T into one of optional T: a success is wrapped, a failure passes through
// unchanged.
template <typename T>
Result<std::optional<T>> lift(Result<T> r) {
  if (!r) return r.failure();
  return std::optional<T>(std::move(r).value());
}

template <typename T>
Result<T> required_as(Result<const ordered_json*> v, const std::string& p, Convert<T> convert) {
  if (!v) return v.failure();
  // The first * opens the Result, the second follows the pointer, which find_required never leaves
  // null on success.
  return convert(**v, p);
}

template <typename T>
Result<std::optional<T>> optional_as(Result<const ordered_json*> v, const std::string& p, Convert<T> convert) {
  if (!v) return v.failure();
  // A null pointer means absent or JSON null, and must be caught before the double dereference
  // below.
  if (*v == nullptr) return std::optional<T>();
  return lift(convert(**v, p));
}

}  // namespace

Result<std::string> ObjectReader::string(std::string_view key) const {
  return required_as(find_required(key), path(key), as_string);
}
Result<bool> ObjectReader::boolean(std::string_view key) const {
  return required_as(find_required(key), path(key), as_boolean);
}
Result<uint64_t> ObjectReader::uint64(std::string_view key) const {
  return required_as(find_required(key), path(key), as_uint64);
}
Result<int64_t> ObjectReader::int64(std::string_view key) const {
  return required_as(find_required(key), path(key), as_int64);
}
Result<std::optional<std::string>> ObjectReader::optional_string(std::string_view key) const {
  return optional_as(find_optional(key), path(key), as_string);
}
Result<std::optional<bool>> ObjectReader::optional_boolean(std::string_view key) const {
  return optional_as(find_optional(key), path(key), as_boolean);
}
Result<std::optional<uint64_t>> ObjectReader::optional_uint64(std::string_view key) const {
  return optional_as(find_optional(key), path(key), as_uint64);
}
Result<std::optional<int64_t>> ObjectReader::optional_int64(std::string_view key) const {
  return optional_as(find_optional(key), path(key), as_int64);
}

Result<const ordered_json*> ObjectReader::object(std::string_view key) const {
  auto v = find_required(key);
  if (!v) return v;
  return as_object(**v, path(key));
}

Result<const ordered_json*> ObjectReader::array(std::string_view key) const {
  auto v = find_required(key);
  if (!v) return v;
  return as_array(**v, path(key));
}

Result<const ordered_json*> ObjectReader::optional_object(std::string_view key) const {
  auto v = find_optional(key);
  // Passes on both the failure and the null pointer as they are; only a present value is checked
  // for its type.
  if (!v || *v == nullptr) return v;
  return as_object(**v, path(key));
}

Result<const ordered_json*> ObjectReader::optional_array(std::string_view key) const {
  auto v = find_optional(key);
  if (!v || *v == nullptr) return v;
  return as_array(**v, path(key));
}

Result<ObjectReader> ObjectReader::record(std::string_view key, Keys required, Keys optional) const {
  auto v = find_required(key);
  if (!v) return v.failure();
  // The full path goes to the nested reader, so its errors still name keys from the document root.
  // That reader points into the same document and needs it alive as well.
  return exact(**v, required, optional, path(key));
}

Result<std::optional<ObjectReader>> ObjectReader::optional_record(std::string_view key, Keys required,
                                                                  Keys optional) const {
  auto v = find_optional(key);
  if (!v) return v.failure();
  if (*v == nullptr) return std::optional<ObjectReader>();
  return lift(exact(**v, required, optional, path(key)));
}

// ---- Writing ----

namespace {

// Appends what `value.dump(indent, ' ', false, replace)` writes at `level`
// (indent < 0: compact), without nlohmann's byte-by-byte decoding of every
// string: runs that need no escape are copied whole. False, with `out` left
// part-written, for binary or discarded values, which JSON text never holds.
template <typename Json>
bool append_json_tree(std::string& out, const Json& value, int indent, size_t level, bool sorted = false) {
  using nlohmann::detail::value_t;
  // Starts a new line at the given depth; does nothing in compact mode.
  auto open = [&](size_t depth) {
    if (indent < 0) return;
    out.push_back('\n');
    out.append(depth * static_cast<size_t>(indent), ' ');
  };
  // An object's members or an array's elements, each opening a line of its
  // own when indented; `item` writes one.
  auto container = [&](const auto& items, char first_char, char last_char, auto&& item) {
    out.push_back(first_char);
    // An empty container stays {} or [] with no line break, even when indented.
    if (!items.empty()) {
      bool first = true;
      for (const auto& each : items) {
        if (!first) out.push_back(',');
        first = false;
        open(level + 1);
        if (!item(each)) return false;
      }
      // The closing bracket goes back to the container's own level: with indent 2 and level 1,
      // members start after 4 spaces and the bracket after 2.
      open(level);
    }
    out.push_back(last_char);
    return true;
  };
  auto member = [&](const auto& item) {
    append_json_string_to(out, item.first);
    out.append(indent < 0 ? ":" : ": ");
    return append_json_tree(out, item.second, indent, level + 1, sorted);
  };
  switch (value.type()) {
    case value_t::object: {
      const auto& items = value.template get_ref<const typename Json::object_t&>();
      // Fewer than two members are already in order. Otherwise pointers to the members are sorted,
      // so nothing is copied and `value` stays as it was.
      if (!sorted || items.size() < 2) return container(items, '{', '}', member);
      // std::string's ordering compares bytes as unsigned char, as sorted_keys does.
      std::vector<const typename Json::object_t::value_type*> order;
      order.reserve(items.size());
      for (const auto& item : items) order.push_back(&item);
      std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
      return container(order, '{', '}', [&](const auto* item) { return member(*item); });
    }
    case value_t::array:
      return container(value.template get_ref<const typename Json::array_t&>(), '[', ']',
                       [&](const Json& item) { return append_json_tree(out, item, indent, level + 1, sorted); });
    case value_t::string:
      append_json_string_to(out, value.template get_ref<const std::string&>());
      return true;
    case value_t::boolean:
      out.append(value.template get<bool>() ? "true" : "false");
      return true;
    case value_t::null:
      out.append("null");
      return true;
    case value_t::number_integer:
    case value_t::number_unsigned: {
      // Holds the longest cases, -9223372036854775808 and 18446744073709551615, both 20
      // characters, so to_chars cannot run out of room. It writes no terminating NUL, hence the
      // length taken from r.ptr.
      char digits[24];
      const std::to_chars_result r = value.is_number_unsigned()
                                         ? std::to_chars(digits, digits + sizeof digits, value.template get<uint64_t>())
                                         : std::to_chars(digits, digits + sizeof digits, value.template get<int64_t>());
      out.append(digits, static_cast<size_t>(r.ptr - digits));
      return true;
    }
    case value_t::number_float:
      out.append(value.dump());  // nlohmann's shortest text; null for NaN and infinities
      return true;
    case value_t::binary:
    case value_t::discarded:
      return false;
  }
  return false;
}

// Falls back to nlohmann's dump when the tree holds a value append_json_tree refuses; the
// part-written text is thrown away. The replace handler keeps dump from throwing on invalid UTF-8.
template <typename Json>
std::string write_json_text(const Json& value, int indent) {
  std::string out;
  if (append_json_tree(out, value, indent, 0)) return out;
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

bool json_text_reads_back(const ordered_json& value) {
  using nlohmann::detail::value_t;
  switch (value.type()) {
    case value_t::object:
      for (const auto& [key, member] : value.get_ref<const ordered_json::object_t&>()) {
        if (!is_valid_utf8(key) || !json_text_reads_back(member)) return false;
      }
      return true;
    case value_t::array:
      for (const ordered_json& item : value) {
        if (!json_text_reads_back(item)) return false;
      }
      return true;
    case value_t::string:
      return is_valid_utf8(value.get_ref<const std::string&>());
    // Refused whatever the number is. NaN and infinities, for instance, are written as null and
    // would come back as another type.
    case value_t::number_float:
    case value_t::binary:
    case value_t::discarded:
      return false;
    default:
      return true;
  }
}

// The result includes the surrounding quotes. Non-ASCII text stays as it is, and invalid UTF-8 is
// replaced instead of making dump throw.
std::string nlohmann_json_string(std::string_view text) {
  return ordered_json(std::string(text)).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// The first line gets no indentation, as the caller has already written what stands before it. For
// {"a": 1} at level 1 the member line starts with 4 spaces and the closing brace with 2. There is
// no fallback to dump, which can only start at level 0.
std::optional<std::string> write_pretty_nested(const ordered_json& value, size_t level) {
  std::string out;
  if (!append_json_tree(out, value, 2, level)) return std::nullopt;
  return out;
}

std::string write_pretty(const ordered_json& value) { return write_json_text(value, 2); }
std::string write_pretty(const nlohmann::json& value) { return write_json_text(value, 2); }
std::string write_compact(const ordered_json& value) { return write_json_text(value, -1); }
std::string write_compact(const nlohmann::json& value) { return write_json_text(value, -1); }

std::string write_compact_sorted(const ordered_json& value) {
  std::string out;
  if (append_json_tree(out, value, -1, 0, /*sorted=*/true)) return out;
  // Reached only for binary or discarded values; here the sorted copy is made after all, and
  // write_compact deals with them.
  return write_compact(sorted_keys(value));
}

ordered_json sorted_keys(const ordered_json& value) {
  if (value.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& item : value) out.push_back(sorted_keys(item));
    return out;
  }
  // Scalars and strings are returned as plain copies, which ends the recursion.
  if (!value.is_object()) return value;
  const ObjectItems& in = value.get_ref<const ordered_json::object_t&>();
  std::vector<const ObjectItems::value_type*> order;
  order.reserve(in.size());
  for (const auto& item : in) order.push_back(&item);
  // std::string's ordering compares bytes as unsigned char.
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
  ordered_json out = ordered_json::object();
  // Members go straight into the underlying vector: the keys come from an existing object and are
  // already unique, so the linear search of ordered_map's own insert is not needed.
  ObjectItems& items = out.get_ref<ordered_json::object_t&>();
  items.reserve(order.size());
  for (auto* item : order) items.emplace_back(item->first, sorted_keys(item->second));
  return out;
}

namespace {

// How a JSON value is named in a type mismatch.
std::string describe_json_type(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::string:
      // dump() adds the quotes and escapes itself, so no backticks are put around a string.
      return "string " + v.dump();
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace

// For the number 5 and expected "a string" this gives: invalid type: integer `5`, expected a
// string.
std::string type_mismatch(const nlohmann::json& v, std::string_view expected) {
  return "invalid type: " + describe_json_type(v) + ", expected " + std::string(expected);
}

}  // namespace quillmar
