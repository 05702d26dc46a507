#include "pi_session/transcript_inspection.h"

#include <unordered_map>

#include "conversation_projection/summary_head.h"
#include "pi_session/prompt_envelope.h"

namespace quillmar {
namespace {

ordered_json text_or_null(const std::optional<std::string>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

bool is_role(const PiBranchEntry& entry, std::string_view role) { return entry.role && *entry.role == role; }

bool is_chapter_boundary(const PiBranchEntry& entry) {
  return entry.entry_type == "compaction" && entry.first_kept_entry_id.has_value();
}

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
  for (DedicatedPiTranscriptEntry& entry : inspection.entries) entries.push_back(to_ordered_json(std::move(entry)));
  inspection.entries.clear();
  ordered_json turns = ordered_json::array();
  for (const DedicatedPiTranscriptTurn& turn : inspection.turns) turns.push_back(to_ordered_json(turn));
  const PiTranscriptWindow& window = inspection.window;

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
  out["window"] = ordered_json{
      {"scope", window.scope == PiTranscriptScope::Complete ? "complete" : "current_segment"},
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
  std::optional<size_t> incomplete;
  std::vector<size_t> boundaries;
  for (size_t i = 0; i < size; ++i) {
    const PiBranchEntry& entry = branch[i];
    if (is_role(entry, "user")) {
      incomplete = i;
      if (project_dedicated_user_text_and_envelope(entry.visible_text).envelope == kEnvelopeUnknown) {
        ++out.unknown_prompt_envelope_count;
      }
    } else if (is_role(entry, "assistant") && entry.stop_reason &&
               (*entry.stop_reason == "stop" || *entry.stop_reason == "length")) {
      incomplete.reset();
    }
    if (entry.entry_type == "compaction") ++out.compaction_count;
    if (is_chapter_boundary(entry)) boundaries.push_back(i);
  }
  out.active_entry_count = size;
  if (size > 0) {
    out.leaf_entry_id = branch.back().id;
    out.leaf_is_compaction = branch.back().entry_type == "compaction";
  }

  // Ids are unique on a typed branch, so one index serves every lookup.
  std::unordered_map<std::string_view, size_t> index_of_id;
  if (!boundaries.empty()) {
    index_of_id.reserve(size);
    for (size_t i = 0; i < size; ++i) index_of_id.emplace(branch[i].id, i);
  }
  auto kept_index = [&](size_t boundary) -> std::optional<size_t> {
    auto it = index_of_id.find(*branch[boundary].first_kept_entry_id);
    if (it == index_of_id.end()) return std::nullopt;
    return it->second;
  };

  for (size_t boundary : boundaries) {
    const PiBranchEntry& compaction = branch[boundary];
    PiChapterClosure closure;
    closure.first_kept_entry_id = *compaction.first_kept_entry_id;
    if (std::optional<size_t> kept = kept_index(boundary)) {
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

  size_t start = 0;
  out.window.scope = scope;
  if (scope == PiTranscriptScope::CurrentSegment && !boundaries.empty()) {
    start = kept_index(boundaries.back()).value_or(0);
  }
  if (start > 0) {
    out.window.from_entry_id = branch[start].id;
    for (size_t i = 0; i < start; ++i) {
      if (branch[i].role) ++out.window.omitted_entry_count;
      if (is_chapter_boundary(branch[i])) ++out.window.omitted_chapter_count;
    }
  }
  if (incomplete && *incomplete >= start) out.incomplete_user_entry_id = branch[*incomplete].id;

  out.turns = project_complete_pi_transcript_from_branch(branch);

  std::unordered_map<std::string, std::string> persona_of_parent;
  for (size_t i = start; i < size; ++i) {
    if (branch[i].parent_id && branch[i].solvan_persona) {
      persona_of_parent[*branch[i].parent_id] = *branch[i].solvan_persona;
    }
  }
  out.entries.reserve(size - start);
  for (size_t i = start; i < size; ++i) {
    PiBranchEntry& entry = branch[i];
    if (!entry.role) continue;
    std::optional<std::string> persona;
    if (!persona_of_parent.empty()) {
      if (auto it = persona_of_parent.find(entry.id); it != persona_of_parent.end()) persona = it->second;
    }
    out.entries.push_back(dedicated_transcript_entry(std::move(entry), std::move(persona)));
  }
  return out;
}

}  // namespace quillmar
