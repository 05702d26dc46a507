// One dedicated, empty Pi session: the application's Pi run once, offline
// in RPC mode, asked for its state; the session file it reports must lie
// directly in the dedicated folder, and gets the header of an empty session
// when Pi has not written one. Blocking; no lock and no state.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "home_state/home_state.h"
#include "support/result.h"

namespace quillmar {

// How long one provisioning run of Pi may take before it is killed with its
// process group. Pi answers get_state and ends at once when its input
// closes; the bound is there so a hung Pi cannot hold a lifecycle lease
// forever.
inline constexpr std::chrono::seconds kPiProvisioningTimeLimit{120};

struct PiSessionAuthority {
  std::string session_id;    // as Pi reported it
  std::string session_file;  // as Pi reported it
};

// Runs Pi with "--mode rpc --offline --session-id <id> --session-dir
// <folder> --name <name> --no-tools --no-extensions --no-skills
// --no-prompt-templates --no-context-files --no-approve" in the bound home,
// writes {"type":"get_state"}, closes its input and drains both outputs until
// it exits. The reported id is returned unchanged, not compared with
// `session_id`.
Result<PiSessionAuthority> provision_pi_session(BoundHome& home, std::string_view session_id,
                                                std::string_view session_name,
                                                const std::filesystem::path& session_folder,
                                                std::chrono::milliseconds time_limit = kPiProvisioningTimeLimit);

// The last successful get_state response line of Pi's whole output decides.
Result<PiSessionAuthority> parse_pi_session_state(std::string_view output);

// The reported file must lie directly in `session_folder` (both resolved);
// a missing file is created exclusively with the empty-session header
// {cwd: home_folder, id, timestamp, type "session", version 3}; then its
// header must name `session_id`.
Status materialize_empty_pi_session(std::string_view session_id, std::string_view session_file,
                                    const std::filesystem::path& session_folder,
                                    const std::filesystem::path& home_folder);

}  // namespace quillmar
