// The reads of a dedicated Pi session's transcript for the page and the
// authority check of a recorded generation. Callers hold
// native_command_serialization::SERIAL; nothing here writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "home_state/home_state.h"
#include "pi_session/active_branch.h"
#include "pi_session/transcript.h"
#include "pi_session/transcript_inspection.h"
#include "runtime_channel/runtime_channel.h"
#include "support/json.h"
#include "support/result.h"

namespace quillmar {

inline constexpr std::string_view kRecordedGenerationMissing = "Dedicated recorded generation is missing.";
inline constexpr std::string_view kRecordedGenerationMismatch =
    "Pi session inspection authority does not match the recorded Conversation generation.";
inline constexpr std::string_view kInspectedJsonlUnavailable = "Dedicated Pi session JSONL is unavailable.";
inline constexpr std::string_view kInspectedJsonlBound = "Dedicated Pi session JSONL exceeds its inspection bound.";

// The largest session file that is inspected (a file of exactly this size is).
inline constexpr uint64_t kInspectionMaxBytes = 256ull * 1024 * 1024;

// The active branch of the session file at `path`, the last component not
// followed: kInspectedJsonlUnavailable when its metadata or the read fails or
// the text is not UTF-8; kInspectedJsonlBound when it is not a regular file
// (a symbolic link included) or holds more than kInspectionMaxBytes; then
// project_active_pi_branch's text.
Result<std::vector<PiBranchEntry>> read_inspected_pi_branch(const std::filesystem::path& path);

// The same read and checks, then inspect_pi_transcript_text; the file's
// text is released as soon as the branch owns what it needs.
Result<DedicatedPiTranscriptInspection> read_inspected_pi_transcript(const std::filesystem::path& path,
                                                                     PiTranscriptScope scope);

// The check of a recorded generation, active or not: the ids
// (sanitize_journey_id, sanitize_session_id on the thread and the session),
// validate_pi_session_file, the per-home state folder ("Could not resolve app
// data directory: " and its text), the thread authority, its runtime channel,
// the first generation numbered `generation` (kRecordedGenerationMissing),
// then the thread's ids, the entry's status ("ready" or "inactive"), session
// id and file (kRecordedGenerationMismatch).
Status validate_recorded_generation_authority(BoundHome& home, std::string_view journey_id, std::string_view thread_id,
                                              uint64_t generation, std::string_view session_id,
                                              std::string_view session_file);

Status validate_recorded_generation_authority_at(const std::filesystem::path& home_state,
                                                 const std::filesystem::path& pi_sessions_root, RuntimeChannel channel,
                                                 std::string_view journey_id, std::string_view thread_id,
                                                 uint64_t generation, std::string_view session_id,
                                                 std::string_view session_file);

}  // namespace quillmar
