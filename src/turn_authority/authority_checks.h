// The checks that every core operation acting for a turn runs first: the
// run authority against the thread's persisted authority and, for a staged
// turn, against its conversation projection. Every check is a pure read: it
// returns success or one sentence (the first failing check wins) and never
// changes a file. None takes a lock; callers hold the command mutex.
#pragma once

#include <filesystem>
#include <string_view>

#include "home_state/home_state.h"
#include "support/result.h"
#include "turn_identity/run_authority.h"

namespace quillmar {

// Agreement with the thread's persisted authority, looked up under the
// per-home state folder, made by the build whose thread channel name
// ("development" or "user") is `thread_channel`, and with the Pi session file
// (checked against `pi_sessions_root` and the dedicated sessions folder).
Status validate_persisted_control_plane_authority_at(const std::filesystem::path& home_state,
                                                     const std::filesystem::path& pi_sessions_root,
                                                     const RunAuthority& authority, std::string_view thread_channel);

// Agreement with the staged conversation projection of the run's thread
// generation: its live identity and a reconciliation turn of this run.
Status validate_persisted_turn_authority_at(const std::filesystem::path& home_state, const RunAuthority& authority);

// The shape check, a run id of at most kRunIdMaxBytes (kRunIdTooLong), then
// the persisted check.
Status validate_pre_admission_run_authority_at(const std::filesystem::path& home_state,
                                               const std::filesystem::path& pi_sessions_root,
                                               const RunAuthority& authority, std::string_view thread_channel);

// validate_pre_admission_run_authority_at, then the staged check.
Status validate_run_authority_at(const std::filesystem::path& home_state, const std::filesystem::path& pi_sessions_root,
                                 const RunAuthority& authority, std::string_view thread_channel);

// For a turn that exists nowhere yet. Resolves HOME ("HOME is unavailable."),
// the per-home state folder (its failure T as "Could not resolve app data
// directory: " T) and the runtime profile (its failure unchanged), then
// validate_pre_admission_run_authority_at with Pi's own sessions folder and
// the profile's thread channel name.
Status validate_pre_admission_run_authority(BoundHome& home, const RunAuthority& authority);

// For a staged turn: the same resolution, then validate_run_authority_at.
Status validate_run_authority(BoundHome& home, const RunAuthority& authority);

}  // namespace quillmar
