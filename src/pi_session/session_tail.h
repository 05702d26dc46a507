// Where the session of a Pi session file ends. Pi appends each entry as one
// line and its line feed, so a final line without its line feed (Pi stopped,
// or the disk filled, while it wrote) and blank lines at the end are a torn
// tail, not part of the session: the readers stop before it, and a turn cuts
// it off before Pi appends again, so that Pi's next line does not join it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/files.h"
#include "support/result.h"

namespace quillmar {

// The length of the session in `text`: up to and including the last line
// feed that ends a line holding more than spaces, tabs and carriage
// returns; 0 when there is none. (Inline: the whole-text readers need
// nothing else of this file.)
inline size_t pi_session_length(std::string_view text) {
  size_t feed = text.rfind('\n');  // ends the line that is looked at
  while (feed != std::string_view::npos) {
    const size_t previous = feed == 0 ? std::string_view::npos : text.rfind('\n', feed - 1);
    const size_t start = previous == std::string_view::npos ? 0 : previous + 1;
    if (text.substr(start, feed - start).find_first_not_of(" \t\r") != std::string_view::npos) return feed + 1;
    feed = previous;
  }
  return 0;
}

// The same for an opened file, read backwards from its end through a small
// buffer; the file's read failures.
Result<uint64_t> pi_session_length(const OpenedFile& file);

// The first line of the session (1 for the first) that is not one JSON
// value as parse_written_json reads it, none when every line is; lines as
// project_active_pi_branch splits them. The file's read failures.
std::optional<uint64_t> first_invalid_pi_session_line(std::string_view text);
Result<std::optional<uint64_t>> first_invalid_pi_session_line(const OpenedFile& file);

// kPiSessionJsonlInvalid naming the line and the file:
// "Dedicated Pi session JSONL is invalid. Line 3 of /…/s.jsonl is not JSON."
std::string invalid_pi_session_line_text(uint64_t line, const std::filesystem::path& file);

// Cuts the torn tail off the session file at `path` (the last component not
// followed, at most `max_bytes`) and flushes it (truncate_file); nothing
// when it has none. The number of bytes cut, or the open, read or cut's
// failure.
Result<uint64_t> cut_pi_session_torn_tail(const std::filesystem::path& path, uint64_t max_bytes);

}  // namespace quillmar
