/*
 * Takes a delivered item out of the append outbox once stored state proves the delivery.
 * acknowledge_solvan_append_item reads the outbox under its lock, finds the item by its two ids,
 * ties it to the caller's run authority, and has validate_outbox_acknowledgement compare it with
 * its turn in the conversation projection. Both proofs come before the list is rebuilt and
 * written, so a failed check returns without a write from here. With no such item, the projection
 * authority check alone decides whether a repeat succeeds.
 */
#include "solvan_append_outbox/acknowledge.h"

#include <string>

#include "solvan_append_outbox/append_item.h"
#include "solvan_append_outbox/generation_authority.h"
#include "solvan_append_outbox/outbox_store.h"
#include "solvan_append_outbox/run_authority_checks.h"

namespace quillmar {
namespace {

Error code(std::string_view text) { return fail(std::string(text)); }

// The string or absence at `outer`/`inner` equals `message`'s `id`.
bool same_id(const ordered_json& solvan, std::string_view key, const ordered_json& message) {
  return json_members_equal(json_member(solvan, key), json_member(message, "id"));
}

bool names(const ordered_json& item, const std::string& item_id, const std::string& conversation_id) {
  return json_text_equals(item, "itemId", item_id) && json_text_equals(item, "conversationId", conversation_id);
}

}  // namespace

// The item supplies the keys and the projection supplies the proof: journey, thread and generation
// select the projection, itemId selects the turn in it, and the ids of the two messages are
// compared with that turn's "solvan" member.
Status validate_outbox_acknowledgement(BoundHome& home, const ordered_json& item) {
  if (Status generation = validate_outbox_generation_authority(home, item); !generation) return generation;
  const std::string* journey_id = json_text_member(item, "journeyId");
  const std::string* thread_id = json_text_member(item, "threadId");
  std::optional<uint64_t> generation = json_non_negative_integer(json_member(item, "generation"));
  if (journey_id == nullptr || thread_id == nullptr || !generation) return code(kAppendItemInvalid);
  const Result<std::filesystem::path>& state = home.state_dir();
  if (!state) return state.failure();
  Result<std::shared_ptr<const ordered_json>> read =
      read_generation_projection(*state, *journey_id, *thread_id, *generation, kAuthorityMissing, kAuthorityInvalid);
  if (!read) return read.failure();
  const ordered_json* projection = read->get();

  const ordered_json* conversation = json_member(*projection, "conversation");
  const ordered_json* reconciliation = conversation != nullptr ? json_member(*conversation, "reconciliation") : nullptr;
  const ordered_json* turns = reconciliation != nullptr ? json_member(*reconciliation, "turns") : nullptr;
  if (turns == nullptr || !turns->is_array()) return code(kAuthorityMissing);
  const ordered_json* turn = nullptr;
  for (const ordered_json& candidate : *turns) {
    // An item's itemId is the id of its turn; the first turn that matches decides.
    if (json_members_equal(json_member(candidate, "turnId"), json_member(item, "itemId"))) {
      turn = &candidate;
      break;
    }
  }
  if (turn == nullptr) return code(kAuthorityMissing);
  const ordered_json* messages = json_member(item, "messages");
  // Elements 0 and 1 are indexed below, so a shorter array has to be refused here.
  if (messages == nullptr || !messages->is_array() || messages->size() < 2) return code(kAppendItemInvalid);

  const ordered_json* solvan = json_member(*turn, "solvan");
  // A turn without a "solvan" member is read as an empty object: the state test then fails, and
  // the answer is kAcknowledgementMissing rather than kAuthorityMissing.
  const ordered_json none = ordered_json::object();
  const ordered_json& plane = solvan != nullptr ? *solvan : none;
  if (!json_text_equals(plane, "state", "committed") || !same_id(plane, "userMessageId", (*messages)[0]) ||
      !same_id(plane, "assistantMessageId", (*messages)[1])) {
    return code(kAcknowledgementMissing);
  }
  return {};
}

Result<ordered_json> acknowledge_solvan_append_item(SolvanAppendOutboxState& outbox, BoundHome& home,
                                                    std::string_view item_id_view,
                                                    std::string_view conversation_id_view,
                                                    const RunAuthority& authority) {
  const std::string item_id(item_id_view);
  const std::string conversation_id(conversation_id_view);
  if (!valid_append_id(item_id) || !valid_append_id(conversation_id)) return code(kAppendItemInvalid);
  Result<LockedOutbox> opened = read_locked_outbox(outbox, home);
  if (!opened) return opened.failure();
  // operator[] adds a missing member as null, which the array test then refuses.
  ordered_json& items = opened->document["items"];
  if (!items.is_array()) return code(kOutboxInvalid);

  const ordered_json* found = nullptr;
  for (const ordered_json& item : items) {
    if (names(item, item_id, conversation_id)) {
      found = &item;
      break;
    }
  }
  // Absence alone proves nothing, since the item may never have been stored; the projection has to
  // confirm the delivery.
  if (found == nullptr) {
    if (Status proven = validate_acknowledged_projection_authority(home, authority, item_id, conversation_id);
        !proven) {
      return proven.failure();
    }
    return ordered_json{{"status", "already_acknowledged"}};
  }
  // The ids may name a real item of another turn, so journey, thread, generation and turn must all
  // agree with the authority before the item can be removed.
  const bool same_turn = json_text_equals(*found, "journeyId", authority.journey_id) &&
                         json_text_equals(*found, "threadId", authority.thread_id) &&
                         json_non_negative_integer(json_member(*found, "generation")) == authority.generation &&
                         json_text_equals(*found, "itemId", authority.turn_id);
  if (!same_turn) return code(kAcknowledgementAuthorityMismatch);
  if (Status delivered = validate_outbox_acknowledgement(home, *found); !delivered) return delivered.failure();
  if (Status proven = validate_acknowledged_projection_authority(home, authority, item_id, conversation_id); !proven) {
    return proven.failure();
  }
  // Items are moved out one by one, in their stored order, so `found`, which points into the old
  // array, must not be used from here on.
  ordered_json kept = ordered_json::array();
  for (ordered_json& item : items) {
    if (!names(item, item_id, conversation_id)) kept.push_back(std::move(item));
  }
  items = std::move(kept);
  // Until this write succeeds the removal exists in memory alone; a failure is returned instead of
  // "acknowledged".
  if (Status written = write_solvan_append_outbox(opened->path, std::move(opened->document)); !written)
    return written.failure();
  return ordered_json{{"status", "acknowledged"}};
}

}  // namespace quillmar
