// The turn correlation that agrees with a run authority.
#pragma once

#include "turn_identity/run_authority.h"

namespace quillmar::testing {

// Every member of the correlation (version 0.2.0) taken from `a`.
inline TurnCorrelation matching_correlation(const RunAuthority& a) {
  return TurnCorrelation{
      .schema_version = "0.2.0",
      .journey_id = a.journey_id,
      .thread_id = a.thread_id,
      .harness_conversation_id = a.harness_conversation_id,
      .pi_session_id = a.pi_session_id,
      .generation = a.generation,
      .activation_receipt_activated_at = a.activation_receipt_activated_at,
      .turn_id = a.turn_id,
      .run_id = a.run_id,
      .harness_user_message_id = a.harness_user_message_id,
      .harness_assistant_message_id = a.harness_assistant_message_id,
      .solvan_conversation_id = a.solvan_conversation_id,
  };
}

}  // namespace quillmar::testing
