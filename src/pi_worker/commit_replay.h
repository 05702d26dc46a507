// How the turn worker reads the latest durable Solvan commit lines of a
// turn's Pi session for its end step. The append outbox installs its reader
// here; until then no session has durable commit lines and the list is empty.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "home_state/home_state.h"
#include "support/result.h"
#include "turn_identity/run_authority.h"

namespace quillmar {

// The lines, in order, or a failure sentence.
using SolvanCommitReader = std::function<Result<std::vector<std::string>>(
    BoundHome& home, const std::string& pi_session_id, const TurnCorrelation& correlation)>;

// Replaces the process-wide reader; an empty function restores the default.
// Any thread.
void set_solvan_commit_reader(SolvanCommitReader reader);

// Runs the current reader.
Result<std::vector<std::string>> read_latest_solvan_commit_lines(BoundHome& home, const std::string& pi_session_id,
                                                                 const TurnCorrelation& correlation);

}  // namespace quillmar
