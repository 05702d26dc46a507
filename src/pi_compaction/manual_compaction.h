// One manual compaction of a Pi session: Pi run once in RPC mode on the
// session file, asked to "compact", its answer read back. Pi writes the
// compaction entry into the session file itself; the only write of ours is
// the header's cwd. Blocking; no lock and no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "home_state/home_state.h"
#include "pi_process_registry/pi_process_state.h"
#include "support/json.h"
#include "support/result.h"

namespace quillmar {

// How long one compaction run of Pi may take before it is killed with its
// process group. Pi asks the model for a summary, which may be slow on a long
// session; the bound is there so a hung Pi cannot hold the Journey's
// compaction mark forever.
inline constexpr std::chrono::seconds kCompactionTimeLimit{900};

struct PiCompactionResult {
  std::string summary;              // as Pi gave it; never blank
  std::string first_kept_entry_id;  // never empty
  std::optional<uint64_t> tokens_before;
  std::optional<uint64_t> estimated_tokens_after;
};

// summary, firstKeptEntryId, tokensBefore, estimatedTokensAfter (null when absent).
ordered_json to_ordered_json(const PiCompactionResult& result);

// {"customInstructions":<trimmed>,"type":"compact"} and a line feed; the
// first member only when the trimmed instructions are not empty.
std::string compaction_request_line(const std::optional<std::string>& custom_instructions);

// Pi's arguments: `config.args` without the caller's session and approval
// arguments, in RPC mode, on `session_file`, with tools, skills, prompt
// templates, context files and approval off; in the Solvan runtime mode
// also only the given extensions ("--no-extensions", then "--extension" P
// for each). No prompt argument.
std::vector<std::string> compaction_args(const ProviderConfig& config, const std::string& session_file,
                                         const std::vector<std::filesystem::path>& extensions);

// Reads the last line of `text` whose type is "response" and command
// "compact" (lines that are not JSON skipped, invalid UTF-8 replaced).
Result<PiCompactionResult> parse_pi_compaction_response(std::string_view text);

// Resolves the runtime profile, anchors the session header's cwd to
// `working_folder`, starts Pi there with the profile's environment, writes
// the request, reads its standard output until it ends (closing Pi's input
// once the compact response arrived) and waits for Pi to exit. A Pi that has
// not ended within `time_limit` is killed with its group: without a response
// by then the result is "Could not settle compaction: Pi did not end within
// N seconds and was stopped.".
// `home` gives the runtime profile.
Result<PiCompactionResult> run_manual_compaction(BoundHome& home, const ProviderConfig& config,
                                                 const std::filesystem::path& session_file,
                                                 const std::optional<std::string>& custom_instructions,
                                                 const std::filesystem::path& working_folder,
                                                 std::chrono::milliseconds time_limit = kCompactionTimeLimit);

}  // namespace quillmar
