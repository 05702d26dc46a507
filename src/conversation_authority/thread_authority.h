// Which Pi session and Solvan conversation each generation of a conversation
// thread uses, and the lookups through which every other module learns and
// checks a thread's active generation. Nothing here writes; no lock.
//
// A ConversationThreadAuthority is a JSON object: for a Journey's own thread
// the `thread` member of its Journey thread document exactly as stored, for a
// Desktop Conversation one built from its catalog entry with exactly
// `schemaVersion` "1.0.0", `threadId`, `journeyId`, `runtimeChannel`,
// `createdAt`, `activeGeneration` and `generations`. Each element of
// `generations` is a ConversationGeneration (`generation`, `status` "ready" or
// "inactive", `piSessionId`, `piSessionFile`, `solvanConversationId`,
// `createdAt`, `activatedAt`, `closedAt`, `activationReceipt`), and its
// `activationReceipt` an ActivationReceipt (`schemaVersion`, `journeyId`,
// `threadId`, `generation`, `piSessionId`, `solvanConversationId`, `mode`,
// `commandAuthority`, `runtimeChannel`, `activatedAt`). They stay JSON values
// because their readers judge each member by its JSON type: absent, null, a
// float or a string where a number belongs each mean something of their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "home_state/home_state.h"
#include "runtime_channel/runtime_channel.h"
#include "support/json.h"
#include "support/result.h"

namespace quillmar {

using ConversationThreadAuthority = ordered_json;

inline constexpr std::string_view kChildThreadMissing = "Dedicated child thread authority is missing.";
inline constexpr std::string_view kChildThreadIncomplete = "Dedicated child thread authority is incomplete.";
inline constexpr std::string_view kChildGenerationMissing = "Dedicated child generation is missing.";
inline constexpr std::string_view kChildGenerationHistoryMissing = "Dedicated child generation history is missing.";
inline constexpr std::string_view kActiveGenerationMissing = "Dedicated active generation is missing.";
inline constexpr std::string_view kSessionInspectionMismatch =
    "Pi session inspection authority does not match the active Conversation generation.";

// The first element of `generations` (an array) whose `generation`, read by
// json_non_negative_integer, equals `number`; two absent values are equal.
// nullptr when there is none or `generations` is not an array.
const ordered_json* find_conversation_generation(const ordered_json& generations, std::optional<uint64_t> number);

// The authority of thread `thread_id` of `journey_id` under the per-home
// state folder `home_state`: the Journey thread document's thread object when
// the document reads and its `journeyId` and `threadId` are those ids
// (returned as stored, unvalidated); otherwise the thread's entry in the
// Journey's catalog. Fails with the id validators' sentences, the catalog
// reader's sentences, or kChildThreadMissing, kChildThreadIncomplete,
// kChildGenerationMissing, kChildGenerationHistoryMissing.
Result<ConversationThreadAuthority> load_conversation_thread_authority_at(const std::filesystem::path& home_state,
                                                                          std::string_view journey_id,
                                                                          std::string_view thread_id);

// Succeeds when the ids are well formed, `session_file` is an accepted Pi
// session file of `pi_session_id`, and `generation` is the thread's active,
// ready generation with exactly that session id and file (compared as
// written), made by a build of this runtime channel. The first failure is
// returned: the validators' and lookups' sentences unchanged,
// kActiveGenerationMissing, or kSessionInspectionMismatch.
Status validate_conversation_session_authority(BoundHome& home, std::string_view journey_id, std::string_view thread_id,
                                               uint64_t generation, std::string_view pi_session_id,
                                               std::string_view session_file);

// The same with the per-home state folder, Pi's own sessions folder and the
// build's channel given.
Status validate_conversation_session_authority_at(const std::filesystem::path& home_state,
                                                  const std::filesystem::path& pi_sessions_root, RuntimeChannel channel,
                                                  std::string_view journey_id, std::string_view thread_id,
                                                  uint64_t generation, std::string_view pi_session_id,
                                                  std::string_view session_file);

}  // namespace quillmar
