// A strict reader of one session-file line that builds nothing: it accepts
// exactly the texts parse_written_json accepts (one JSON value; no byte order
// mark, no duplicate key at any depth, well-formed UTF-8, finite numbers, at
// most 512 nested containers; a lone surrogate escape reads as U+FFFD) and
// picks up the top-level members the branch
// walk needs. Much faster than building the document. The readers below
// then take only what a caller reports from the lines it keeps.
#pragma once

#include <deque>
#include <forward_list>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "support/bulk_memory.h"
#include "support/json.h"

namespace quillmar {

// The raw texts of members of a line's top-level "message" object (views
// into the line, any JSON type), empty when absent or when "message" is not
// an object.
struct SessionMessageFields {
  std::string_view role, content, provider, model, stop_reason, usage, command, output, summary, tool_call_id,
      tool_name, is_error, error_message;
};

struct SessionLineFields {
  // String values of the top-level object's members, unescaped; nullopt when
  // absent, not a string, or the value is not an object.
  std::optional<std::string> type;
  std::optional<std::string> id;
  std::optional<std::string> parent_id;
  // The raw texts of these top-level members' values (views into the line,
  // any JSON type), empty when absent.
  std::string_view message;
  std::string_view timestamp;
  std::string_view first_kept_entry_id;
  std::string_view summary;
  std::string_view custom_type;
  std::string_view content;
  SessionMessageFields message_members;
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
  struct Key {
    const char* data;
    size_t size;
    uint64_t tag;  // its length and first and last bytes mixed
    std::string_view text() const { return {data, size}; }
  };
  std::vector<Key> keys_;
  std::deque<std::string> owned_;  // unescaped keys that had escapes
  std::vector<std::unique_ptr<std::unordered_set<std::string_view>>> sets_;
};

// Readers of text the scanner accepted. Each one REQUIRES that its input is a
// whole line SessionLineScanner::scan returned true for, or the raw text of
// a value inside one (as ScannedObject and visit_scanned_objects give it). They
// check nothing and never fail; on other input the result is unspecified.
// White space before a whole line's value is passed over.

// The value as parse_written_json builds it (the same types, keys in order).
ordered_json build_scanned_json(std::string_view value);

// Whether a member or element value is a string, and its text unescaped.
bool is_scanned_string(std::string_view value);
std::string scanned_string(std::string_view value);                         // REQUIRES: is_scanned_string(value)
bool scanned_string_equals(std::string_view value, std::string_view text);  // false for other types

// The length of a scanned string's text unescaped, without unescaping it.
size_t scanned_string_length(std::string_view value);  // REQUIRES: is_scanned_string(value)

// Whether `value` is already exactly what write_compact writes for
// build_scanned_json(value): no white space, strings escaped only as the
// writer escapes them, integers of at most 18 digits and no "-0", no
// fraction or exponent.
bool is_compact_scanned_json(std::string_view value);

// Appends write_compact(build_scanned_json(value)): `value` itself when it
// is compact, which it usually is.
void append_scanned_json(BulkText& out, std::string_view value);

// Appends the scanned string `value` as append_json_string writes its text:
// `value` itself when it holds no escape. REQUIRES: is_scanned_string(value)
void append_scanned_string(BulkText& out, std::string_view value);

// The members of an object as raw texts, read once; none when `value` is not
// an object. Keys are distinct (the scanner refused duplicates).
class ScannedObject {
 public:
  // The object `value` starts with (what follows it is not read).
  explicit ScannedObject(std::string_view value);
  ScannedObject(const ScannedObject&) = delete;  // keys may point into unescaped_keys_
  ScannedObject& operator=(const ScannedObject&) = delete;

  // The raw text of the member's value, or nullopt when there is none.
  std::optional<std::string_view> find(std::string_view key) const;
  // The member's text when it is a string, else nullopt.
  std::optional<std::string> string(std::string_view key) const;
  // The length of the member's text unescaped when it is a string (as
  // scanned_string_length gives it, without a pass of its own), else 0.
  size_t string_length(std::string_view key) const;
  // The bytes of `value` up to the end of the object; 0 when it is none.
  size_t length() const { return length_; }

 private:
  struct Member {
    std::string_view key;  // unescaped
    std::string_view value;
    bool escaped = false;                                                        // a string value with a backslash
    std::string_view body() const { return value.substr(1, value.size() - 2); }  // of a string value
  };
  const Member* member(std::string_view key) const;
  const Member* string_member(std::string_view key) const;  // nullptr unless a string
  void add(Member member);
  // The first members in place (most objects have no more), the rest after.
  static constexpr size_t kInPlace = 12;
  Member first_[kInPlace];
  size_t count_ = 0;
  std::vector<Member> more_;
  std::forward_list<std::string> unescaped_keys_;  // stable storage of keys that had escapes
  size_t length_ = 0;
};

// Calls visit(element) for each element of the array `value` that is an
// object, in order, each read once; nothing when `value` is not an array.
void visit_scanned_objects(std::string_view value, const std::function<void(const ScannedObject&)>& visit);

}  // namespace quillmar
