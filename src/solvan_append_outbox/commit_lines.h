// The durable Solvan commit lines of a turn: the custom entries Pi's own
// session log of the Solvan runtime root holds for the turn (which Solvan
// persona served it, and whether Solvan committed each message), rebuilt as
// the compact JSON texts the turn worker replays to the page. Reads only;
// takes no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "home_state/home_state.h"
#include "support/result.h"
#include "turn_identity/run_authority.h"

namespace quillmar {

inline constexpr std::string_view kPiSessionsHomeUnexpandable = "Could not expand home directory for Pi sessions.";
inline constexpr std::string_view kPiSessionsHomeUnresolved = "Could not resolve home directory for Pi sessions.";
// The largest session log that is read, as for Pi's other session reads.
inline constexpr uint64_t kCommitLogMaxBytes = 1024ull * 1024 * 1024;

// The value of an environment variable, or nothing when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> process_environment(std::string_view name);

// "~" alone is HOME; "~/" (each leading one) is replaced by HOME; any other
// value is returned unchanged. kPiSessionsHomeUnexpandable when HOME is
// needed and not set.
Result<std::filesystem::path> expand_home_path(const std::filesystem::path& value, const EnvironmentLookup& env);

// The folder Pi keeps a working folder's sessions in: the path without its
// leading "/" and "\", every other "/", "\" and ":" as "-", between "--".
std::string pi_session_folder_name(const std::filesystem::path& root);

// Pi's session folder for `runtime_root`: PI_CODING_AGENT_SESSION_DIR as it
// is, else "sessions/<folder name>" of PI_CODING_AGENT_DIR or of
// HOME/.pi/agent.
Result<std::filesystem::path> pi_solvan_session_folder(const std::filesystem::path& runtime_root,
                                                       const EnvironmentLookup& env);

// The replay text of one log line when it is a commit or context entry of
// the correlation's turn, else nothing.
std::optional<std::string> project_solvan_commit_event(std::string_view line, const TurnCorrelation& correlation);

// The replay texts of the newest log of `session_id` in `folder`, in line
// order; empty when there is none or no such folder. Modification times are taken without
// following links; the chosen entry is read within kCommitLogMaxBytes,
// never through a final link, never blocking, regular files only.
Result<std::vector<std::string>> read_solvan_commit_events_in(const std::filesystem::path& folder,
                                                              std::string_view session_id,
                                                              const TurnCorrelation& correlation);

// The same for the bound home's Solvan runtime root (resolved first: its
// failure unchanged) and the session folder `env` gives.
Result<std::vector<std::string>> read_latest_pi_solvan_commit_events(BoundHome& home, std::string_view session_id,
                                                                     const TurnCorrelation& correlation,
                                                                     const EnvironmentLookup& env);

}  // namespace quillmar
