/*
 * Decides whether an outbox item, or an acknowledgement for it, belongs to a given run. The item
 * check compares identity first and then takes one of two routes: a Pi-backed item is tied to the
 * run by its session members, and any other version by the stored projection of its generation.
 * The acknowledgement check compares the ids it was given, then looks in that projection for the
 * turn's committed state. Neither takes a lock, so the answer describes the projection as it was
 * when read.
 */
#include "solvan_append_outbox/run_authority_checks.h"

#include <string>

#include "conversation_projection/projection_authority.h"
#include "solvan_append_outbox/append_item.h"
#include "solvan_append_outbox/enqueue.h"
#include "solvan_append_outbox/generation_authority.h"

namespace quillmar {
namespace {

Error code(std::string_view text) { return fail(std::string(text)); }

}  // namespace

Status validate_outbox_item_run_authority_at(const std::filesystem::path& home_state, const ordered_json& item,
                                             const RunAuthority& a) {
  if (Status correlation = validate_turn_correlation(a.correlation); !correlation) return correlation;
  const ordered_json* messages = json_member(item, "messages");
  if (messages == nullptr || !messages->is_array()) return code(kAppendItemInvalid);
  // The size test stands before the two message comparisons because && stops there, which keeps
  // the indexing within bounds.
  const bool identity = json_text_equals(item, "itemId", a.turn_id) &&
                        json_text_equals(item, "journeyId", a.journey_id) &&
                        json_text_equals(item, "threadId", a.thread_id) &&
                        json_non_negative_integer(json_member(item, "generation")) == a.generation &&
                        json_text_equals(item, "conversationId", a.solvan_conversation_id) && messages->size() >= 2 &&
                        json_text_equals((*messages)[0], "id", a.harness_user_message_id) &&
                        json_text_equals((*messages)[1], "id", a.harness_assistant_message_id);
  if (!identity) return code(kItemAuthorityMismatch);

  // This route returns without touching the projection, so a Pi-backed item can pass even when
  // none is stored.
  if (json_text_equals(item, "schemaVersion", kPiBackedItemVersion)) {
    if (!json_text_equals(item, "runId", a.run_id) || !json_text_equals(item, "piSessionId", a.pi_session_id) ||
        !json_text_equals(item, "piSessionFile", a.pi_session_file)) {
      return code(kItemAuthorityMismatch);
    }
    return {};
  }
  Result<std::shared_ptr<const ordered_json>> read = read_generation_projection(
      home_state, a.journey_id, a.thread_id, a.generation, kAuthorityMissing, kAuthorityInvalid);
  if (!read) return read.failure();
  const ordered_json* projection = read->get();
  // The payload check's own code is replaced here, whereas the acknowledgement check below passes
  // it on unchanged.
  if (!validate_projection_payload_authority(*projection, a)) return code(kAppendProjectionAuthorityMismatch);
  return {};
}

Status validate_acknowledged_projection_authority(BoundHome& home, const RunAuthority& a, std::string_view item_id,
                                                  std::string_view conversation_id) {
  const Result<std::filesystem::path>& state = home.state_dir();
  // The folder's own failure text is dropped: a state folder that cannot be resolved counts as no
  // acknowledgement.
  if (!state) return code(kAcknowledgementMissing);
  if (item_id != a.turn_id || conversation_id != a.solvan_conversation_id) {
    return code(kAcknowledgementAuthorityMismatch);
  }
  if (Status correlation = validate_turn_correlation(a.correlation); !correlation) return correlation;
  // The same code is given for both failure cases, so a projection that is absent and one that is
  // invalid both read as not acknowledged.
  Result<std::shared_ptr<const ordered_json>> read = read_generation_projection(
      *state, a.journey_id, a.thread_id, a.generation, kAcknowledgementMissing, kAcknowledgementMissing);
  if (!read) return read.failure();
  const ordered_json* projection = read->get();
  if (Status payload = validate_projection_payload_authority(*projection, a); !payload) return payload;

  const ordered_json* turn = first_turn_with_id(*projection, item_id);
  if (turn == nullptr) return code(kAcknowledgementMissing);
  // A turn that is committed with a different user or assistant message id still counts as
  // unacknowledged.
  const bool committed = nested_text_is(*turn, "solvan", "state", "committed") &&
                         nested_text_is(*turn, "solvan", "userMessageId", a.harness_user_message_id) &&
                         nested_text_is(*turn, "solvan", "assistantMessageId", a.harness_assistant_message_id);
  if (!committed) return code(kAcknowledgementMissing);
  return {};
}

}  // namespace quillmar
