/*
 * Turns one session branch into the report the page shows: counts over the whole branch, chapter
 * closures, completed turns, and the message entries of a window. A scope string is parsed first.
 * Reading from text then projects the lines into branch entries, filling in only the fields the
 * inspection will read, and hands that branch on to be consumed. Both steps work out the window's
 * start with the same helpers, and must keep agreeing on it, or entries inside the window would
 * arrive without their content. The finished report is then moved into ordered JSON.
 */
#include "pi_session/transcript_inspection.h"

#include <unordered_map>

#include "conversation_projection/summary_head.h"
#include "pi_session/prompt_envelope.h"
#include "pi_session/session_line_scan.h"
#include "support/json.h"

namespace quillmar {
namespace {

bool is_role(const PiBranchEntry& entry, std::string_view role) { return entry.role && *entry.role == role; }

bool is_chapter_boundary(const PiBranchEntry& entry) {
  // A compaction without a first kept id is still counted as a compaction, but opens no chapter
  // and cannot set the window's start.
  return entry.entry_type == "compaction" && entry.first_kept_entry_id.has_value();
}

// Ids are unique on a typed branch, so one index serves every lookup.
class BranchIndex {
 public:
  // The keys are views of the entries' id strings, so the branch must outlive the index, and no
  // lookup may follow a change to or move of those ids.
  explicit BranchIndex(const std::vector<PiBranchEntry>& branch) : branch_(branch) {
    index_of_id_.reserve(branch.size());
    for (size_t i = 0; i < branch.size(); ++i) index_of_id_.emplace(branch[i].id, i);
  }

  // The index of the entry a chapter boundary names as its first kept one.
  std::optional<size_t> kept_index(size_t boundary) const {
    // The optional is dereferenced unchecked: pass only positions that chapter_boundaries
    // returned.
    auto it = index_of_id_.find(*branch_[boundary].first_kept_entry_id);
    if (it == index_of_id_.end()) return std::nullopt;
    return it->second;
  }

 private:
  const std::vector<PiBranchEntry>& branch_;
  std::unordered_map<std::string_view, size_t> index_of_id_;
};

std::vector<size_t> chapter_boundaries(const std::vector<PiBranchEntry>& branch) {
  std::vector<size_t> boundaries;
  for (size_t i = 0; i < branch.size(); ++i) {
    if (is_chapter_boundary(branch[i])) boundaries.push_back(i);
  }
  return boundaries;
}

// The index of the window's first entry.
size_t window_start(const std::vector<size_t>& boundaries, const std::optional<BranchIndex>& index,
                    PiTranscriptScope scope) {
  // The index is engaged only when there are boundaries, so this return must come before the
  // dereference below.
  if (scope != PiTranscriptScope::CurrentSegment || boundaries.empty()) return 0;
  // Only the latest boundary counts. If the entry it names is not on the branch, the window falls
  // back to the whole branch.
  return index->kept_index(boundaries.back()).value_or(0);
}

bool is_answering_role(const PiBranchEntry& entry) { return is_role(entry, "user") || is_role(entry, "assistant"); }

}  // namespace

Result<PiTranscriptScope> parse_pi_transcript_scope(const std::optional<std::string>& scope) {
  if (!scope || *scope == "complete") return PiTranscriptScope::Complete;
  if (*scope == "current_segment") return PiTranscriptScope::CurrentSegment;
  return fail(std::string(kTranscriptScopeUnsupported));
}

ordered_json to_ordered_json(DedicatedPiTranscriptInspection&& inspection) {
  ordered_json closures = ordered_json::array();
  for (const PiChapterClosure& closure : inspection.chapter_closures) {
    closures.push_back(ordered_json{{"firstKeptEntryId", closure.first_kept_entry_id},
                                    {"summaryHead", text_or_null(closure.summary_head)},
                                    {"closedAt", text_or_null(closure.closed_at)}});
  }
  ordered_json entries = ordered_json::array();
  entries.get_ref<ordered_json::array_t&>().reserve(inspection.entries.size());
  // Each entry is moved out, so the inspection cannot be serialized a second time.
  for (DedicatedPiTranscriptEntry& entry : inspection.entries) entries.push_back(to_ordered_json(std::move(entry)));
  inspection.entries.clear();
  ordered_json turns = ordered_json::array();
  for (const DedicatedPiTranscriptTurn& turn : inspection.turns) turns.push_back(to_ordered_json(turn));
  const PiTranscriptWindow& window = inspection.window;

  // Keys come out in the order they are assigned here. The text writer in transcript_json.cpp
  // follows the same order, so a key added or moved here has to change there too.
  ordered_json out = ordered_json::object();
  out["schemaVersion"] = kInspectionSchemaVersion;
  out["leafEntryId"] = text_or_null(inspection.leaf_entry_id);
  out["activeEntryCount"] = inspection.active_entry_count;
  out["compactionCount"] = inspection.compaction_count;
  out["leafIsCompaction"] = inspection.leaf_is_compaction;
  out["chapterClosures"] = std::move(closures);
  out["unknownPromptEnvelopeCount"] = inspection.unknown_prompt_envelope_count;
  out["incompleteUserEntryId"] = text_or_null(inspection.incomplete_user_entry_id);
  out["entries"] = std::move(entries);
  out["turns"] = std::move(turns);
  out["window"] = ordered_json{{"scope", window.scope == PiTranscriptScope::Complete ? "complete" : "current_segment"},
                               {"fromEntryId", text_or_null(window.from_entry_id)},
                               {"omittedEntryCount", window.omitted_entry_count},
                               {"omittedChapterCount", window.omitted_chapter_count}};
  return out;
}

DedicatedPiTranscriptInspection inspect_pi_transcript_branch(std::vector<PiBranchEntry> branch,
                                                             PiTranscriptScope scope) {
  DedicatedPiTranscriptInspection out;
  const size_t size = branch.size();

  // One pass for everything that looks at the whole branch.
  size_t incomplete = size;  // the candidate user entry; `size` while there is none
  // Tracks the last user entry that no finishing answer follows. With user, assistant "stop",
  // user, assistant without a stop reason, the candidate goes 0, 4 (none), 2 and stays 2.
  for (size_t i = 0; i < size; ++i) {
    const PiBranchEntry& entry = branch[i];
    if (is_role(entry, "user")) {
      incomplete = i;
      if (project_dedicated_user_text_and_envelope(entry.visible_text).envelope == kEnvelopeUnknown) {
        ++out.unknown_prompt_envelope_count;
      }
    } else if (is_role(entry, "assistant") && entry.stop_reason &&
               (*entry.stop_reason == "stop" || *entry.stop_reason == "length")) {
      incomplete = size;
    }
    if (entry.entry_type == "compaction") ++out.compaction_count;
  }
  out.active_entry_count = size;
  if (size > 0) {
    out.leaf_entry_id = branch.back().id;
    out.leaf_is_compaction = branch.back().entry_type == "compaction";
  }

  const std::vector<size_t> boundaries = chapter_boundaries(branch);
  std::optional<BranchIndex> index;
  // Without boundaries nothing is looked up, so the map is not built.
  if (!boundaries.empty()) index.emplace(branch);

  out.chapter_closures.reserve(boundaries.size());
  for (size_t boundary : boundaries) {
    const PiBranchEntry& compaction = branch[boundary];
    PiChapterClosure closure;
    // The named id is the fallback. If that entry is on the branch, the first entry with a role
    // from there on replaces it: when index 3 is named but has no role and index 4 has one, the
    // closure carries the id of 4.
    closure.first_kept_entry_id = *compaction.first_kept_entry_id;
    if (std::optional<size_t> kept = index->kept_index(boundary)) {
      for (size_t i = *kept; i < size; ++i) {
        if (branch[i].role) {
          closure.first_kept_entry_id = branch[i].id;
          break;
        }
      }
    }
    if (compaction.summary) closure.summary_head = bounded_summary_head(*compaction.summary);
    if (!compaction.timestamp.empty()) closure.closed_at = compaction.timestamp;
    out.chapter_closures.push_back(std::move(closure));
  }

  const size_t start = window_start(boundaries, index, scope);
  out.window.scope = scope;
  // With boundaries at 4 and 9, the latter keeping from 6, the window starts at 6: the boundary at
  // 4 is counted as omitted, the one at 9 is not.
  if (start > 0) {
    out.window.from_entry_id = branch[start].id;
    for (size_t i = 0; i < start; ++i) {
      if (branch[i].role) ++out.window.omitted_entry_count;
      if (is_chapter_boundary(branch[i])) ++out.window.omitted_chapter_count;
    }
  }
  // A pending user entry before the window is not reported, though the pass above covered the
  // whole branch.
  if (incomplete < size && incomplete >= start) out.incomplete_user_entry_id = branch[incomplete].id;

  // Turns come from the whole branch whatever the scope, and must be cut before the loop below
  // moves entries out of it.
  out.turns = project_complete_pi_transcript_from_branch(branch);

  std::unordered_map<std::string, std::string> persona_of_parent;
  for (size_t i = start; i < size; ++i) {
    if (branch[i].parent_id && branch[i].solvan_persona) {
      // A child names the persona of its parent, which stands earlier on the branch, so the map is
      // completed before any entry is converted. It owns copies because the entries are moved
      // away; a later child overwrites an earlier one.
      persona_of_parent[*branch[i].parent_id] = *branch[i].solvan_persona;
    }
  }
  size_t with_role = 0;
  for (size_t i = start; i < size; ++i) with_role += branch[i].role ? 1 : 0;
  out.entries.reserve(with_role);
  for (size_t i = start; i < size; ++i) {
    PiBranchEntry& entry = branch[i];
    if (!entry.role) continue;
    std::optional<std::string> persona;
    if (!persona_of_parent.empty()) {
      // The id has to be read before the entry is moved below.
      if (auto it = persona_of_parent.find(entry.id); it != persona_of_parent.end()) persona = it->second;
    }
    out.entries.push_back(dedicated_transcript_entry(std::move(entry), std::move(persona)));
  }
  return out;
}

Result<std::vector<PiBranchEntry>> project_pi_branch_for_inspection(std::string_view session_text,
                                                                    PiTranscriptScope scope) {
  Result<std::vector<std::string_view>> lines = active_pi_branch_lines(session_text);
  if (!lines) return lines.failure();
  std::vector<PiBranchEntry> branch;
  std::vector<std::string_view> contents;
  branch.reserve(lines->size());
  contents.reserve(lines->size());
  for (std::string_view line : *lines) {
    std::string_view content;
    branch.push_back(pi_branch_entry_fields(line, content));
    // Kept parallel to branch: contents[i] is the raw content of branch[i], still unparsed.
    contents.push_back(content);
  }

  const std::vector<size_t> boundaries = chapter_boundaries(branch);
  std::optional<BranchIndex> index;
  if (!boundaries.empty()) index.emplace(branch);
  const size_t start = window_start(boundaries, index, scope);
  for (size_t i = 0; i < branch.size(); ++i) {
    PiBranchEntry& entry = branch[i];
    if (!entry.role || contents[i].empty()) continue;
    const bool in_window = i >= start;
    // User and assistant texts are needed before the window too, for the turns and the envelope
    // count. With the window starting at 6, a user entry at 2 gets its text but no content, and an
    // entry there with another role gets neither.
    if (in_window || is_answering_role(entry)) entry.visible_text = pi_visible_text(contents[i]);
    if (in_window) entry.content = build_scanned_json(contents[i]);
  }
  return branch;
}

Result<DedicatedPiTranscriptInspection> inspect_pi_transcript_text(std::string_view session_text,
                                                                   PiTranscriptScope scope) {
  Result<std::vector<PiBranchEntry>> branch = project_pi_branch_for_inspection(session_text, scope);
  if (!branch) return branch.failure();
  // The scope must be the one the branch was projected for, since content outside that window was
  // left empty.
  return inspect_pi_transcript_branch(std::move(*branch), scope);
}

}  // namespace quillmar
