/*
 * Parses version text into a SemVer, orders two of them and prints one back. Parsing peels the
 * text from the right: build metadata, then pre-release, then the three core numbers, checking
 * each piece as it is cut off. The first problem found ends the parse with an error quoting the
 * input, shortened if long. The comparison relies on the parser having refused leading zeros.
 */
#include "support/semver.h"

#include <algorithm>

#include "support/text.h"
#include "support/utf8.h"

namespace quillmar {
namespace {

bool is_numeric(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// Empty on success, else what is wrong with `id`, as a noun phrase.
std::string check_identifier(std::string_view id, bool numeric_needs_no_leading_zero) {
  if (id.empty()) return "an empty identifier";
  if (!std::all_of(id.begin(), id.end(), is_identifier_char)) {
    return "identifier `" + std::string(id) + "` with a character outside [0-9A-Za-z-]";
  }
  // Only pre-release identifiers are held to this: "1.0.0-01" is refused while "1.0.0+01" passes.
  // "0" alone and mixed ones such as "0a" pass in both.
  if (numeric_needs_no_leading_zero && is_numeric(id) && id.size() > 1 && id[0] == '0') {
    return "numeric identifier `" + std::string(id) + "` with a leading zero";
  }
  return {};
}

std::string parse_number(std::string_view part, const char* name, uint64_t& out) {
  if (!is_numeric(part)) return std::string(name) + " version must be a number";
  if (part.size() > 1 && part[0] == '0') return std::string(name) + " version has a leading zero";
  out = 0;
  for (char c : part) {
    uint64_t digit = uint64_t(c - '0');
    // Tests before multiplying, so the sum can't wrap. With out at 1844674407370955161, a digit 5
    // gives exactly UINT64_MAX and passes; a 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (out > (UINT64_MAX - digit) / 10) return std::string(name) + " version is too large";
    out = out * 10 + digit;
  }
  return {};
}

// Pre-release identifiers compared per SemVer: numeric ones by value (no
// leading zeros, so by length then bytes), numeric below alphanumeric.
int compare_identifier(std::string_view a, std::string_view b) {
  bool an = is_numeric(a), bn = is_numeric(b);
  if (an != bn) return an ? -1 : 1;
  // Without leading zeros the longer number is the larger, so "9" sorts below "10" and no
  // conversion can overflow however long the identifier is.
  if (an && a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_number(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  BoundedText shown = bounded_utf8(text, 64);
  auto refuse = [&](const std::string& reason) {
    return fail("invalid version `" + shown.text + (shown.truncated ? "...`: " : "`: ") + reason);
  };

  std::string_view rest = text;
  SemVer v;
  // The '+' has to be cut first because build metadata may contain '-': in "1.0.0+a-b" there is no
  // pre-release.
  size_t plus = rest.find('+');
  if (plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    for (std::string_view id : split(build, '.')) {
      if (std::string why = check_identifier(id, false); !why.empty()) return refuse("build metadata has " + why);
    }
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  // The first '-' starts the pre-release; later ones belong to its identifiers, so "1.0.0-a-b" has
  // the single identifier "a-b".
  size_t dash = rest.find('-');
  if (dash != std::string_view::npos) {
    for (std::string_view id : split(rest.substr(dash + 1), '.')) {
      if (std::string why = check_identifier(id, true); !why.empty()) return refuse("pre-release has " + why);
      v.pre.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  std::vector<std::string_view> core = split(rest, '.');
  if (core.size() != 3) return refuse("expected MAJOR.MINOR.PATCH");
  const char* names[] = {"major", "minor", "patch"};
  uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    if (std::string why = parse_number(core[i], names[i], *fields[i]); !why.empty()) return refuse(why);
  }
  return v;
}

int compare_precedence(const SemVer& a, const SemVer& b) {
  if (int c = compare_number(a.major, b.major)) return c;
  if (int c = compare_number(a.minor, b.minor)) return c;
  if (int c = compare_number(a.patch, b.patch)) return c;
  // A release ranks above its own pre-releases: 1.0.0 comes after 1.0.0-alpha.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  size_t n = std::min(a.pre.size(), b.pre.size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = compare_identifier(a.pre[i], b.pre[i])) return c;
  }
  // When all shared identifiers are equal, the longer list wins: alpha is below alpha.1.
  return compare_number(a.pre.size(), b.pre.size());
}

std::string to_string(const SemVer& v) {
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  for (size_t i = 0; i < v.pre.size(); ++i) out += (i == 0 ? "-" : ".") + v.pre[i];
  if (!v.build.empty()) out += "+" + v.build;
  return out;
}

}  // namespace quillmar
