/*
 * Carries data between a stored projection and a payload, both plain JSON trees, by turn id and
 * message id. Two of the functions edit the payload in place and report whether it changed; the
 * third builds a new document from const inputs. That third one checks both inputs against the
 * run, then either writes the run's receipt into a copy of the stored document or folds the stored
 * history into a copy of the payload, ending with the receipt merge the in-place path also uses.
 * The helpers return pointers into the trees, so adding a member or an element can make earlier
 * pointers stale.
 */
#include "conversation_projection/projection_merge.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "conversation_projection/projection_authority.h"
#include "conversation_projection/projection_load.h"

namespace quillmar {
namespace {

Error code(std::string_view text) { return fail(std::string(text)); }

// Passes null through, so a chain of lookups down the tree ends in null at the first absent level
// and needs one check at the end.
const ordered_json* member(const ordered_json* value, std::string_view key) {
  return value != nullptr ? json_member(*value, key) : nullptr;
}

// The mutable member `key` of the object `value`, or null.
ordered_json* member_of(ordered_json* value, std::string_view key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

bool same_member(const ordered_json& a, const ordered_json& b, std::string_view key) {
  return json_members_equal(json_member(a, key), json_member(b, key));
}

// The turns' run ids and harness message ids are the same.
bool same_turn_identity(const ordered_json& a, const ordered_json& b) {
  // Either `harness` may be absent; the nested lookups then hand null ids to the comparison
  // instead of dereferencing it.
  const ordered_json* ha = json_member(a, "harness");
  const ordered_json* hb = json_member(b, "harness");
  return same_member(a, b, "runId") && json_members_equal(member(ha, "userMessageId"), member(hb, "userMessageId")) &&
         json_members_equal(member(ha, "assistantMessageId"), member(hb, "assistantMessageId"));
}

// A linear scan, meant for a single lookup. With duplicate turn ids the earliest turn wins, as in
// first_turns_by_id.
ordered_json* first_turn(ordered_json* turns, std::string_view turn_id) {
  if (turns == nullptr || !turns->is_array()) return nullptr;
  for (ordered_json& turn : *turns) {
    if (json_text_equals(turn, "turnId", turn_id)) return &turn;
  }
  return nullptr;
}

// The first turn of `turns` under each turn id, so that a merge over many
// turns looks each one up once. The pointers stay valid while no turn is
// added to or removed from the array.
std::unordered_map<std::string, ordered_json*> first_turns_by_id(ordered_json* turns) {
  std::unordered_map<std::string, ordered_json*> index;
  if (turns == nullptr || !turns->is_array()) return index;
  index.reserve(turns->size());
  for (ordered_json& turn : *turns) {
    // emplace leaves an existing entry alone, which is what makes the first of several turns with
    // one id win. A turn without a text id is not indexed.
    if (const std::string* id = json_text_member(turn, "turnId")) index.emplace(*id, &turn);
  }
  return index;
}

ordered_json* turns_of(ordered_json& projection) {
  return member_of(member_of(member_of(&projection, "conversation"), "reconciliation"), "turns");
}

const ordered_json* stored_checkpoint(const ordered_json& projection) {
  return member(member(member(member(&projection, "conversation"), "reconciliation"), "checkpoints"), "solvan");
}

// conversation.reconciliation.checkpoints of `projection`, created empty when
// absent; null when the reconciliation or the checkpoints are not objects.
ordered_json* checkpoints_of(ordered_json& projection) {
  ordered_json* reconciliation = member_of(member_of(&projection, "conversation"), "reconciliation");
  if (reconciliation == nullptr || !reconciliation->is_object()) return nullptr;
  // operator[] adds a null member when the key is absent, so an absent and an explicitly null
  // `checkpoints` both become an empty object. Other non-object values are left untouched and
  // reported as null.
  ordered_json& checkpoints = (*reconciliation)["checkpoints"];
  if (checkpoints.is_null()) checkpoints = ordered_json::object();
  return checkpoints.is_object() ? &checkpoints : nullptr;
}

// A missing or non-text key counts as the empty string, so such elements sort ahead of the rest
// instead of failing the merge.
std::string sort_key(const ordered_json& value, std::string_view key) {
  const std::string* text = json_text_member(value, key);
  return text != nullptr ? *text : std::string();
}

// Keys are compared as strings, so the order is chronological only for timestamps whose text order
// is their time order. Elements with equal keys keep their relative order. The array is rebuilt
// from copies: pointers to its elements taken before the call are stale afterwards, while a
// pointer to the array value itself stays good.
void stable_sort_by(ordered_json& array, std::string_view key) {
  std::vector<ordered_json> items(array.begin(), array.end());
  std::stable_sort(items.begin(), items.end(),
                   [&](const ordered_json& a, const ordered_json& b) { return sort_key(a, key) < sort_key(b, key); });
  array = ordered_json(std::move(items));
}

bool committed(const ordered_json& turn) {
  return json_text_is(member(json_member(turn, "solvan"), "state"), "committed");
}

}  // namespace

Result<bool> preserve_durable_conversation_history(const ordered_json& stored, ordered_json& payload) {
  ordered_json* conversation = member_of(&payload, "conversation");
  ordered_json* messages = member_of(conversation, "messages");
  if (messages == nullptr || !messages->is_array()) return code(kProjectionInvalid);
  // Views of the payload's own strings, which stay where they are while its
  // messages are moved about below.
  std::unordered_set<std::string_view> ids;
  // Collected before any stored message is added, so the set names just the messages the payload
  // brought itself. The evidence step below depends on that.
  ids.reserve(messages->size());
  for (const ordered_json& message : *messages) {
    if (const std::string* id = json_text_member(message, "id")) ids.insert(*id);
  }
  bool changed = false;

  const ordered_json* stored_conversation = member(&stored, "conversation");
  const ordered_json* kept = member(stored_conversation, "messages");
  // The stored messages the payload lacks go before its own, in stored
  // order; a payload that starts where the stored history starts is left
  // as it is, uncopied.
  if (kept != nullptr && kept->is_array() && !kept->empty()) {
    std::vector<ordered_json> earlier;
    if (messages->empty()) {
      earlier.assign(kept->begin(), kept->end());
    } else {
      // The payload's first message is looked up in the stored list and everything ahead of it is
      // the lost prefix. With stored a, b, c, d and payload c, d, e the search stops at k = 2, and
      // a, b go in front to give a, b, c, d, e. At k = 0 the prefix is empty and nothing changes.
      const ordered_json& first = messages->front();
      size_t k = 0;
      while (k < kept->size() && !same_member((*kept)[k], first, "id")) ++k;
      if (k < kept->size()) {
        earlier.assign(kept->begin(), kept->begin() + static_cast<std::ptrdiff_t>(k));
      } else {
        // The payload starts with a message the store does not know, so there is no prefix to cut.
        // Stored messages are then picked one by one; one without a text id cannot be matched and
        // is kept.
        for (const ordered_json& message : *kept) {
          const std::string* id = json_text_member(message, "id");
          if (id == nullptr || !ids.contains(*id)) earlier.push_back(message);
        }
      }
    }
    if (!earlier.empty()) {
      // The underlying vector is used because it accepts move iterators and shifts the payload's
      // messages once. A JSON value holds its string through a pointer, so moving the values
      // leaves the views in `ids` valid.
      ordered_json::array_t& own = messages->get_ref<ordered_json::array_t&>();
      own.insert(own.begin(), std::make_move_iterator(earlier.begin()), std::make_move_iterator(earlier.end()));
      changed = true;
    }
  }

  const ordered_json* evidence = member(stored_conversation, "terminalAgentActionEvidence");
  if (evidence != nullptr && evidence->is_object()) {
    ordered_json* own = member_of(conversation, "terminalAgentActionEvidence");
    const bool own_object = own != nullptr && own->is_object();
    std::vector<std::string> keys;
    for (auto it = evidence->begin(); it != evidence->end(); ++it) {
      // An entry is skipped when the payload brought the message itself, even if it has no
      // evidence for it, or when the payload already has an entry under that key. In the a, b, c,
      // d example, evidence under a or b comes back and evidence under c does not.
      if ((!ids.empty() && ids.contains(it.key())) || (own_object && own->contains(it.key()))) continue;
      keys.push_back(it.key());
    }
    // The payload's evidence is copied only when something is added to it.
    if (!keys.empty()) {
      // ordered_json keeps insertion order, so sorting makes the added entries land in key order
      // whatever order the stored object had.
      std::sort(keys.begin(), keys.end());
      ordered_json copy = own_object ? *own : ordered_json::object();
      for (const std::string& key : keys) copy[key] = evidence->at(key);
      (*conversation)["terminalAgentActionEvidence"] = std::move(copy);
      // Adding a member to an ordered_json object can move its siblings, so `messages` must not be
      // used from here on.
      changed = true;
    }
  }
  return changed;
}

Result<bool> merge_persisted_solvan_evidence_except(const ordered_json& stored, ordered_json& payload,
                                                    std::optional<std::string_view> except_turn) {
  const ordered_json* kept = projection_turns(stored);
  ordered_json* turns = turns_of(payload);
  // Without a turns array on both sides there is nothing to compare, and the payload is reported
  // as unchanged.
  if (kept == nullptr || !kept->is_array() || turns == nullptr || !turns->is_array()) return false;

  const std::unordered_map<std::string, ordered_json*> index = first_turns_by_id(turns);
  auto turn_now = [&index](const std::string& id) -> ordered_json* {
    auto found = index.find(id);
    return found != index.end() ? found->second : nullptr;
  };
  // The first pass only checks and collects, so a dropped or rewritten turn is refused before any
  // receipt is written. The pointers refer to `stored`, which is not modified.
  std::vector<const ordered_json*> receipts;
  for (const ordered_json& turn : *kept) {
    const std::string* id = json_text_member(turn, "turnId");
    // A stored turn without a text id cannot be matched to the payload. This is tested before the
    // exception, which needs the id.
    if (id == nullptr) return code(kProjectionTurnRegression);
    // The excepted turn skips the identity check and is also left out of `receipts`, so its stored
    // receipt is not carried over.
    if (except_turn && *id == *except_turn) continue;
    const ordered_json* now = turn_now(*id);
    if (now == nullptr || !same_turn_identity(*now, turn)) return code(kProjectionTurnRegression);
    if (committed(turn)) receipts.push_back(&turn);
  }
  // The checkpoint is tied to committed receipts: when none was collected, the stored checkpoint
  // is not brought over either.
  if (receipts.empty()) return false;

  bool changed = false;
  for (const ordered_json* turn : receipts) {
    ordered_json* now = turn_now(*json_text_member(*turn, "turnId"));
    if (now == nullptr) return code(kProjectionReceiptRegression);
    if (!same_turn_identity(*now, *turn)) return code(kProjectionReceiptRegression);
    // The member exists, because `receipts` holds only turns whose `solvan.state` was found to be
    // committed.
    const ordered_json& receipt = *json_member(*turn, "solvan");
    // A receipt committed on both sides must be equal as a whole, not just in its ids. In the
    // other branch an absent or uncommitted one is replaced entirely. Setting `solvan` may move
    // members inside the turn but not the turn itself, so the index stays valid.
    if (committed(*now)) {
      if (!json_values_equal(*json_member(*now, "solvan"), receipt)) return code(kProjectionReceiptConflict);
    } else {
      (*now)["solvan"] = receipt;
      changed = true;
    }
  }

  if (const ordered_json* checkpoint = stored_checkpoint(stored)) {
    const std::optional<uint64_t> count = json_non_negative_integer(json_member(*checkpoint, "messageCount"));
    if (!count) return code(kProjectionReceiptRegression);
    // This may add `checkpoints` to the reconciliation object and so move its siblings; `turns`
    // must not be used after it.
    ordered_json* checkpoints = checkpoints_of(payload);
    if (checkpoints == nullptr) return code(kProjectionReceiptRegression);
    ordered_json* own = member_of(checkpoints, "solvan");
    const std::optional<uint64_t> own_count =
        own != nullptr ? json_non_negative_integer(json_member(*own, "messageCount")) : std::nullopt;
    // The payload's checkpoint stays only with a higher count, or with the same count and equal
    // content. Against a stored count of 6, a payload count of 8 stays, while 4, an unreadable
    // count or a differing checkpoint at 6 is replaced by the stored one.
    const bool ahead =
        own_count && (*own_count > *count || (*own_count == *count && json_values_equal(*own, *checkpoint)));
    if (!ahead) {
      (*checkpoints)["solvan"] = *checkpoint;
      changed = true;
    }
  }
  return changed;
}

Result<ordered_json> merge_post_frontier_receipt_into_persisted(const ordered_json& stored, const ordered_json& payload,
                                                                const RunAuthority& a) {
  // The stored document is checked first, so its failure is the one returned when both inputs
  // would fail.
  if (Status live = validate_projection_live_authority(stored, a); !live) return live.failure();
  if (Status own = validate_projection_payload_authority(payload, a); !own) return own.failure();
  const ordered_json* turns = projection_turns(payload);
  const ordered_json* run_turn = first_turn_with_id(payload, a.turn_id);
  if (turns == nullptr || !turns->is_array() || turns->empty() || run_turn == nullptr) {
    return code(kProjectionReceiptAuthorityMismatch);
  }
  const ordered_json* receipt = json_member(*run_turn, "solvan");
  // The receipt has to be committed and name the very harness messages of this run; otherwise a
  // receipt from another run could be written onto the turn.
  if (receipt == nullptr || !json_text_equals(*receipt, "state", "committed") ||
      !json_text_equals(*receipt, "userMessageId", a.harness_user_message_id) ||
      !json_text_equals(*receipt, "assistantMessageId", a.harness_assistant_message_id) ||
      json_text_member(*receipt, "committedAt") == nullptr) {
    return code(kProjectionReceiptAuthorityMismatch);
  }
  const ordered_json* checkpoint = stored_checkpoint(payload);
  if (checkpoint == nullptr || !json_text_equals(*checkpoint, "conversationId", a.solvan_conversation_id) ||
      !json_text_equals(*checkpoint, "lastMessageId", a.harness_assistant_message_id) ||
      !json_non_negative_integer(json_member(*checkpoint, "messageCount"))) {
    return code(kProjectionReceiptAuthorityMismatch);
  }
  // `updatedAt` is optional, but when present it must be text.
  if (const ordered_json* updated = json_member(*checkpoint, "updatedAt");
      updated != nullptr && !updated->is_string()) {
    return code(kProjectionReceiptAuthorityMismatch);
  }

  // All edits go to this copy, so a failure further down leaves the caller's documents as they
  // were.
  ordered_json working = stored;
  if (ordered_json* turn = first_turn(turns_of(working), a.turn_id)) {
    // Case A: the stored projection has the run's turn.
    const ordered_json* existing = json_member(*turn, "solvan");
    const ordered_json* state = member(existing, "state");
    if (json_text_is(state, "committed")) {
      // Saving the same receipt again returns the stored document unchanged, which keeps
      // `messageCount` from being raised twice for one run. Different message ids mean a second
      // delivery for the turn and are refused.
      if (same_member(*existing, *receipt, "userMessageId") && same_member(*existing, *receipt, "assistantMessageId")) {
        return working;
      }
      return code(kProjectionReceiptConflict);
    }
    // Only an absent, non-text or pending state may be overwritten; any other text counts as a
    // conflict.
    if (state != nullptr && state->is_string() && !json_text_is(state, "pending"))
      return code(kProjectionReceiptConflict);
    (*turn)["solvan"] = *receipt;

    ordered_json next;
    if (const ordered_json* kept = stored_checkpoint(stored)) {
      if (!json_text_equals(*kept, "conversationId", a.solvan_conversation_id)) return code(kProjectionReceiptConflict);
      const std::optional<uint64_t> count = json_non_negative_integer(json_member(*kept, "messageCount"));
      // The bound keeps the addition below from wrapping around to a small count.
      if (!count || *count > UINT64_MAX - 2) return code(kProjectionReceiptRegression);
      next = *kept;
      // The count grows from the stored value, not from the payload's: with 10 stored and 4 in the
      // payload the result is 12.
      next["messageCount"] = *count + 2;
    } else {
      next = *checkpoint;
    }
    ordered_json* checkpoints = checkpoints_of(working);
    if (checkpoints == nullptr) return code(kProjectionReceiptRegression);
    (*checkpoints)["solvan"] = std::move(next);
    return working;
  }

  // Case B: the page's projection with the stored history merged back.
  ordered_json merged = payload;
  ordered_json* merged_turns = turns_of(merged);
  if (merged_turns == nullptr || !merged_turns->is_array()) return code(kProjectionTurnRegression);
  if (const ordered_json* kept = projection_turns(stored); kept != nullptr && kept->is_array()) {
    // insert().second both tests and records an id, so a stored turn is appended once even if the
    // store repeats it, and the payload's version wins over the stored one.
    std::unordered_set<std::string> ids;
    for (const ordered_json& turn : *merged_turns) {
      if (const std::string* id = json_text_member(turn, "turnId")) ids.insert(*id);
    }
    for (const ordered_json& turn : *kept) {
      const std::string* id = json_text_member(turn, "turnId");
      if (id == nullptr) return code(kProjectionTurnRegression);
      if (ids.insert(*id).second) merged_turns->push_back(turn);
    }
  }
  // Stored turns were appended at the end, so sorting puts them in place. On equal `startedAt` the
  // payload's turns stay ahead of the stored ones.
  stable_sort_by(*merged_turns, "startedAt");

  ordered_json* conversation = member_of(&merged, "conversation");
  ordered_json* messages = member_of(conversation, "messages");
  if (messages == nullptr || !messages->is_array()) return code(kProjectionTurnRegression);
  const ordered_json* stored_conversation = member(&stored, "conversation");
  if (const ordered_json* kept = member(stored_conversation, "messages"); kept != nullptr && kept->is_array()) {
    // Messages are merged by id over both whole lists and then ordered by time, unlike
    // preserve_durable_conversation_history, which puts the stored ones in front.
    std::set<std::string> ids;
    for (const ordered_json& message : *messages) {
      if (const std::string* id = json_text_member(message, "id")) ids.insert(*id);
    }
    for (const ordered_json& message : *kept) {
      const std::string* id = json_text_member(message, "id");
      if (id == nullptr) return code(kProjectionTurnRegression);
      if (ids.insert(*id).second) messages->push_back(message);
    }
  }
  stable_sort_by(*messages, "createdAt");

  if (const ordered_json* evidence = member(stored_conversation, "terminalAgentActionEvidence");
      evidence != nullptr && evidence->is_object()) {
    // This may add a member to the conversation and move its siblings, so `messages` is finished
    // with by now.
    ordered_json& own = (*conversation)["terminalAgentActionEvidence"];
    if (own.is_null()) own = ordered_json::object();
    if (!own.is_object()) return code(kProjectionTurnRegression);
    for (auto it = evidence->begin(); it != evidence->end(); ++it) {
      // The payload's entry wins. Stored evidence is added here even for messages the payload
      // carries itself.
      if (!own.contains(it.key())) own[it.key()] = it.value();
    }
  }
  // Must run after the stored turns are in, since it refuses a payload that lacks one. It still
  // checks the identity of turns present on both sides, restores their committed receipts and
  // settles the checkpoint.
  if (Result<bool> carried = merge_persisted_solvan_evidence_except(stored, merged, a.turn_id); !carried) {
    return carried.failure();
  }
  return merged;
}

}  // namespace quillmar
