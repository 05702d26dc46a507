/*
 * Turns the entries of an active Pi branch into transcript records, and those records into JSON.
 * One projection walks the branch and groups user and assistant entries into completed turns,
 * another keeps the user entries alone, and a third converts a single entry by moving its content
 * out. User text goes through the prompt envelope split in all three, so the same entry yields the
 * same user text in each.
 */
#include "pi_session/transcript.h"

#include <string_view>

#include "pi_session/prompt_envelope.h"
#include "support/json.h"
#include "support/unicode.h"

namespace quillmar {
namespace {

bool is_role(const PiBranchEntry& entry, std::string_view role) { return entry.role && *entry.role == role; }

// Another stop reason, or none, leaves the turn open, so that later assistant entries add to the
// same answer.
bool completes_turn(const PiBranchEntry& entry) {
  return entry.stop_reason && (*entry.stop_reason == "stop" || *entry.stop_reason == "length");
}

}  // namespace

ordered_json to_ordered_json(const DedicatedPiTranscriptTurn& turn) {
  return ordered_json{{"userEntryId", turn.user_entry_id},    {"assistantEntryId", turn.assistant_entry_id},
                      {"userText", turn.user_text},           {"userPromptEnvelope", turn.user_prompt_envelope},
                      {"assistantText", turn.assistant_text}, {"entryCount", turn.entry_count},
                      {"startedAt", turn.started_at},         {"committedAt", turn.committed_at}};
}

ordered_json to_ordered_json(const DedicatedPiUserEntry& entry) {
  return ordered_json{
      {"userEntryId", entry.user_entry_id}, {"userText", entry.user_text}, {"recordedAt", entry.recorded_at}};
}

ordered_json to_ordered_json(DedicatedPiTranscriptEntry&& entry) {
  ordered_json out = ordered_json::object();
  // Appended in declared order to the object's vector: the keys are distinct.
  auto& items = out.get_ref<ordered_json::object_t&>();
  items.reserve(15);
  auto put = [&items](const char* key, ordered_json value) { items.emplace_back(key, std::move(value)); };
  put("entryId", std::move(entry.entry_id));
  put("parentEntryId", text_or_null(entry.parent_entry_id));
  put("role", std::move(entry.role));
  put("visibleText", std::move(entry.visible_text));
  put("promptEnvelope", text_or_null(entry.prompt_envelope));
  put("stopReason", text_or_null(entry.stop_reason));
  put("errorMessage", text_or_null(entry.error_message));
  put("timestamp", std::move(entry.timestamp));
  put("nativeContent", std::move(entry.native_content));
  put("toolCallId", text_or_null(entry.tool_call_id));
  put("toolName", text_or_null(entry.tool_name));
  put("isError", entry.is_error ? ordered_json(*entry.is_error) : ordered_json(nullptr));
  put("provider", text_or_null(entry.provider));
  put("model", text_or_null(entry.model));
  // Unlike the optional fields above, which become null, this key is omitted when there is no
  // value.
  if (entry.solvan_persona) put("solvanPersona", std::move(*entry.solvan_persona));
  return out;
}

// `user` and `pieces` point into `branch`, which must stay unchanged during the walk. For a user
// entry, an assistant "A" that does not complete the turn and an assistant "B" with "stop", the
// result is one turn with the text "A\n\nB" and an entry count of 3.
std::vector<DedicatedPiTranscriptTurn> project_complete_pi_transcript_from_branch(
    const std::vector<PiBranchEntry>& branch) {
  std::vector<DedicatedPiTranscriptTurn> turns;
  const PiBranchEntry* user = nullptr;
  std::vector<std::string_view> pieces;
  uint64_t position = 0;
  for (const PiBranchEntry& entry : branch) {
    // Counts each entry, including those skipped below, so the number is a position in the branch
    // and not a count of messages in the turn.
    ++position;
    // A new user entry replaces one still waiting for its answer, and the unfinished turn is
    // dropped with its pieces.
    if (is_role(entry, "user")) {
      user = &entry;
      pieces.clear();
      continue;
    }
    if (!is_role(entry, "assistant") || user == nullptr) continue;
    // Blank pieces are left out, so the join below adds no stray separators.
    if (std::string_view text = trim_white_space(entry.visible_text); !text.empty()) pieces.push_back(text);
    if (!completes_turn(entry)) continue;

    std::string assistant_text;
    for (std::string_view piece : pieces) {
      if (!assistant_text.empty()) assistant_text += "\n\n";
      assistant_text += piece;
    }
    if (!is_blank(user->visible_text) && !assistant_text.empty()) {
      UserTextAndEnvelope split = project_dedicated_user_text_and_envelope(user->visible_text);
      turns.push_back(DedicatedPiTranscriptTurn{user->id, entry.id, std::move(split.user_text),
                                                std::move(split.envelope), std::move(assistant_text), position,
                                                user->timestamp, entry.timestamp});
    }
    // The reset happens even when no turn was emitted. Assistant entries that follow are ignored
    // until the next user entry.
    user = nullptr;
    pieces.clear();
  }
  return turns;
}

std::vector<DedicatedPiUserEntry> project_dedicated_pi_user_entries(const std::vector<PiBranchEntry>& branch) {
  std::vector<DedicatedPiUserEntry> entries;
  for (const PiBranchEntry& entry : branch) {
    if (!is_role(entry, "user") || is_blank(entry.visible_text)) continue;
    entries.push_back(
        {entry.id, project_dedicated_user_text_and_envelope(entry.visible_text).user_text, entry.timestamp});
  }
  return entries;
}

DedicatedPiTranscriptEntry dedicated_transcript_entry(PiBranchEntry&& entry, std::optional<std::string> persona) {
  DedicatedPiTranscriptEntry out;
  // Decided before the role is moved out further down. The persona is dropped for other roles.
  const bool user = is_role(entry, "user");
  if (user) {
    UserTextAndEnvelope split = project_dedicated_user_text_and_envelope(entry.visible_text);
    out.visible_text = std::move(split.user_text);
    out.prompt_envelope = std::move(split.envelope);
    out.solvan_persona = std::move(persona);
  } else {
    // Trimmed in place: the text is often long and is not needed elsewhere.
    std::string& text = entry.visible_text;
    const std::string_view kept = trim_white_space(text);
    // An empty view need not point into `text`, so its pointer is not used for the offset in that
    // case.
    const size_t begin = kept.empty() ? 0 : static_cast<size_t>(kept.data() - text.data());
    // The end goes first, because removing the front would shift the offsets. For "  hi " `begin`
    // is 2: erasing from 4 leaves "  hi", then erasing two characters leaves "hi".
    text.erase(begin + kept.size());
    text.erase(0, begin);
    out.visible_text = std::move(text);
  }
  out.entry_id = std::move(entry.id);
  out.parent_entry_id = std::move(entry.parent_id);
  // Dereferenced without a test, so an entry without a role must be filtered out by the caller.
  out.role = std::move(*entry.role);
  out.stop_reason = std::move(entry.stop_reason);
  out.error_message = std::move(entry.error_message);
  out.timestamp = std::move(entry.timestamp);
  out.native_content = std::move(entry.content);
  out.tool_call_id = std::move(entry.tool_call_id);
  out.tool_name = std::move(entry.tool_name);
  out.is_error = entry.is_error;
  out.provider = std::move(entry.provider);
  out.model = std::move(entry.model);
  return out;
}

}  // namespace quillmar
