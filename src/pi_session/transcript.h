// The transcript of a dedicated Pi session: the active branch cut into
// completed turns (one user entry and the assistant answer that completed
// it), its user entries, and one record per message entry. The records own
// their texts; the branch can be dropped afterwards. The file read is in
// transcript_commands.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pi_session/active_branch.h"
#include "support/json.h"
#include "support/result.h"

namespace quillmar {

// The longest session file the two transcript commands read whole.
inline constexpr uint64_t kTranscriptSessionMaxBytes = 1024ull * 1024 * 1024;

struct DedicatedPiTranscriptTurn {
  std::string user_entry_id;
  std::string assistant_entry_id;
  std::string user_text;             // project_dedicated_user_text_and_envelope(...).user_text
  std::string user_prompt_envelope;  // and its kind
  std::string assistant_text;        // the turn's trimmed assistant texts joined by "\n\n"
  uint64_t entry_count = 0;          // 1-based branch position of the completing entry
  std::string started_at;            // the user entry's timestamp
  std::string committed_at;          // the completing entry's timestamp
};

struct DedicatedPiUserEntry {
  std::string user_entry_id;
  std::string user_text;
  std::string recorded_at;
};

struct DedicatedPiTranscriptEntry {
  std::string entry_id;
  std::optional<std::string> parent_entry_id;
  std::string role;
  std::string visible_text;                    // the user text for "user", else visible text trimmed
  std::optional<std::string> prompt_envelope;  // set exactly for "user"
  std::optional<std::string> stop_reason;
  std::optional<std::string> error_message;
  std::string timestamp;
  ordered_json native_content;  // "content" as recorded, or null
  std::optional<std::string> tool_call_id;
  std::optional<std::string> tool_name;
  std::optional<bool> is_error;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> solvan_persona;  // "user" only; the key is left out when absent
};

// Keys in declared order; absent optional texts are null.
ordered_json to_ordered_json(const DedicatedPiTranscriptTurn& turn);
ordered_json to_ordered_json(const DedicatedPiUserEntry& entry);
ordered_json to_ordered_json(DedicatedPiTranscriptEntry&& entry);

// The completed turns, in branch order. An answer completes a turn when its
// stop reason is "stop" or "length"; a turn is emitted only when the user
// entry's visible text and the joined assistant text are both not blank.
std::vector<DedicatedPiTranscriptTurn> project_complete_pi_transcript_from_branch(
    const std::vector<PiBranchEntry>& branch);

// Every "user" entry whose visible text is not blank, in branch order.
std::vector<DedicatedPiUserEntry> project_dedicated_pi_user_entries(const std::vector<PiBranchEntry>& branch);

// The record of an entry that has a role (REQUIRES: entry.role), its content
// moved out. `persona` is kept only for a "user" entry.
DedicatedPiTranscriptEntry dedicated_transcript_entry(PiBranchEntry&& entry, std::optional<std::string> persona);

// The whole session file at `path`, a symbolic link followed, of at most
// kTranscriptSessionMaxBytes, as UTF-8 text. Fails with the operating
// system's text alone ("No such file or directory"; a file over the bound
// or not regular: the read's own sentence), or "<path> is not valid UTF-8.".
Result<std::string> read_dedicated_pi_session_text(const std::filesystem::path& path);

// project_active_pi_branch_texts of that text, with the same entries and
// errors, read from the file line by line without holding it.
Result<std::vector<PiBranchEntry>> read_dedicated_pi_branch_texts(const std::filesystem::path& path);

}  // namespace quillmar
