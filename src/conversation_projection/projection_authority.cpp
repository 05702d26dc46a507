#include "conversation_projection/projection_authority.h"

#include <string>

namespace quillmar {
namespace {

Error mismatch() { return fail(std::string(kDedicatedProjectionAuthorityMismatch)); }

bool consistent(const RunAuthority& a) {
  const TurnCorrelation& c = a.correlation;
  return a.schema_version == kRunAuthorityVersion && c.schema_version == kTurnCorrelationVersion &&
         c.journey_id == a.journey_id && c.run_id == a.run_id && c.turn_id == a.turn_id &&
         c.thread_id == a.thread_id && c.harness_conversation_id == a.harness_conversation_id &&
         c.generation == a.generation && c.pi_session_id == a.pi_session_id &&
         c.solvan_conversation_id == a.solvan_conversation_id &&
         c.activation_receipt_activated_at == a.activation_receipt_activated_at &&
         c.harness_user_message_id == a.harness_user_message_id &&
         c.harness_assistant_message_id == a.harness_assistant_message_id;
}

bool nested_text_is(const ordered_json& value, std::string_view outer, std::string_view inner,
                    std::string_view want) {
  const ordered_json* member = json_member(value, outer);
  return member != nullptr && json_text_equals(*member, inner, want);
}

}  // namespace

Status validate_projection_live_authority(const ordered_json& projection, const RunAuthority& a) {
  const ordered_json* conversation = json_member(projection, "conversation");
  const ordered_json* live = conversation != nullptr ? json_member(*conversation, "liveIdentity") : nullptr;
  if (live == nullptr || !consistent(a)) return mismatch();
  const bool matches = json_text_equals(*conversation, "journeyId", a.journey_id) &&
                       json_text_equals(*conversation, "id", a.thread_id) &&
                       json_text_equals(*live, "journeyId", a.journey_id) &&
                       json_text_equals(*live, "harnessConversationId", a.thread_id) &&
                       json_non_negative_integer(json_member(*live, "generation")) == a.generation &&
                       json_text_equals(*live, "piSessionId", a.pi_session_id) &&
                       json_text_equals(*live, "piSessionFile", a.pi_session_file) &&
                       json_text_equals(*live, "solvanConversationId", a.solvan_conversation_id) &&
                       json_text_equals(*live, "activationReceiptActivatedAt", a.activation_receipt_activated_at);
  if (!matches) return mismatch();
  return {};
}

Status validate_projection_payload_authority(const ordered_json& projection, const RunAuthority& a) {
  if (Status live = validate_projection_live_authority(projection, a); !live) return live;
  const ordered_json* reconciliation = json_member(*json_member(projection, "conversation"), "reconciliation");
  const ordered_json* turns = reconciliation != nullptr ? json_member(*reconciliation, "turns") : nullptr;
  if (turns == nullptr || !turns->is_array()) return mismatch();
  for (const ordered_json& turn : *turns) {
    if (!json_text_equals(turn, "turnId", a.turn_id)) continue;
    if (json_text_equals(turn, "runId", a.run_id) &&
        nested_text_is(turn, "harness", "userMessageId", a.harness_user_message_id) &&
        nested_text_is(turn, "harness", "assistantMessageId", a.harness_assistant_message_id)) {
      return {};
    }
    return mismatch();
  }
  return mismatch();
}

}  // namespace quillmar
