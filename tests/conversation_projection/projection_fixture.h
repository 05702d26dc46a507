// Conversation projections and run authorities built in memory: one thread
// generation, its messages and its reconciliation turns.
#pragma once

#include <string>
#include <vector>

#include "support/json.h"
#include "turn_authority/correlation_fixture.h"
#include "turn_identity/run_authority.h"

namespace quillmar::testing {

// The run authority of turn `n` (run-n, turn-n, message-user-n and
// message-assistant-n) of generation 1 of "journey-1"'s thread "thread-a".
inline RunAuthority run_of_turn(int n, const std::string& session_file = "/sessions/pi-a.jsonl") {
  // One number ties the run, turn and message ids together: 3 gives run-3, turn-3, message-user-3
  // and message-assistant-3. The journey, thread and session stay the same for any `n`.
  RunAuthority a;
  const std::string k = std::to_string(n);
  a.schema_version = "0.1.0";
  a.journey_id = "journey-1";
  a.run_id = "run-" + k;
  a.turn_id = "turn-" + k;
  a.thread_id = "thread-a";
  a.harness_conversation_id = a.thread_id;
  a.generation = 1;
  a.pi_session_id = "pi-a";
  a.pi_session_file = session_file;
  a.solvan_conversation_id = "solvan-a";
  a.activation_receipt_activated_at = "2026-01-02T03:04:05.678Z";
  a.harness_user_message_id = "message-user-" + k;
  a.harness_assistant_message_id = "message-assistant-" + k;
  // Taken last because it is made from the fields set above. A test that changes one of those ids
  // afterwards has to make the correlation again if the two are to match.
  a.correlation = matching_correlation(a);
  return a;
}

inline ordered_json message_of(const std::string& id, const std::string& created_at = "") {
  // An empty `created_at` leaves the member out altogether; it does not store an empty string.
  ordered_json m{{"id", id}, {"role", "user"}, {"content", "text of " + id}};
  if (!created_at.empty()) m["createdAt"] = created_at;
  return m;
}

// The reconciliation turn of turn `n`, its receipt `solvan` when given.
inline ordered_json turn_of(int n, const ordered_json& solvan = nullptr, const std::string& started_at = "") {
  const std::string k = std::to_string(n);
  // The ids follow the same pattern as `run_of_turn`, so a turn and an authority made with one `n`
  // belong together.
  ordered_json t{
      {"turnId", "turn-" + k},
      {"runId", "run-" + k},
      {"harness", {{"userMessageId", "message-user-" + k}, {"assistantMessageId", "message-assistant-" + k}}}};
  // A null receipt means that the turn has no `solvan` member, which is different from a member
  // holding null.
  if (!solvan.is_null()) t["solvan"] = solvan;
  if (!started_at.empty()) t["startedAt"] = started_at;
  return t;
}

inline ordered_json committed_receipt(int n, const std::string& at = "2026-01-03T00:00:00Z") {
  // The message ids repeat those of `turn_of` for the same `n`; passing another number makes a
  // receipt that disagrees with its turn.
  const std::string k = std::to_string(n);
  return {{"state", "committed"},
          {"userMessageId", "message-user-" + k},
          {"assistantMessageId", "message-assistant-" + k},
          {"committedAt", at}};
}

inline ordered_json pending_receipt() { return {{"state", "pending"}}; }

// A projection of `a`'s thread generation with `messages` and `turns`.
inline ordered_json projection_of(const RunAuthority& a, const ordered_json& messages, const ordered_json& turns) {
  // The thread and journey ids are each written twice from one field, so the outer and the live
  // identity agree. `harnessConversationId` comes from `thread_id`, so changing only
  // `harness_conversation_id` in `a` does not show here.
  return {{"schemaVersion", "1.0.0"},
          {"savedAt", "2026-01-03T00:00:00Z"},
          {"conversation",
           {{"id", a.thread_id},
            {"journeyId", a.journey_id},
            {"liveIdentity",
             {{"journeyId", a.journey_id},
              {"harnessConversationId", a.thread_id},
              {"generation", a.generation},
              {"piSessionId", a.pi_session_id},
              {"piSessionFile", a.pi_session_file},
              {"solvanConversationId", a.solvan_conversation_id},
              {"activationReceiptActivatedAt", a.activation_receipt_activated_at}}},
            {"messages", messages},
            {"reconciliation", {{"turns", turns}}}}}};
}

// m<from> .. m<to>, created in that order.
inline ordered_json messages_between(int from, int to) {
  ordered_json out = ordered_json::array();
  // Both ends are included, and `from` greater than `to` gives an empty list.
  for (int i = from; i <= to; ++i) {
    char at[32];
    // The number becomes the seconds, padded to two digits: 3 gives 00:00:03Z. Padding makes text
    // order equal time order, and `i` has to stay within 0 to 59 for a real time.
    std::snprintf(at, sizeof at, "2026-01-02T00:00:%02dZ", i);
    out.push_back(message_of("m" + std::to_string(i), at));
  }
  return out;
}

}  // namespace quillmar::testing
