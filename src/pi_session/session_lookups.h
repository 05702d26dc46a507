// The two lookups that tie a conversation thread to its Pi session file:
// the session of the thread's active, ready generation, and the session of
// the generation a turn journal record names together with its active
// branch. Plain blocking calls; nothing here writes, no state, no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "home_state/home_state.h"
#include "pi_session/active_branch.h"
#include "runtime_channel/runtime_channel.h"
#include "support/result.h"
#include "turn_journal/turn_journal_record.h"

namespace quillmar {

inline constexpr std::string_view kThreadAuthorityUnavailable = "Conversation thread authority is unavailable.";
inline constexpr std::string_view kThreadNoActiveGeneration = "Conversation thread has no active generation.";
inline constexpr std::string_view kActiveGenerationLookupMissing =
    "Conversation thread's active generation is missing.";
inline constexpr std::string_view kActiveGenerationNotReady = "Conversation thread's active generation is not ready.";
inline constexpr std::string_view kActiveGenerationNoSession =
    "Conversation thread's active generation has no Pi session.";
inline constexpr std::string_view kActiveGenerationNoSessionFile =
    "Conversation thread's active generation has no Pi session file.";

inline constexpr std::string_view kDeliveryAuthorityMissing = "solvan_append_delivery_authority_missing";
inline constexpr std::string_view kDeliveryChannelMismatch = "solvan_append_delivery_channel_mismatch";
inline constexpr std::string_view kDeliveryGenerationMissing = "solvan_append_delivery_generation_missing";
inline constexpr std::string_view kDeliveryAuthorityMismatch = "solvan_append_delivery_authority_mismatch";
inline constexpr std::string_view kDeliverySessionMissing = "solvan_append_delivery_session_missing";
inline constexpr std::string_view kDeliverySessionInvalid = "solvan_append_delivery_session_invalid";
inline constexpr std::string_view kDeliverySessionUnavailable = "solvan_append_delivery_session_unavailable";

// The longest session file pi_session_for_journal_record reads; a longer
// one is kDeliverySessionUnavailable.
inline constexpr uint64_t kJournalRecordSessionMaxBytes = 1024ull * 1024 * 1024;

struct PiSessionOfGeneration {
  std::string session_id;
  std::string session_file;
};

struct PiSessionBranch {
  std::string session_file;  // as recorded in the generation entry
  // project_active_pi_branch_texts of the file's text: a malformed session
  // is this one's error.
  Result<std::vector<PiBranchEntry>> branch;
};

// The active generation's session, copied from its entry after the file
// passed validate_pi_session_file. Sentences: kThreadAuthorityUnavailable
// (no per-home state folder, or the thread authority does not load; the
// underlying text is dropped), the runtime channel's text, then
// kThreadNoActiveGeneration, kActiveGenerationLookupMissing,
// kActiveGenerationNotReady, kActiveGenerationNoSession,
// kActiveGenerationNoSessionFile, and validate_pi_session_file's text.
Result<PiSessionOfGeneration> pi_session_for_active_generation(BoundHome& home, std::string_view journey_id,
                                                               std::string_view thread_id);

// The same with the per-home state folder, Pi's own sessions folder and the
// build's channel given.
Result<PiSessionOfGeneration> pi_session_for_active_generation_at(const std::filesystem::path& home_state,
                                                                  const std::filesystem::path& pi_sessions_root,
                                                                  RuntimeChannel channel, std::string_view journey_id,
                                                                  std::string_view thread_id);

// The session of the generation `record` names (active or not; "ready" or
// "inactive") with its active branch, read by the recorded path line by line
// without holding the file (branch_file.h). Fails with one of the seven
// kDelivery* codes: kDeliverySessionUnavailable when the file cannot be read
// or is not UTF-8.
Result<PiSessionBranch> pi_session_for_journal_record(BoundHome& home, const TurnJournalRecord& record);

Result<PiSessionBranch> pi_session_for_journal_record_at(const std::filesystem::path& home_state,
                                                         const std::filesystem::path& pi_sessions_root,
                                                         RuntimeChannel channel, const TurnJournalRecord& record);

}  // namespace quillmar
