// The active branch of a Pi session file: the path from the root of the
// entry tree (entries linked by "parentId") to its leaf, the last entry of
// the file. Every function takes the file's whole text and works in memory;
// no state, no lock, no side effect.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace quillmar {

inline constexpr std::string_view kPiSessionJsonlInvalid = "Dedicated Pi session JSONL is invalid.";
inline constexpr std::string_view kPiSessionEntryBoundExceeded = "Dedicated Pi session exceeds its entry bound.";
inline constexpr std::string_view kPiSessionDuplicateEntry = "Dedicated Pi session contains duplicate entry identity.";
inline constexpr std::string_view kPiAncestryCycle = "Dedicated Pi ancestry contains a cycle.";
inline constexpr std::string_view kPiAncestryMissingParent = "Dedicated Pi ancestry references a missing parent.";

// The most entries with an id that the typed projection accepts.
inline constexpr size_t kPiBranchEntryBound = 1'000'000;

// One entry of the typed branch. Optional fields are set only when the
// recorded value has the named JSON type.
struct PiBranchEntry {
  std::string id;
  std::optional<std::string> parent_id;  // absent at a root
  std::string entry_type;                // "type" when a string, else "unknown"
  std::optional<std::string> role;       // message "role"
  std::string visible_text;              // extract_pi_visible_text(message)
  std::optional<std::string> stop_reason;
  std::optional<std::string> error_message;
  std::string timestamp;  // empty when not a string
  ordered_json content;   // message "content" as recorded, or null
  std::optional<std::string> tool_call_id;
  std::optional<std::string> tool_name;
  std::optional<bool> is_error;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> first_kept_entry_id;  // compaction entries
  std::optional<std::string> summary;              // compaction entries
  std::optional<std::string> solvan_persona;       // delivered Solvan context entries only
};

// The text a person sees in `value`'s "content": a string whole; of an array
// the string "text" of each part whose "type" is "text", joined with one line
// feed; otherwise empty.
std::string extract_pi_visible_text(const ordered_json& value);

// Root first, leaf last; ids distinct. Only the session is read, not its torn
// tail (pi_session_length: a final line without its line feed, blank lines at
// the end). Lines split at line feeds (a carriage return before one
// dropped); every line must be one JSON value as parse_written_json reads it
// (kPiSessionJsonlInvalid followed by " Line N is not JSON.", blank lines
// inside included). The header
// ("type" "session") and values without a string "id" are passed over. Fails
// with kPiSessionEntryBoundExceeded past kPiBranchEntryBound entries,
// kPiSessionDuplicateEntry on a repeated id anywhere, and, walking from the
// leaf, kPiAncestryCycle or kPiAncestryMissingParent. No partial result.
Result<std::vector<PiBranchEntry>> project_active_pi_branch(std::string_view session_text);

// The same branch without the entries' `content` (left null), for readers
// that use only the visible texts: building each content is most of the
// projection's cost.
Result<std::vector<PiBranchEntry>> project_active_pi_branch_texts(std::string_view session_text);

// The steps of project_active_pi_branch, for readers that need less of some
// entries. The lines of the branch, root first, with the same checks and
// errors; the views point into `session_text`.
Result<std::vector<std::string_view>> active_pi_branch_lines(std::string_view session_text);

// The entry of a line active_pi_branch_lines returned (REQUIRES), without
// `visible_text` and `content`: `message_content` is set to the raw JSON text
// of the message's "content" when the message is an object that has one,
// else to empty. build_scanned_json(message_content) is the entry's
// `content` and pi_visible_text(message_content) its `visible_text`.
PiBranchEntry pi_branch_entry_fields(std::string_view line, std::string_view& message_content);

// extract_pi_visible_text over a scanned "content" value's raw text; empty
// for an empty text.
std::string pi_visible_text(std::string_view content);

// The persona a delivered Solvan context entry ("custom_message" of
// "customType" "solvan-context") names, from the visible text of its
// content: on the first line, the first word after the first "sign ◇ ", when
// it is made of a-z, 0-9 and "-" only.
std::optional<std::string> solvan_persona_of_text(std::string_view text);

// The same path as the values Pi wrote, root first, of the session without
// its torn tail. Never fails: lines that are not JSON are skipped, a later entry replaces an earlier one of the same
// id, and a cycle or a missing parent ends the walk with what was walked.
std::vector<ordered_json> active_pi_session_entries(std::string_view session_text);

// One entry of that path as its line: the view points into the session
// text; `id` and `type` are the entry's string members (an entry of the
// path always has an id).
struct PiSessionBranchLine {
  std::string_view line;
  std::string id;
  std::optional<std::string> type;
};

// The path of active_pi_session_entries as lines, for readers that parse
// only some entries: build_scanned_json(line) is the entry's value.
std::vector<PiSessionBranchLine> active_pi_session_lines(std::string_view session_text);

}  // namespace quillmar
