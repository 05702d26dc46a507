// What the journal records when a turn ends: the empty evidence every
// terminal record starts from, and the turn's exchange (its user entry and
// Pi's closing answer) found in the active branch of the run's session file.
// Nothing here writes or locks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pi_session/active_branch.h"
#include "pi_session/transcript.h"
#include "turn_identity/run_authority.h"
#include "turn_journal/turn_evidence.h"

namespace quillmar {

// Empty outputs, no truncation, capturedAt now (RFC 3339 UTC, milliseconds,
// "Z"), neither piExecution nor providerFailure.
TurnTerminalEvidence empty_terminal_evidence();

// The user/assistant turn between two 0-based branch positions: none unless
// user < assistant < size, the roles are "user" and "assistant", the user's
// text is not blank and the assistant texts after the user up to the
// assistant position (each trimmed, blank ones left out) joined by two line
// feeds are not empty.
std::optional<DedicatedPiTranscriptTurn> pi_turn_between(const std::vector<PiBranchEntry>& branch, size_t user,
                                                         size_t assistant);

// pi_turn_between for the first entry with id `user_entry_id` and the first
// with id `assistant_entry_id` (each searched from the root); none when
// either is missing.
std::optional<DedicatedPiTranscriptTurn> project_pi_turn_spanning(const std::vector<PiBranchEntry>& branch,
                                                                  std::string_view user_entry_id,
                                                                  std::string_view assistant_entry_id);

// The id of the last entry of the session file's active branch; none when
// the file cannot be read or projected or has no entries.
std::optional<std::string> read_pre_turn_leaf(const std::filesystem::path& session_file);

// The turn found in a typed branch after `pre_turn_leaf` (see
// terminal_pi_execution_evidence); none when it holds no new closing answer.
std::optional<TurnPiExecutionEvidence> pi_execution_evidence_in(const std::vector<PiBranchEntry>& branch,
                                                                const std::optional<std::string>& pre_turn_leaf);

// Reads the run's session file whole and finds the turn: its user entry is
// the first user entry after the pre-turn leaf (the last user entry when the
// leaf left the branch, the first of the branch without a leaf), its answer
// the last entry after it with role "assistant" and stop reason "stop" or
// "length". Every problem yields none.
std::optional<TurnPiExecutionEvidence> terminal_pi_execution_evidence(const RunAuthority& authority,
                                                                      const std::optional<std::string>& pre_turn_leaf);

}  // namespace quillmar
