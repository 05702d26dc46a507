/*
 * Turns URL text into normalized parts and writes such parts back as text. parse_web_url checks
 * and cleans the input, then a state machine walks it byte by byte, collecting text in one shared
 * buffer and filling a UrlRecord. The host states hand what they collected to parse_host, which
 * picks between IPv6, IPv4, a domain name and opaque text. Path segments are joined into one
 * string at the end, and href() puts the parts together again.
 */
#include "support/url.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "support/gcc_quirks.h"
#include "support/text.h"
#include "support/utf8.h"

namespace quillmar {
namespace {

// Differs from every input byte, because bytes are widened through unsigned char: 0xFF reads as
// 255, not -1.
constexpr int kEof = -1;

// These tests take int so that kEof can be passed to them; it fails each one.
bool is_alpha(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
// Requires is_hex(c). Setting bit 0x20 folds letters to lower case: 'B' (0x42) becomes 0x62, and
// 0x62 - 0x61 + 10 = 11.
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char lower(int c) { return char(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(static_cast<unsigned char>(c));
  return out;
}

// Expects a lower-case scheme, which in_scheme ensures. The answer decides whether a backslash
// counts as a slash, whether the host is a domain, and whether an apostrophe in a query is
// encoded.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// -1 when the scheme has no default port.
int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

// Which bytes are percent-encoded depends on the component: a ':' inside a password becomes "%3A"
// but stays plain in a path.
enum class EncodeSet { kC0Control, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

bool in_set(unsigned char b, EncodeSet set) {
  // Controls, DEL and non-ASCII bytes are encoded in every set. '%' is in none, so escapes already
  // in the input are not encoded twice.
  if (b < 0x20 || b > 0x7E) return true;
  auto one_of = [b](std::string_view chars) { return chars.find(char(b)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return one_of(" \"<>`");
    case EncodeSet::kQuery:
      return one_of(" \"#<>");
    case EncodeSet::kSpecialQuery:
      return one_of(" \"#<>'");
    case EncodeSet::kPath:
      return one_of(" \"#<>?^`{}");
    case EncodeSet::kUserinfo:
      return one_of(" \"#<>?^`{}/:;=@[\\]|");
  }
  return true;
}

// Bytes of UTF-8 text are encoded one at a time, which equals encoding the
// whole code point.
void append_encoded(std::string& out, unsigned char b, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!in_set(b, set)) {
    out += char(b);
    return;
  }
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

// A '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text, so "%4" at the end is copied. The output is not
    // decoded again: "%2541" gives "%41".
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += char(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool is_forbidden_host_byte(unsigned char b) {
  // NUL needs its own test, because a view made from a string literal stops before the terminator.
  return b == 0 || b == '\t' || b == '\n' || b == '\r' ||
         std::string_view(" #/:<>?@[\\]^|").find(char(b)) != std::string_view::npos;
}

// A domain has been percent-decoded by now, so a remaining '%' is no escape; an opaque host keeps
// its escapes and may contain one.
bool is_forbidden_domain_byte(unsigned char b) {
  return is_forbidden_host_byte(b) || b < 0x20 || b == '%' || b == 0x7F;
}

// Saturates at kIpv4Cap, which is above every value an address can hold.
constexpr uint64_t kIpv4Cap = uint64_t(1) << 33;

// "0x" selects hexadecimal and any other leading zero octal: "0x1f" is 31, "010" is 8, and "08"
// gives no number. A bare "0x" counts as 0.
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char c : s) {
    // Starting at `radix` makes a character that is no digit at all fail the same test as a digit
    // too large for the radix.
    int digit = radix;
    if (is_digit(c)) {
      digit = c - '0';
    } else if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    }
    if (digit >= radix) return std::nullopt;
    // Capping at each step prevents wrap-around on long input: 2^33 * 16 + 15 fits easily in 64
    // bits, and the capped value still fails the range checks in parse_ipv4.
    value = std::min(value * uint64_t(radix) + uint64_t(digit), kIpv4Cap);
  }
  return value;
}

bool ends_in_number(std::string_view s) {
  std::vector<std::string_view> parts = split(s, '.');
  // One trailing dot is ignored, so "1.2.3.4." still counts as ending in a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // A label of decimal digits counts even when it is no valid number, so "a.09" is sent to
  // parse_ipv4 and refused there, not accepted as a domain.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view s) {
  std::vector<std::string_view> parts = split(s, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid URL: the IPv4 address has more than four parts.");
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    std::optional<uint64_t> n = parse_ipv4_number(part);
    if (!n) return fail("invalid URL: the host ends in a number but is not an IPv4 address.");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("invalid URL: an IPv4 address part is out of range.");
  }
  // The last part fills all bytes the earlier parts leave over. With three parts the limit is 1 <<
  // 16, with one part 1 << 32. The earlier limit of four parts keeps the shift at 8 or more.
  if (numbers.back() >= uint64_t(1) << (8 * (5 - numbers.size()))) {
    return fail("invalid URL: an IPv4 address part is out of range.");
  }
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Fills `address` from the left, with `piece` as the next free index. "::" takes up one zero piece
// and `compress` records the index after it; what follows is moved to the right end once the text
// is read.
Result<std::array<uint16_t, 8>> parse_ipv6(std::string_view s) {
  const Error bad = fail("invalid URL: the IPv6 address is malformed.");
  std::array<uint16_t, 8> address{};
  auto at = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : kEof; };
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  // Inside the loop the first colon of "::" has already been consumed as a separator. At the start
  // there is no piece before it, so both colons are consumed here.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return bad;
    // A colon here is the second of a "::", which may occur once.
    if (at(p) == ':') {
      if (compress) return bad;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + unsigned(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // The digits read as hex were the start of a dotted decimal tail, so `p` goes back to read
      // them again as decimal. The tail fills two pieces, so at most six may come before it.
      if (length == 0 || piece > 6) return bad;
      p -= length;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        if (numbers_seen > 0) {
          if (at(p) != '.' || numbers_seen >= 4) return bad;
          ++p;
        }
        if (!is_digit(at(p))) return bad;
        // The optional tells "no digit yet" from a value of 0, so "0" is accepted and "01"
        // refused.
        std::optional<unsigned> v4_piece;
        while (is_digit(at(p))) {
          unsigned digit = unsigned(at(p) - '0');
          if (!v4_piece) {
            v4_piece = digit;
          } else if (*v4_piece == 0) {
            return bad;  // a leading zero
          } else {
            *v4_piece = *v4_piece * 10 + digit;
          }
          if (*v4_piece > 255) return bad;
          ++p;
        }
        // Two decimal numbers share a piece: 192 then 168 gives 192 * 256 + 168 = 0xC0A8. `piece`
        // therefore moves on after the second and fourth number.
        address[piece] = uint16_t(address[piece] * 0x100 + *v4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return bad;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A lone trailing colon, as in "1:", promises a piece that never comes.
      if (at(p) == kEof) return bad;
    } else if (at(p) != kEof) {
      return bad;
    }
    address[piece++] = uint16_t(value);
  }
  if (compress) {
    // For "1::2:3", `compress` is 2 and `piece` is 4, so two pieces move: 3 from index 3 to 7,
    // then 2 from index 2 to 6. Working from the right end leaves the zeros in between.
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad;
  }
  return address;
}

// Lower-case hex pieces; the first longest run of two or more zero pieces
// becomes "::".
std::string serialize_ipv6(const std::array<uint16_t, 8>& address) {
  // 8 matches no index in the output loop, so nothing is shortened unless a run beats length 1.
  // The strict comparison keeps the earliest of equally long runs.
  size_t best_start = 8, best_len = 1;
  for (size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (size_t i = 0; i < 8; ++i) {
    // The piece before the run has already written one colon, so a second completes the "::"; at
    // index 0 both are needed. The loop's own ++i skips the last zero of the run.
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::string piece;
    // Testing piece.empty() makes a zero piece print as "0"; leading zeros are otherwise dropped.
    for (unsigned v = address[i]; v != 0 || piece.empty(); v >>= 4) piece.insert(piece.begin(), kHex[v & 0xF]);
    out += piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// IDNA also treats three non-ASCII full stops as label separators, listed here as UTF-8 bytes.
bool ends_with_label_separator(std::string_view s) {
  for (std::string_view dot : {".", "\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"}) {
    if (s.size() >= dot.size() && s.substr(s.size() - dot.size()) == dot) return true;
  }
  return false;
}

// ASCII input is lower-cased; other input goes through IDNA.
Result<std::string> domain_to_ascii(const std::string& domain) {
  std::string ascii;
  bool is_ascii = true;
  for (char c : domain) is_ascii = is_ascii && static_cast<unsigned char>(c) < 0x80;
  if (is_ascii) {
    ascii = ascii_lower(domain);
  } else {
    // Checked again although parse_web_url checked the input, because percent-decoding can produce
    // any byte, such as 0xFF from "%FF".
    if (!is_valid_utf8(domain)) return fail("invalid URL: the host is not valid UTF-8.");
    // The conversion takes a C string, so an embedded NUL would cut the host short.
    if (domain.find('\0') != std::string::npos) return fail("invalid URL: the host contains a forbidden character.");
    gchar* converted = g_hostname_to_ascii(domain.c_str());
    if (converted == nullptr) return fail("invalid URL: the host is not a valid domain name.");
    ascii = ascii_lower(converted);
    g_free(converted);
    // g_hostname_to_ascii drops one trailing dot; a URL host keeps it.
    if (ends_with_label_separator(domain)) ascii += '.';
  }
  if (ascii.empty()) return fail("invalid URL: the host is empty.");
  // Runs after decoding and conversion, so it sees characters that either of them produced.
  for (char c : ascii) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) {
      return fail("invalid URL: the host contains a forbidden character.");
    }
  }
  return ascii;
}

// The serialized host. `special` hosts are domains or IP addresses; others
// are opaque.
Result<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    // This also refuses a lone "[", so the input has at least two bytes when 2 is subtracted
    // below.
    if (input.back() != ']') return fail("invalid URL: the IPv6 address is malformed.");
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return address.failure();
    return serialize_ipv6(*address);
  }
  // Opaque hosts are neither decoded nor lower-cased, and an empty one is accepted.
  if (!special) {
    std::string out;
    for (unsigned char b : input) {
      if (is_forbidden_host_byte(b)) return fail("invalid URL: the host contains a forbidden character.");
      append_encoded(out, b, EncodeSet::kC0Control);
    }
    return out;
  }
  // Decoding comes before the number test, so an address written with escapes is still recognized:
  // "%31.2" is read as "1.2".
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return ascii;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// '|' is accepted as well; in_path rewrites it to ':' when it stores the segment.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

// Encoded dots count as dots, so "/a/%2E%2e/b" is shortened just as "/a/../b" is.
bool is_single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }

bool is_double_dot(std::string_view s) {
  std::string l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// For the optional fields, unset and empty differ: a URL ending in a bare '?' has an empty query,
// one without it has none. When `opaque_path` is set, `path` stays empty.
struct UrlRecord {
  std::string scheme, username, password;
  std::optional<std::string> host;
  std::optional<uint16_t> port;
  std::vector<std::string> path;
  std::optional<std::string> opaque_path;
  std::optional<std::string> query, fragment;
};

// The order must match kStates in run(), which is indexed by these values; the assertion there
// compares only the counts.
enum class State {
  kSchemeStart,
  kScheme,
  kSpecialAuthoritySlashes,
  kPathOrAuthority,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

// Applies "..": drops the last segment, but keeps a lone drive letter of a file URL. On an empty
// path it does nothing, so climbing above the root is no error.
void shorten_path(UrlRecord& url) {
  if (url.scheme == "file" && url.path.size() == 1 && url.path[0].size() == 2 && is_alpha(url.path[0][0]) &&
      url.path[0][1] == ':') {
    return;
  }
  if (!url.path.empty()) url.path.pop_back();
}

// The URL parser's state machine, one function per state. Each takes the
// byte at `p` (kEof past the end), may move `p` back or on, and sets the
// next state; an error ends the parse.
class UrlParser {
 public:
  explicit UrlParser(const std::string& in) : in_(in) {}

  // REQUIRES: `in` has no leading or trailing C0 control or space and no
  // tab or newline. Runs the state machine one byte at a time: every
  // decision is on an ASCII byte, and other bytes are only copied or
  // percent-encoded.
  Result<UrlRecord> run() {
    static constexpr Status (UrlParser::*kStates[])(int) = {
        &UrlParser::in_scheme_start,
        &UrlParser::in_scheme,
        &UrlParser::in_special_authority_slashes,
        &UrlParser::in_path_or_authority,
        &UrlParser::in_special_authority_ignore_slashes,
        &UrlParser::in_authority,
        &UrlParser::in_host,
        &UrlParser::in_port,
        &UrlParser::in_file,
        &UrlParser::in_file_slash,
        &UrlParser::in_file_host,
        &UrlParser::in_path_start,
        &UrlParser::in_path,
        &UrlParser::in_opaque_path,
        &UrlParser::in_query,
        &UrlParser::in_fragment,
    };
    static_assert(std::size(kStates) == static_cast<size_t>(State::kFragment) + 1, "one function per state");
    // The loop moves `p` on after each state function. A function that wants the next state to see
    // the current byte again steps `p` back by one first.
    for (p = 0;; ++p) {
      if (Status stepped = (this->*kStates[static_cast<size_t>(state)])(at(p)); !stepped) return stepped.failure();
      // Reads at `p` anew instead of reusing the byte passed in: a function that stepped back from
      // the end needs another round in its new state.
      if (at(p) == kEof) break;
    }
    // Moves the record out, so one parser object serves one run.
    return std::move(url);
  }

 private:
  static Error no_scheme() { return fail("invalid URL: it does not start with a scheme."); }
  static Error no_host() { return fail("invalid URL: the host is missing."); }

  // `p` never goes below 0: every step back follows a step forward.
  int at(ptrdiff_t i) const { return size_t(i) >= in_.size() ? kEof : static_cast<unsigned char>(in_[size_t(i)]); }
  // A backslash ends a component in special URLs alone, where it is treated as a slash.
  bool ends_component(int c) const { return c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\'); }

  Status in_scheme_start(int c) {
    if (!is_alpha(c)) return no_scheme();
    buffer += lower(c);
    state = State::kScheme;
    return {};
  }

  Status in_scheme(int c) {
    if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
      buffer += lower(c);
      return {};
    }
    if (c != ':') return no_scheme();
    url.scheme = std::move(buffer);
    // A moved-from string has an unspecified value, and the next states rely on an empty buffer.
    buffer.clear();
    special = is_special(url.scheme);
    if (url.scheme == "file") {
      state = State::kFile;
    } else if (special) {
      state = State::kSpecialAuthoritySlashes;
    } else if (at(p + 1) == '/') {
      // Skips the slash just peeked at, so the next state looks at the byte after it: a second
      // slash starts an authority, anything else belongs to a path.
      state = State::kPathOrAuthority;
      ++p;
    } else {
      // With no slash after the colon, as in "mailto:x", the path is kept as one string and dot
      // segments mean nothing in it.
      url.opaque_path = "";
      state = State::kOpaquePath;
    }
    return {};
  }

  Status in_special_authority_slashes(int c) {
    state = State::kSpecialAuthorityIgnoreSlashes;
    if (c == '/' && at(p + 1) == '/') {
      ++p;
    } else {
      --p;
    }
    return {};
  }

  Status in_path_or_authority(int c) {
    if (c == '/') {
      state = State::kAuthority;
    } else {
      state = State::kPath;
      --p;
    }
    return {};
  }

  Status in_special_authority_ignore_slashes(int c) {
    if (c != '/' && c != '\\') {
      state = State::kAuthority;
      --p;
    }
    return {};
  }

  // Collects bytes without knowing yet whether they are credentials or a host: an '@' proves the
  // former, the end of the component the latter.
  Status in_authority(int c) {
    if (c == '@') {
      // Another '@' shows that the previous one was part of the credentials, so it is put back in
      // encoded form: "a@b@c" gives user name "a%40b" and host "c".
      if (at_sign_seen) buffer.insert(0, "%40");
      at_sign_seen = true;
      for (unsigned char b : buffer) {
        // The first ':' splits user name from password. The flag is a member, so the split still
        // holds after a further '@'.
        if (b == ':' && !password_token_seen) {
          password_token_seen = true;
          continue;
        }
        append_encoded(password_token_seen ? url.password : url.username, b, EncodeSet::kUserinfo);
      }
      buffer.clear();
    } else if (ends_component(c)) {
      if (at_sign_seen && buffer.empty()) return no_host();
      // Goes back to read the bytes after the last '@' again as a host; the extra 1 offsets the
      // loop's ++p. With "ab/" starting at index 7, `p` goes from 9 to 6 and then to 7. This works
      // because the buffer holds raw, unencoded bytes.
      p -= ptrdiff_t(buffer.size()) + 1;
      buffer.clear();
      state = State::kHost;
    } else {
      buffer += char(c);
    }
    return {};
  }

  Status in_host(int c) {
    // Colons between brackets belong to an IPv6 address and do not start a port.
    if (c == ':' && !inside_brackets) {
      if (buffer.empty()) return no_host();
      auto host = parse_host(buffer, special);
      if (!host) return host.failure();
      url.host = std::move(*host);
      buffer.clear();
      state = State::kPort;
    } else if (ends_component(c)) {
      --p;
      if (special && buffer.empty()) return no_host();
      auto host = parse_host(buffer, special);
      if (!host) return host.failure();
      url.host = std::move(*host);
      buffer.clear();
      state = State::kPathStart;
    } else {
      if (c == '[') inside_brackets = true;
      if (c == ']') inside_brackets = false;
      buffer += char(c);
    }
    return {};
  }

  Status in_port(int c) {
    if (is_digit(c)) {
      buffer += char(c);
    } else if (ends_component(c)) {
      // A colon with no digits after it is accepted and leaves the port unset.
      if (!buffer.empty()) {
        uint32_t port = 0;
        for (char d : buffer) {
          port = port * 10 + uint32_t(d - '0');
          // Checked after each digit, so a long run of digits cannot overflow `port`.
          if (port > 65535) return fail("invalid URL: the port is out of range.");
        }
        // The scheme's default port is dropped, so "http" with port 80 and without a port give
        // equal records.
        if (int(port) != default_port(url.scheme)) url.port = uint16_t(port);
        buffer.clear();
      }
      state = State::kPathStart;
      --p;
    } else {
      return fail("invalid URL: the port is not a number.");
    }
    return {};
  }

  Status in_file(int c) {
    // A file URL has a host even when none is written; in_file_host replaces this empty one if it
    // finds a name.
    url.host = "";
    if (c == '/' || c == '\\') {
      state = State::kFileSlash;
    } else {
      state = State::kPath;
      --p;
    }
    return {};
  }

  Status in_file_slash(int c) {
    if (c == '/' || c == '\\') {
      state = State::kFileHost;
    } else {
      state = State::kPath;
      --p;
    }
    return {};
  }

  Status in_file_host(int c) {
    if (ends_component(c)) {
      --p;
      if (is_windows_drive_letter(buffer)) {
        state = State::kPath;  // the buffer becomes the first path segment
      } else {
        if (!buffer.empty()) {
          auto host = parse_host(buffer, true);
          if (!host) return host.failure();
          // For files "localhost" means the same as no host, so both give an empty one.
          url.host = *host == "localhost" ? "" : std::move(*host);
        }
        buffer.clear();
        state = State::kPathStart;
      }
    } else {
      buffer += char(c);
    }
    return {};
  }

  Status in_path_start(int c) {
    if (special) {
      state = State::kPath;
      if (c != '/' && c != '\\') --p;
    } else if (c == '?') {
      url.query = "";
      state = State::kQuery;
    } else if (c == '#') {
      url.fragment = "";
      state = State::kFragment;
    } else if (c != kEof) {
      state = State::kPath;
      if (c != '/') --p;
    }
    return {};
  }

  Status in_path(int c) {
    if (ends_component(c)) {
      const bool slash = c == '/' || (special && c == '\\');
      // A dot segment at the end names a folder, so an empty segment is added to keep the final
      // slash: "/a/b/.." gives "/a/", the same as "/a/b/../".
      if (is_double_dot(buffer)) {
        shorten_path(url);
        if (!slash) url.path.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (!slash) url.path.emplace_back();
      } else {
        // Only the first segment of a file path can be a drive: "C|" is stored as "C:", the form
        // shorten_path looks for.
        if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
        url.path.push_back(std::move(buffer));
      }
      buffer.clear();
      if (c == '?') {
        url.query = "";
        state = State::kQuery;
      } else if (c == '#') {
        url.fragment = "";
        state = State::kFragment;
      }
    } else {
      append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::kPath);
    }
    return {};
  }

  Status in_opaque_path(int c) {
    if (c == '?') {
      url.query = "";
      state = State::kQuery;
    } else if (c == '#') {
      url.fragment = "";
      state = State::kFragment;
    } else if (c == ' ') {
      // A space before '?' or '#' is encoded so the path cannot end in one.
      const int next = at(p + 1);
      *url.opaque_path += next == '?' || next == '#' ? "%20" : " ";
    } else if (c != kEof) {
      append_encoded(*url.opaque_path, static_cast<unsigned char>(c), EncodeSet::kC0Control);
    }
    return {};
  }

  Status in_query(int c) {
    if (c == '#') {
      url.fragment = "";
      state = State::kFragment;
    } else if (c != kEof) {
      append_encoded(*url.query, static_cast<unsigned char>(c), special ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
    }
    return {};
  }

  Status in_fragment(int c) {
    // A fragment runs to the end of the input; a further '#' is plain text in it.
    if (c != kEof) append_encoded(*url.fragment, static_cast<unsigned char>(c), EncodeSet::kFragment);
    return {};
  }

  // A reference, so the string must outlive the parser; run_parser creates and finishes the parser
  // within one call.
  const std::string& in_;
  UrlRecord url;
  State state = State::kSchemeStart;
  ptrdiff_t p = 0;
  // Text of the component being read. Each state that completes one empties it for the next,
  // except that in_file_host leaves a drive letter in it for in_path.
  std::string buffer;
  bool special = false, at_sign_seen = false, inside_brackets = false, password_token_seen = false;
};

Result<UrlRecord> run_parser(const std::string& in) { return UrlParser(in).run(); }

}  // namespace

std::string WebUrl::href() const {
  std::string out = scheme + ":";
  if (!host.empty() || is_special(scheme)) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    QUILLMAR_GCC12_STRING_BUILDING_BEGIN
    if (port) out += ":" + std::to_string(*port);
    QUILLMAR_GCC12_STRING_BUILDING_END
  } else if (path.size() >= 2 && path[0] == '/' && path[1] == '/') {
    out += "/.";  // keeps "//" at the start of the path from reading as an authority
  }
  out += path;
  // A query or fragment that is present but empty still writes its '?' or '#'.
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<WebUrl> parse_web_url(std::string_view input) {
  if (!is_valid_utf8(input)) return fail("invalid URL: it is not valid UTF-8.");
  // Trimming the ends and then dropping tabs and line breaks anywhere inside meets the
  // precondition of run(). If nothing is left, the parser reports a missing scheme.
  size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string cleaned;
  for (char c : input.substr(begin, end - begin)) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }

  auto record = run_parser(cleaned);
  if (!record) return record.failure();
  UrlRecord& r = *record;
  WebUrl url;
  url.scheme = std::move(r.scheme);
  url.username = std::move(r.username);
  url.password = std::move(r.password);
  url.host = r.host.value_or("");
  url.port = r.port;
  if (r.opaque_path) {
    url.path = std::move(*r.opaque_path);
  } else {
    // Each segment brings its own leading slash, so the segments "a" and "" give "/a/", and no
    // segments give an empty path.
    for (const std::string& segment : r.path) url.path += "/" + segment;
  }
  url.query = std::move(r.query);
  url.fragment = std::move(r.fragment);
  return url;
}

}  // namespace quillmar
