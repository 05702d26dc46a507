// A strict reader of one session-file line that builds nothing: it accepts
// exactly the texts parse_strict_json accepts (one JSON value; no byte order
// mark, no duplicate key at any depth, well-formed UTF-8, finite numbers, at
// most 512 nested containers) and picks up the top-level members the branch
// walk needs. Much faster than building the document; the branch projection
// parses in full only the lines of the branch it reports.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quillmar {

struct SessionLineFields {
  // String values of the top-level object's members, unescaped; nullopt when
  // absent, not a string, or the value is not an object.
  std::optional<std::string> type;
  std::optional<std::string> id;
  std::optional<std::string> parent_id;
};

// Reusable across lines (it keeps its buffers); not thread-safe.
class SessionLineScanner {
 public:
  // True when `line` is one strict JSON value; `fields` is then filled.
  bool scan(std::string_view line, SessionLineFields& fields);

 private:
  friend struct SessionLineParse;
  // Keys of the objects still open, unescaped, innermost last; an object's
  // keys start at its recorded index. Large objects also get a set.
  std::vector<std::string_view> keys_;
  std::deque<std::string> owned_;  // unescaped keys that had escapes
  std::vector<std::unique_ptr<std::unordered_set<std::string_view>>> sets_;
};

}  // namespace quillmar
