// What Pi recorded in the dedicated session of one thread generation, for
// the page: the message entries of the active branch or of its current
// segment (after the latest compaction), the completed turns, the chapter
// boundaries and the counts that tell whether the session still matches.
// Pure: the commands that read the file are in transcript_commands.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pi_session/active_branch.h"
#include "pi_session/transcript.h"
#include "support/json.h"
#include "support/result.h"

namespace quillmar {

inline constexpr std::string_view kTranscriptScopeUnsupported = "Pi transcript scope is unsupported.";
inline constexpr std::string_view kInspectionSchemaVersion = "0.1.0";

enum class PiTranscriptScope { Complete, CurrentSegment };

// Absent (nullopt) or "complete" is Complete, "current_segment"
// CurrentSegment; anything else kTranscriptScopeUnsupported.
Result<PiTranscriptScope> parse_pi_transcript_scope(const std::optional<std::string>& scope);

struct PiChapterClosure {
  std::string first_kept_entry_id;  // the first message entry kept
  std::optional<std::string> summary_head;
  std::optional<std::string> closed_at;
};

struct PiTranscriptWindow {
  PiTranscriptScope scope = PiTranscriptScope::Complete;
  std::optional<std::string> from_entry_id;  // null when the window starts at the first entry
  uint64_t omitted_entry_count = 0;          // entries with a role before the window
  uint64_t omitted_chapter_count = 0;        // chapter boundaries before the window
};

struct DedicatedPiTranscriptInspection {
  std::optional<std::string> leaf_entry_id;
  uint64_t active_entry_count = 0;
  uint64_t compaction_count = 0;
  bool leaf_is_compaction = false;
  std::vector<PiChapterClosure> chapter_closures;
  uint64_t unknown_prompt_envelope_count = 0;
  std::optional<std::string> incomplete_user_entry_id;
  std::vector<DedicatedPiTranscriptEntry> entries;
  std::vector<DedicatedPiTranscriptTurn> turns;
  PiTranscriptWindow window;
};

// The command's result object, keys in declared order.
ordered_json to_ordered_json(DedicatedPiTranscriptInspection&& inspection);

// The inspection of the active branch B (root first). Consumes B: the
// window's message contents are moved into `entries`. Cannot fail.
DedicatedPiTranscriptInspection inspect_pi_transcript_branch(std::vector<PiBranchEntry> branch,
                                                             PiTranscriptScope scope);

// The branch of project_active_pi_branch (and its errors) with only what
// inspect_pi_transcript_branch reads for `scope`: the message contents of
// the window's entries that have a role, and the visible texts of those and
// of every user and assistant entry. The rest of those two fields is left
// empty. The result owns its texts.
Result<std::vector<PiBranchEntry>> project_pi_branch_for_inspection(std::string_view session_text,
                                                                    PiTranscriptScope scope);

// The inspection read straight from the session's text; the same as
// inspect_pi_transcript_branch of project_active_pi_branch.
Result<DedicatedPiTranscriptInspection> inspect_pi_transcript_text(std::string_view session_text,
                                                                   PiTranscriptScope scope);

}  // namespace quillmar
