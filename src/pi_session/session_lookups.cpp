/*
 * Finds the Pi session file that belongs to one generation of a conversation thread: the active
 * generation, or the one a turn journal record names. Each public function loads the thread
 * authority, builds a pair of checks and hands both to a shared helper. The helper tests the
 * runtime channel first, then finds the generation entry, tests its fields and validates the
 * session file it names, stopping at the first failure. The two public forms of a lookup share
 * that helper, so a rule changed there changes for both.
 */
#include "pi_session/session_lookups.h"

#include <functional>
#include <optional>

#include "conversation_authority/thread_authority.h"
#include "home_state/home_state.h"
#include "pi_session/branch_file.h"
#include "pi_session_file/pi_session_file.h"
#include "runtime_channel/runtime_profile.h"
#include "support/json.h"

namespace quillmar {
namespace {

// What differs between the App-bound and the explicit forms.
struct LookupChecks {
  // Receives the whole thread authority and runs before the generation entry is looked up, so a
  // channel failure wins over a generation failure.
  std::function<Status(const ordered_json& thread)> channel;
  // The recorded path comes first and the session id second. Both are string views, so swapped
  // arguments would still compile.
  std::function<Status(std::string_view file, std::string_view session_id)> session_file;
};

// The pointers taken in here point into the loaded authority, which is a temporary of the caller,
// so both strings are copied into the result. Channel and session file failures pass through with
// their own text, while a failed load is replaced by one fixed sentence.
Result<PiSessionOfGeneration> active_generation_session(const Result<ConversationThreadAuthority>& authority,
                                                        const LookupChecks& checks) {
  if (!authority) return fail(std::string(kThreadAuthorityUnavailable));
  if (Status channel = checks.channel(*authority); !channel) return channel.failure();
  // An empty result stops the lookup here. With activeGeneration 3, the entry searched for below
  // is the one for generation 3.
  const std::optional<uint64_t> active = json_non_negative_integer(json_member(*authority, "activeGeneration"));
  if (!active) return fail(std::string(kThreadNoActiveGeneration));
  const ordered_json* generations = json_member(*authority, "generations");
  const ordered_json* entry = generations != nullptr ? find_conversation_generation(*generations, active) : nullptr;
  if (entry == nullptr) return fail(std::string(kActiveGenerationLookupMissing));
  if (!json_text_equals(*entry, "status", "ready")) return fail(std::string(kActiveGenerationNotReady));
  const std::string* session_id = json_text_member(*entry, "piSessionId");
  // An absent id and an empty one count as the same failure. The id is settled before the file
  // because the file check needs both.
  if (session_id == nullptr || session_id->empty()) return fail(std::string(kActiveGenerationNoSession));
  const std::string* session_file = json_text_member(*entry, "piSessionFile");
  if (session_file == nullptr || session_file->empty()) return fail(std::string(kActiveGenerationNoSessionFile));
  if (Status file = checks.session_file(*session_file, *session_id); !file) return file.failure();
  return PiSessionOfGeneration{*session_id, *session_file};
}

// Each check that fails is reduced to a fixed code and its own text is dropped. The generation
// comes from the record, not from activeGeneration: a record naming generation 3 still resolves
// while generation 4 is active, as long as entry 3 is ready or inactive.
Result<PiSessionBranch> journal_record_session(const Result<ConversationThreadAuthority>& authority,
                                               const LookupChecks& checks, const TurnJournalRecord& record) {
  if (!authority) return fail(std::string(kDeliveryAuthorityMissing));
  if (!checks.channel(*authority)) return fail(std::string(kDeliveryChannelMismatch));
  const ordered_json* generations = json_member(*authority, "generations");
  const ordered_json* entry =
      generations != nullptr ? find_conversation_generation(*generations, record.authority.generation) : nullptr;
  if (entry == nullptr) return fail(std::string(kDeliveryGenerationMissing));
  // A matching generation number is not enough. The Pi session id and the conversation id must
  // agree with the record too, or the branch read below could come from a session the record does
  // not belong to.
  if (!json_text_equals(*entry, "piSessionId", record.authority.pi_session_id) ||
      !json_text_equals(*entry, "solvanConversationId", record.authority.solvan_conversation_id) ||
      !(json_text_equals(*entry, "status", "ready") || json_text_equals(*entry, "status", "inactive"))) {
    return fail(std::string(kDeliveryAuthorityMismatch));
  }
  const std::string* session_file = json_text_member(*entry, "piSessionFile");
  if (session_file == nullptr) return fail(std::string(kDeliverySessionMissing));
  if (!checks.session_file(*session_file, record.authority.pi_session_id)) {
    return fail(std::string(kDeliverySessionInvalid));
  }
  // There are two levels of failure here. An empty optional becomes a failure of the whole lookup,
  // while an error inside the inner result is returned within a successful PiSessionBranch, so
  // callers must test `branch` as well.
  std::optional<Result<std::vector<PiBranchEntry>>> branch =
      read_pi_branch_texts_if_readable(*session_file, kJournalRecordSessionMaxBytes);
  if (!branch) return fail(std::string(kDeliverySessionUnavailable));
  return PiSessionBranch{*session_file, std::move(*branch)};
}

// Both lambdas hold a reference to `home`, so the checks must not outlive it. The callers use them
// up within a single expression.
LookupChecks bound_checks(BoundHome& home) {
  return {[&home](const ordered_json& thread) { return validate_thread_runtime_channel(home, thread); },
          [&home](std::string_view file, std::string_view id) { return validate_pi_session_file(home, file, id); }};
}

// The channel is captured by value but the two paths by reference, so both path objects must
// outlive the returned checks.
LookupChecks explicit_checks(const std::filesystem::path& home_state, const std::filesystem::path& pi_sessions_root,
                             RuntimeChannel channel) {
  return {[channel](const ordered_json& thread) { return validate_record_runtime_channel(channel, thread); },
          [&home_state, &pi_sessions_root](std::string_view file, std::string_view id) {
            return validate_pi_session_file_at(file, id, pi_sessions_root, home_state);
          }};
}

}  // namespace

Result<PiSessionOfGeneration> pi_session_for_active_generation(BoundHome& home, std::string_view journey_id,
                                                               std::string_view thread_id) {
  const Result<std::filesystem::path>& state = home.state_dir();
  // Without a state folder no authority can be loaded, so this gives the same text as a failed
  // load.
  if (!state) return fail(std::string(kThreadAuthorityUnavailable));
  return active_generation_session(load_conversation_thread_authority_at(*state, journey_id, thread_id),
                                   bound_checks(home));
}

Result<PiSessionOfGeneration> pi_session_for_active_generation_at(const std::filesystem::path& home_state,
                                                                  const std::filesystem::path& pi_sessions_root,
                                                                  RuntimeChannel channel, std::string_view journey_id,
                                                                  std::string_view thread_id) {
  return active_generation_session(load_conversation_thread_authority_at(home_state, journey_id, thread_id),
                                   explicit_checks(home_state, pi_sessions_root, channel));
}

Result<PiSessionBranch> pi_session_for_journal_record(BoundHome& home, const TurnJournalRecord& record) {
  const Result<std::filesystem::path>& state = home.state_dir();
  // The journal form reports the same condition with its delivery code, keeping its failures
  // within that one set.
  if (!state) return fail(std::string(kDeliveryAuthorityMissing));
  return journal_record_session(
      load_conversation_thread_authority_at(*state, record.authority.journey_id, record.authority.thread_id),
      bound_checks(home), record);
}

Result<PiSessionBranch> pi_session_for_journal_record_at(const std::filesystem::path& home_state,
                                                         const std::filesystem::path& pi_sessions_root,
                                                         RuntimeChannel channel, const TurnJournalRecord& record) {
  return journal_record_session(
      load_conversation_thread_authority_at(home_state, record.authority.journey_id, record.authority.thread_id),
      explicit_checks(home_state, pi_sessions_root, channel), record);
}

}  // namespace quillmar
