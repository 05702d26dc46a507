/*
 * Decides whether an append item still agrees with the recorded state of its thread generation,
 * reading files and changing nothing. The entry point loads the thread authority, finds the item's
 * generation record and compares identities, then hands over to one of two branches by schema
 * version. A page-built item is compared with the stored conversation projection, a Pi-backed one
 * with the turn rebuilt from its Pi session file. The first disagreement ends the check with its
 * own code.
 */
#include "solvan_append_outbox/generation_authority.h"

#include <optional>
#include <string>

#include "conversation_authority/thread_authority.h"
#include "conversation_projection/projection_authority.h"
#include "conversation_projection/projection_documents.h"
#include "conversation_projection/projection_load.h"
#include "conversation_projection/projection_paths.h"
#include "pi_session/active_branch.h"
#include "pi_session/branch_file.h"
#include "pi_session/session_lookups.h"
#include "pi_session_file/pi_session_file.h"
#include "pi_terminal_evidence/execution_evidence.h"
#include "runtime_channel/runtime_profile.h"
#include "solvan_append_outbox/append_item.h"
#include "support/utf8.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

Error code(std::string_view text) { return fail(std::string(text)); }

// Both absent, or both present and equal JSON values.
bool same(const ordered_json& a, const ordered_json& b, std::string_view key) {
  return json_members_equal(json_member(a, key), json_member(b, key));
}

bool text_is(const ordered_json& value, std::string_view key, const std::string& want) {
  return json_text_equals(value, key, want);
}

// Expects an item that passed validate_solvan_append_item and whose journeyId the entry point
// found to be text. The direct get_ref reads of journeyId and itemId rely on that, since get_ref
// throws on a value of another type.
Status projection_branch(const fs::path& state, const ordered_json& item) {
  const std::string* thread_id = json_text_member(item, "threadId");
  std::optional<uint64_t> generation = json_non_negative_integer(json_member(item, "generation"));
  if (thread_id == nullptr || !generation) return code(kAuthorityInvalid);
  Result<std::shared_ptr<const ordered_json>> read =
      read_generation_projection(state, item["journeyId"].get_ref<const std::string&>(), *thread_id, *generation,
                                 kAuthorityMissing, kAuthorityInvalid);
  if (!read) return read.failure();
  const ordered_json* projection = read->get();
  const ordered_json* conversation = json_member(*projection, "conversation");
  const ordered_json* live = conversation != nullptr ? json_member(*conversation, "liveIdentity") : nullptr;
  if (live == nullptr) return code(kAuthorityInvalid);

  // The turn is looked up by the item's itemId, because an append item bears the id of the turn it
  // delivers.
  const ordered_json* turn = first_turn_with_id(*projection, item["itemId"].get_ref<const std::string&>());
  if (turn == nullptr) return code(kAuthorityMissing);

  // Identity alone is not enough: both the harness and the pi side of the turn must be
  // "committed". A turn with one side committed and the other in a different state is refused like
  // one of another conversation.
  const bool agrees =
      json_members_equal(json_member(*conversation, "id"), json_member(item, "threadId")) &&
      json_members_equal(json_member(*conversation, "journeyId"), json_member(item, "journeyId")) &&
      json_members_equal(json_member(*live, "generation"), json_member(item, "generation")) &&
      json_members_equal(json_member(*live, "solvanConversationId"), json_member(item, "conversationId")) &&
      nested_text_is(*turn, "harness", "state", "committed") && nested_text_is(*turn, "pi", "state", "committed");
  if (!agrees) return code(kAppendProjectionAuthorityMismatch);

  const ordered_json* messages = json_member(*conversation, "messages");
  if (messages == nullptr || !messages->is_array()) return code(kAuthorityInvalid);
  // Each message of the item must exist in the projection, but not the other way round, since the
  // projection also holds the conversation's other messages. Order is not compared; the first
  // stored message with the same id is the one that counts.
  for (const ordered_json& message : item["messages"]) {
    const ordered_json* stored = nullptr;
    for (const ordered_json& candidate : *messages) {
      if (same(candidate, message, "id")) {
        stored = &candidate;
        break;
      }
    }
    if (stored == nullptr) return code(kAuthorityMissing);
    // One changed field is enough to refuse the item: a message with the right id and role but
    // edited content gives the message mismatch code, while an unknown id gives the missing code
    // above.
    for (std::string_view key : {"id", "role", "content", "createdAt"}) {
      if (!same(*stored, message, key)) return code(kMessageAuthorityMismatch);
    }
  }
  return {};
}

Status pi_backed_branch(BoundHome& home, const ordered_json& record, const ordered_json& item) {
  const std::string* session_id = json_text_member(item, "piSessionId");
  const std::string* session_file = json_text_member(item, "piSessionFile");
  if (session_id == nullptr || session_file == nullptr) return code(kAppendItemInvalid);
  // The item's session must be the one recorded for this generation before its file is opened, so
  // an item cannot choose which session it is checked against.
  if (!text_is(record, "piSessionId", *session_id) || !text_is(record, "piSessionFile", *session_file)) {
    return code(kPiAuthorityMismatch);
  }
  if (!validate_pi_session_file(home, *session_file, *session_id)) return code(kPiAuthorityMismatch);

  // Two layers of result keep two failures apart: an empty optional means the file could not be
  // read within the bound, and a failure inside it means the content was read but gave no valid
  // branch.
  std::optional<Result<std::vector<PiBranchEntry>>> read =
      read_pi_branch_texts_if_readable(*session_file, kJournalRecordSessionMaxBytes);
  if (!read) return code(kPiSessionUnavailable);
  const Result<std::vector<PiBranchEntry>>& branch = *read;
  if (!branch) return code(kPiSessionInvalid);
  // An absent entry id becomes an empty view instead of a null dereference, and the lookup then
  // decides whether a turn spans the two ids.
  const std::string* user_entry = json_text_member(item, "piUserEntryId");
  const std::string* assistant_entry = json_text_member(item, "piAssistantEntryId");
  std::optional<DedicatedPiTranscriptTurn> turn =
      project_pi_turn_spanning(*branch, user_entry != nullptr ? *user_entry : std::string_view(),
                               assistant_entry != nullptr ? *assistant_entry : std::string_view());
  if (!turn) return code(kPiTurnMissing);

  const ordered_json* messages = json_member(item, "messages");
  if (messages == nullptr || !messages->is_array() || messages->size() < 2) return code(kAppendItemInvalid);
  const ordered_json& user = (*messages)[0];
  const ordered_json& assistant = (*messages)[1];
  // The item must repeat what the session yields now. The user text is compared whole, but the
  // answer is compared after the bounded_utf8 cut, because comparing a long answer uncut would
  // refuse an item that stores the shortened text. The times are tied too: the user message has
  // the turn's start, while the assistant message and the item itself both have its commit time.
  const bool agrees = text_is(item, "createdAt", turn->committed_at) && text_is(user, "content", turn->user_text) &&
                      text_is(user, "createdAt", turn->started_at) &&
                      text_is(assistant, "content", bounded_utf8(turn->assistant_text).text) &&
                      text_is(assistant, "createdAt", turn->committed_at);
  if (!agrees) return code(kPiMessageMismatch);
  return {};
}

}  // namespace

// An absent outer member gives false, so callers need no null check of their own.
bool nested_text_is(const ordered_json& value, std::string_view outer, std::string_view inner, std::string_view want) {
  const ordered_json* member = json_member(value, outer);
  return member != nullptr && json_text_equals(*member, inner, want);
}

Status validate_outbox_generation_authority(BoundHome& home, const ordered_json& item) {
  const std::string* journey_id = json_text_member(item, "journeyId");
  const std::string* thread_id = json_text_member(item, "threadId");
  if (journey_id == nullptr || thread_id == nullptr) return code(kAppendItemInvalid);
  const Result<fs::path>& state = home.state_dir();
  if (!state) return code(kAuthorityMissing);
  Result<ConversationThreadAuthority> authority =
      load_conversation_thread_authority_at(*state, *journey_id, *thread_id);
  // Any failure to load the thread authority is reported as missing, whatever its cause, whereas
  // the channel check below passes its own failure through unchanged.
  if (!authority) return code(kAuthorityMissing);
  if (Status channel = validate_thread_runtime_channel(home, *authority); !channel) return channel;

  const std::optional<uint64_t> generation = json_non_negative_integer(json_member(item, "generation"));
  const ordered_json* generations = json_member(*authority, "generations");
  const ordered_json* record =
      generations != nullptr ? find_conversation_generation(*generations, generation) : nullptr;
  if (record == nullptr) return code(kAuthorityMissing);

  // An "inactive" generation is accepted as well as a "ready" one, so an exchange finished in a
  // generation that is no longer in use can still be delivered. Any other status, or none, is
  // refused.
  const ordered_json* status = json_member(*record, "status");
  const bool agrees =
      text_is(*authority, "journeyId", *journey_id) && text_is(*authority, "threadId", *thread_id) &&
      json_members_equal(json_member(*record, "solvanConversationId"), json_member(item, "conversationId")) &&
      (json_text_is(status, "ready") || json_text_is(status, "inactive"));
  if (!agrees) return code(kThreadAuthorityMismatch);

  // Every version other than the Pi-backed one goes to the projection check, so a new Pi-backed
  // version would need its own case here.
  if (json_text_equals(item, "schemaVersion", kPiBackedItemVersion)) return pi_backed_branch(home, *record, item);
  return projection_branch(*state, item);
}

// The caller supplies the missing and invalid codes, so callers with their own error vocabulary
// can share this read. Only a failure to form the path escapes that mapping.
Result<std::shared_ptr<const ordered_json>> read_generation_projection(const fs::path& home_state,
                                                                       std::string_view journey_id,
                                                                       std::string_view thread_id, uint64_t generation,
                                                                       std::string_view missing,
                                                                       std::string_view invalid) {
  Result<fs::path> path = conversation_projection_path_at(home_state, journey_id, thread_id, generation);
  if (!path) return path.failure();
  Result<std::string> text = read_projection(*path);
  if (!text) return code(missing);
  Result<std::shared_ptr<const ordered_json>> projection = parsed_projection(*text);
  if (!projection) return code(invalid);
  return projection;
}

}  // namespace quillmar
