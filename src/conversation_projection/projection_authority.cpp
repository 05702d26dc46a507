/*
 * Compares the identity members of a projection's JSON with a run authority in layers, each
 * calling the one before: live identity, the turn with the run's id, that turn being the last, and
 * finally the same test on the stored copy. Codes from an inner layer pass through unchanged,
 * except for the stored copy, whose failures get codes of their own. Pointers handed out by the
 * lookups lead into the projection and last only as long as it does.
 */
#include "conversation_projection/projection_authority.h"

#include "conversation_projection/projection_documents.h"
#include "conversation_projection/projection_load.h"
#include "conversation_projection/projection_paths.h"

namespace quillmar {
namespace {

Error code(std::string_view text) { return fail(std::string(text)); }

// Passes null through, so a chain of lookups can run down a path with missing steps and be tested
// once at its end.
const ordered_json* member(const ordered_json* value, std::string_view key) {
  return value != nullptr ? json_member(*value, key) : nullptr;
}

bool text_is(const ordered_json* value, std::string_view key, std::string_view want) {
  return json_text_is(member(value, key), want);
}

// The run authority's twins agree with its correlation.
bool consistent(const RunAuthority& a) {
  // The authority carries most ids twice, and they have to agree before either copy is held
  // against a projection. A generation of 4 beside a correlation generation of 3 is refused
  // whatever the projection says.
  const TurnCorrelation& c = a.correlation;
  return a.schema_version == kRunAuthorityVersion && c.schema_version == kTurnCorrelationVersion &&
         c.journey_id == a.journey_id && c.run_id == a.run_id && c.turn_id == a.turn_id && c.thread_id == a.thread_id &&
         c.harness_conversation_id == a.harness_conversation_id && c.generation == a.generation &&
         c.pi_session_id == a.pi_session_id && c.solvan_conversation_id == a.solvan_conversation_id &&
         c.activation_receipt_activated_at == a.activation_receipt_activated_at &&
         c.harness_user_message_id == a.harness_user_message_id &&
         c.harness_assistant_message_id == a.harness_assistant_message_id;
}

// `turn` is the run's turn: its run id and harness message ids.
bool is_runs_turn(const ordered_json& turn, const RunAuthority& a, bool with_turn_id) {
  // `with_turn_id` is false where the turn was already found by its id, and true where it was
  // picked by position and could be any turn.
  const ordered_json* harness = json_member(turn, "harness");
  return (!with_turn_id || json_text_equals(turn, "turnId", a.turn_id)) && json_text_equals(turn, "runId", a.run_id) &&
         text_is(harness, "userMessageId", a.harness_user_message_id) &&
         text_is(harness, "assistantMessageId", a.harness_assistant_message_id);
}

}  // namespace

const ordered_json* projection_turns(const ordered_json& projection) {
  // The value found may be of any JSON type, so callers test is_array before walking it.
  return member(member(member(&projection, "conversation"), "reconciliation"), "turns");
}

const ordered_json* first_turn_with_id(const ordered_json& projection, std::string_view turn_id) {
  const ordered_json* turns = projection_turns(projection);
  if (turns == nullptr || !turns->is_array()) return nullptr;
  for (const ordered_json& turn : *turns) {
    if (json_text_equals(turn, "turnId", turn_id)) return &turn;
  }
  return nullptr;
}

Status validate_projection_live_authority(const ordered_json& projection, const RunAuthority& a) {
  const ordered_json* conversation = member(&projection, "conversation");
  const ordered_json* live = member(conversation, "liveIdentity");
  // The null test also protects the `*live` dereference below, so it has to stay ahead of the
  // comparison.
  if (live == nullptr || !consistent(a)) return code(kProjectionAuthorityMismatch);
  // Text members have to equal the authority's values exactly. A missing or unreadable generation
  // gives an empty optional, which equals no number and so counts as a mismatch.
  const bool matches =
      text_is(conversation, "journeyId", a.journey_id) && text_is(conversation, "id", a.thread_id) &&
      text_is(live, "journeyId", a.journey_id) && text_is(live, "harnessConversationId", a.thread_id) &&
      json_non_negative_integer(json_member(*live, "generation")) == a.generation &&
      text_is(live, "piSessionId", a.pi_session_id) && text_is(live, "piSessionFile", a.pi_session_file) &&
      text_is(live, "solvanConversationId", a.solvan_conversation_id) &&
      text_is(live, "activationReceiptActivatedAt", a.activation_receipt_activated_at);
  if (!matches) return code(kProjectionAuthorityMismatch);
  return {};
}

Status validate_projection_payload_authority(const ordered_json& projection, const RunAuthority& a) {
  if (Status live = validate_projection_live_authority(projection, a); !live) return live;
  const ordered_json* turns = projection_turns(projection);
  if (turns == nullptr || !turns->is_array()) return code(kProjectionAuthorityMismatch);
  // Only the first turn with this id is judged. If it carries another run id, a later turn with
  // the same id does not rescue the check.
  const ordered_json* turn = first_turn_with_id(projection, a.turn_id);
  if (turn == nullptr || !is_runs_turn(*turn, a, false)) return code(kProjectionAuthorityMismatch);
  return {};
}

Status validate_current_projection_turn_authority(const ordered_json& projection, const RunAuthority& a) {
  if (Status payload = validate_projection_payload_authority(projection, a); !payload) return payload;
  // The payload check has proved that `turns` is an array holding at least the run's turn, so the
  // dereference and back() are valid only after it.
  const ordered_json& turns = *projection_turns(projection);
  // With turns t1, t2 and t3 and a run for t2, the payload check passes and this one fails, which
  // gives the caller a code of its own for a run that is no longer the latest.
  if (!is_runs_turn(turns.back(), a, true)) return code(kProjectionCurrentTurnMismatch);
  return {};
}

Status validate_active_pre_frontier_projection_at(const std::filesystem::path& stored, const ordered_json& projection,
                                                  const RunAuthority& authority) {
  // The projection in hand is checked first, so the file is read only when that passes, and a
  // failure here keeps its original code.
  if (Status current = validate_current_projection_turn_authority(projection, authority); !current) return current;
  // Read within the bound every load keeps, never blocking on a FIFO.
  Result<std::string> text = read_projection_through_links(stored);
  if (!text) return code(kProjectionPersistedAuthorityMissing);
  Result<std::shared_ptr<const ordered_json>> persisted = parsed_projection(*text);
  if (!persisted) return code(kProjectionPersistedAuthorityInvalid);
  // Whatever code the inner check gives is replaced by one, so a caller can tell that the stored
  // copy disagrees and not the projection it passed in.
  if (!validate_current_projection_turn_authority(**persisted, authority)) {
    return code(kProjectionPersistedCurrentTurnMismatch);
  }
  return {};
}

}  // namespace quillmar
