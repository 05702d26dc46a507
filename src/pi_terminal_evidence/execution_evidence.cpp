/*
 * Finds the stretch of a session's active branch that belongs to one turn and turns it into
 * bounded evidence. The leaf id is read before the turn runs and handed back afterwards, so that
 * the search can start behind it. From there a user entry opens the turn, the last closing
 * assistant entry ends it, and the assistant texts between them are joined into one answer.
 * Whatever does not fit gives no value instead of an error, so a caller cannot tell an unreadable
 * file from a turn that has not finished.
 */
#include "pi_terminal_evidence/execution_evidence.h"

#include "pi_session/prompt_envelope.h"
#include "support/unicode.h"
#include "support/utf8.h"
#include "turn_journal/turn_journal_store.h"

namespace quillmar {
namespace {

bool has_role(const PiBranchEntry& entry, std::string_view role) { return entry.role && *entry.role == role; }

bool is_user_entry(const PiBranchEntry& entry) { return has_role(entry, "user") && !is_blank(entry.visible_text); }

// An assistant entry with another stop reason, or with none, leaves the turn open.
bool closes_turn(const PiBranchEntry& entry) {
  return has_role(entry, "assistant") && entry.stop_reason &&
         (*entry.stop_reason == "stop" || *entry.stop_reason == "length");
}

// The session's branch, read line by line; nothing when it cannot be read.
std::optional<std::vector<PiBranchEntry>> read_branch(const std::filesystem::path& session_file) {
  Result<std::vector<PiBranchEntry>> branch = read_dedicated_pi_branch_texts(session_file);
  if (!branch) return std::nullopt;
  return std::move(branch).value();
}

}  // namespace

TurnTerminalEvidence empty_terminal_evidence() {
  TurnTerminalEvidence evidence;
  evidence.captured_at = turn_journal_now();
  return evidence;
}

// Joins every assistant text that is not blank, from behind the user entry up to and including
// `assistant`, with an empty line between them: "A", a blank one and "B" give "A\n\nB". Entries of
// other roles in between are passed over.
std::optional<DedicatedPiTranscriptTurn> pi_turn_between(const std::vector<PiBranchEntry>& branch, size_t user,
                                                         size_t assistant) {
  // Proves both positions in range before either is used as an index.
  if (!(user < assistant && assistant < branch.size())) return std::nullopt;
  const PiBranchEntry& u = branch[user];
  const PiBranchEntry& a = branch[assistant];
  if (!has_role(u, "user") || !has_role(a, "assistant") || is_blank(u.visible_text)) return std::nullopt;
  std::string answer;
  for (size_t i = user + 1; i <= assistant; ++i) {
    if (!has_role(branch[i], "assistant")) continue;
    std::string_view text = trim_white_space(branch[i].visible_text);
    if (text.empty()) continue;
    if (!answer.empty()) answer += "\n\n";
    answer += text;
  }
  // A turn whose assistant entries hold no visible text is no turn here.
  if (answer.empty()) return std::nullopt;
  UserTextAndEnvelope split = project_dedicated_user_text_and_envelope(u.visible_text);
  // The entry count runs from the start of the branch, not from the user entry: a user at position
  // 4 and an assistant at 6 give 7.
  return DedicatedPiTranscriptTurn{
      u.id,        a.id,       std::move(split.user_text), std::move(split.envelope), std::move(answer), assistant + 1,
      u.timestamp, a.timestamp};
}

std::optional<DedicatedPiTranscriptTurn> project_pi_turn_spanning(const std::vector<PiBranchEntry>& branch,
                                                                  std::string_view user_entry_id,
                                                                  std::string_view assistant_entry_id) {
  // When an id occurs more than once, its first position counts.
  auto position = [&](std::string_view id) -> std::optional<size_t> {
    for (size_t i = 0; i < branch.size(); ++i) {
      if (branch[i].id == id) return i;
    }
    return std::nullopt;
  };
  std::optional<size_t> user = position(user_entry_id);
  if (!user) return std::nullopt;
  std::optional<size_t> assistant = position(assistant_entry_id);
  if (!assistant) return std::nullopt;
  return pi_turn_between(branch, *user, *assistant);
}

std::optional<std::string> read_pre_turn_leaf(const std::filesystem::path& session_file) {
  std::optional<std::vector<PiBranchEntry>> branch = read_branch(session_file);
  if (!branch || branch->empty()) return std::nullopt;
  return branch->back().id;
}

// Where the search for the user entry starts depends on the leaf: behind it when it is on the
// branch, from the end backwards when it is not, and from the start when none was recorded.
std::optional<TurnPiExecutionEvidence> pi_execution_evidence_in(const std::vector<PiBranchEntry>& branch,
                                                                const std::optional<std::string>& pre_turn_leaf) {
  const size_t n = branch.size();
  std::optional<size_t> user;
  if (pre_turn_leaf) {
    std::optional<size_t> leaf;
    for (size_t i = 0; i < n && !leaf; ++i) {
      if (branch[i].id == *pre_turn_leaf) leaf = i;
    }
    if (leaf) {
      // The leaf is still the last entry, so nothing has been added since it was read.
      if (*leaf + 1 == n) return std::nullopt;
      for (size_t i = *leaf + 1; i < n && !user; ++i) {
        if (is_user_entry(branch[i])) user = i;
      }
    } else {
      // Without the leaf there is no point to start behind, so the latest user entry is taken.
      for (size_t i = n; i-- > 0 && !user;) {
        if (is_user_entry(branch[i])) user = i;
      }
    }
  } else {
    for (size_t i = 0; i < n && !user; ++i) {
      if (is_user_entry(branch[i])) user = i;
    }
  }
  if (!user || *user + 1 >= n) return std::nullopt;

  std::optional<size_t> assistant;
  // Runs from the end down to the entry behind the user: with 6 entries and the user at 2 it tries
  // 5, 4 and 3. Should several user entries follow the leaf, the first opens the turn and the
  // answer spans them all.
  for (size_t i = n; i-- > *user + 1 && !assistant;) {
    if (closes_turn(branch[i])) assistant = i;
  }
  if (!assistant) return std::nullopt;
  std::optional<DedicatedPiTranscriptTurn> turn = pi_turn_between(branch, *user, *assistant);
  if (!turn) return std::nullopt;
  // The assistant lies behind a leaf that was found, so this can only hold when the leaf's id
  // occurs again later in the branch.
  if (pre_turn_leaf && *pre_turn_leaf == turn->assistant_entry_id) return std::nullopt;

  BoundedText text = bounded_utf8(turn->assistant_text, kMaxAssistantTextBytes);
  TurnPiExecutionEvidence evidence;
  evidence.user_entry_id = std::move(turn->user_entry_id);
  // Copied here because the next line moves the same id away; the two lines must keep this order.
  evidence.assistant_entry_id = turn->assistant_entry_id;
  evidence.leaf_entry_id = std::move(turn->assistant_entry_id);
  evidence.entry_count = turn->entry_count;
  evidence.assistant_text = std::move(text.text);
  evidence.assistant_text_truncated = text.truncated;
  evidence.started_at = std::move(turn->started_at);
  evidence.committed_at = std::move(turn->committed_at);
  return evidence;
}

std::optional<TurnPiExecutionEvidence> terminal_pi_execution_evidence(const RunAuthority& authority,
                                                                      const std::optional<std::string>& pre_turn_leaf) {
  std::optional<std::vector<PiBranchEntry>> branch = read_branch(authority.pi_session_file);
  if (!branch) return std::nullopt;
  return pi_execution_evidence_in(*branch, pre_turn_leaf);
}

}  // namespace quillmar
