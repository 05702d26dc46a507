// Where a Pi session file may lie and how its header is recognised. A path
// that a page, a stored document or a journal record names is accepted only
// when it is an exact ".jsonl" file that resolves inside Pi's own sessions
// folder or the dedicated sessions folder, and whose first line is the header
// of the expected session. Nothing here writes; no state, no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "home_state/home_state.h"
#include "support/result.h"

namespace quillmar {

inline constexpr std::string_view kHomeUnavailable = "HOME is unavailable.";
inline constexpr std::string_view kSessionFileNotJsonl =
    "Solvan reconciliation requires an exact Pi JSONL session file.";
inline constexpr std::string_view kSessionFileUnavailable = "Solvan reconciliation Pi session file is unavailable.";
inline constexpr std::string_view kSessionFileOutsideRoots =
    "Solvan reconciliation session is outside the allowed Pi sessions roots.";
inline constexpr std::string_view kSessionHeaderInvalid = "Pi session header is invalid.";
inline constexpr std::string_view kSessionHeaderMismatch = "Pi session does not match native authority.";

// The dedicated sessions folder inside the per-home state folder.
inline constexpr const char* kDedicatedSessionsFolder = "pi-sessions";

// The longest first line the header check reads; a longer one is not a
// header.
inline constexpr uint64_t kSessionHeaderMaxBytes = 1024 * 1024;

// Pi's own sessions folder: $HOME/.pi/agent/sessions. Fails with
// kHomeUnavailable when HOME is unset or not valid UTF-8.
Result<std::filesystem::path> pi_own_sessions_folder();

// Reads HOME and the per-home state folder (its failure T as "Could not
// resolve app data directory: " T), then validate_pi_session_file_at.
Status validate_pi_session_file(BoundHome& home, std::string_view session_file, std::string_view expected_session_id);

// In this order: the path is absolute and its extension exactly "jsonl"
// (kSessionFileNotJsonl, the disk untouched); it resolves canonically
// (kSessionFileUnavailable); the canonical path lies, component by component,
// inside the canonical `pi_sessions_root` or `home_state`/"pi-sessions" (a
// folder that does not resolve takes no part; kSessionFileOutsideRoots); then
// validate_pi_session_header on the canonical path.
Status validate_pi_session_file_at(std::string_view session_file, std::string_view expected_session_id,
                                   const std::filesystem::path& pi_sessions_root,
                                   const std::filesystem::path& home_state);

// Reads the first line of `path` (to the first line feed or the end, at most
// kSessionHeaderMaxBytes, the last component not followed if it is a link).
// An open or read failure, or a line that is not UTF-8, gives the I/O text;
// a line that after trailing Unicode white space is removed is not one JSON
// value (or is too long) gives kSessionHeaderInvalid; a value that is not an
// object whose "type" is "session" and whose "id" equals
// `expected_session_id` byte for byte gives kSessionHeaderMismatch.
Status validate_pi_session_header(const std::filesystem::path& path, std::string_view expected_session_id);

}  // namespace quillmar
