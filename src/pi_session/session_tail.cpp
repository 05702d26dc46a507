/*
 * Finds where the complete part of a Pi session file ends, names the first line in it that does
 * not scan, and cuts off what follows it. The length is computed first, and the line checks and
 * the cut both rely on it. For an opened file it is found by feeding blocks backwards through a
 * small state machine, so the cost depends on the length of the tail and not of the file.
 */
#include "pi_session/session_tail.h"

#include <algorithm>
#include <string>

#include "pi_session/active_branch.h"
#include "pi_session/session_line_scan.h"

namespace quillmar {
namespace {

bool is_blank_byte(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Walks the bytes from the end towards the start. `end` is the candidate
// length (just after a line feed) once one is found.
class TailWalk {
 public:
  // Takes the byte at `offset`; true once the length is known.
  bool take(char c, uint64_t offset) {
    // Until a line feed is seen, the bytes belong to an unfinished last line and are ignored,
    // whatever they hold.
    if (!found_feed_) {
      if (c == '\n') {
        found_feed_ = true;
        end_ = offset + 1;
      }
      return false;
    }
    if (c == '\n') {
      end_ = offset + 1;  // the line after it was blank
      return false;
    }
    // A byte that is not blank proves that the line ending at `end_` has content. For "{}\n \n"
    // the feed at 4 sets 5, the feed at 2 sets 3, and '}' confirms 3.
    return !is_blank_byte(c);
  }
  // The length when the walk reached the start without a decision.
  uint64_t at_start() const { return 0; }
  uint64_t end() const { return end_; }

 private:
  bool found_feed_ = false;
  uint64_t end_ = 0;
};

}  // namespace

Result<uint64_t> pi_session_length(const OpenedFile& file) {
  constexpr uint64_t kBlock = 64 * 1024;
  TailWalk walk;
  std::string block;
  for (uint64_t until = file.size(); until > 0;) {
    const uint64_t from = until > kBlock ? until - kBlock : 0;
    if (Status read = file.read_at(from, static_cast<size_t>(until - from), block); !read) return read.failure();
    // The walk keeps its state between blocks, so a line or a blank run may cross a block
    // boundary.
    for (size_t i = block.size(); i > 0; --i) {
      if (walk.take(block[i - 1], from + i - 1)) return walk.end();
    }
    until = from;
  }
  return walk.at_start();
}

std::optional<uint64_t> first_invalid_pi_session_line(std::string_view text) {
  text = text.substr(0, pi_session_length(text));
  SessionLineScanner scanner;
  SessionLineFields fields;
  uint64_t number = 0;
  for (size_t start = 0; start < text.size();) {
    // The cut above makes the remaining text end in a line feed, so this search succeeds on each
    // pass.
    const size_t lf = text.find('\n', start);  // the session ends with one
    std::string_view line = text.substr(start, lf - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    ++number;
    if (!scanner.scan(line, fields)) return number;
    start = lf + 1;
  }
  return std::nullopt;
}

Result<std::optional<uint64_t>> first_invalid_pi_session_line(const OpenedFile& file) {
  Result<uint64_t> end = pi_session_length(file);
  if (!end) return end.failure();
  SessionLineScanner scanner;
  SessionLineFields fields;
  OpenedFile::Lines lines = file.lines(0, *end);
  std::string_view line;
  uint64_t offset = 0;
  uint64_t number = 0;
  for (;;) {
    Result<bool> more = lines.next(line, offset);
    if (!more) return more.failure();
    if (!*more) return std::optional<uint64_t>();
    if (line.ends_with('\r')) line.remove_suffix(1);
    ++number;
    if (!scanner.scan(line, fields)) return std::optional<uint64_t>(number);
  }
}

std::string invalid_pi_session_line_text(uint64_t line, const std::filesystem::path& file) {
  return std::string(kPiSessionJsonlInvalid) + " Line " + std::to_string(line) + " of " + file.string() +
         " is not JSON.";
}

// The return value is the number of bytes removed: 20 for a 120-byte file whose session ends at
// 100. A file without a complete line that has content is cut to 0 bytes.
Result<uint64_t> cut_pi_session_torn_tail(const std::filesystem::path& path, uint64_t max_bytes) {
  Result<OpenedFile> file = OpenedFile::open(path, max_bytes);
  if (!file) return file.failure();
  Result<uint64_t> length = pi_session_length(*file);
  if (!length) return length.failure();
  // With nothing to cut, the file is left untouched. This also covers an empty file, where both
  // numbers are 0.
  if (*length == file->size()) return uint64_t{0};
  if (Status cut = truncate_file(path, *length, file->size()); !cut) return cut.failure();
  return file->size() - *length;
}

}  // namespace quillmar
