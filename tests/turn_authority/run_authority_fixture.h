// ThreadFixture plus the staged conversation projection of its generation
// and a run authority that agrees with both.
#pragma once

#include <filesystem>
#include <string>

#include "conversation_authority/thread_fixture.h"
#include "turn_authority/authority_checks.h"
#include "turn_authority/correlation_fixture.h"
#include "turn_identity/run_authority.h"

namespace quillmar::testing {

// Each test starts from agreeing state: the base class supplies ids, session and folders, and the
// constructor adds the matching projection on disk. A test then spoils one side, either a field of
// the authority or the projection, and looks at the Status.
class RunAuthorityFixture : public ThreadFixture {
 protected:
  RunAuthorityFixture() {
    // Runs after the base constructor, so the ids copied into the projection are already set.
    // Later edits to projection reach the disk only through another save_projection() call.
    projection = staged_projection();
    save_projection();
  }

  RunAuthority authority() const {
    RunAuthority a;
    a.schema_version = "0.1.0";
    a.journey_id = journey_id;
    a.run_id = "run-1";
    a.turn_id = "turn-1";
    a.thread_id = thread_id;
    // The conversation id is the thread id, as in liveIdentity of the staged projection.
    a.harness_conversation_id = thread_id;
    a.generation = 1;
    a.pi_session_id = session_id;
    a.pi_session_file = session_file;
    a.solvan_conversation_id = "solvan-1";
    a.activation_receipt_activated_at = activated_at;
    a.harness_user_message_id = "message-user-1";
    a.harness_assistant_message_id = "message-assistant-1";
    // Comes last because the correlation is built from the fields filled in above; a field changed
    // afterwards no longer agrees with it.
    a.correlation = matching_correlation(a);
    return a;
  }

  // Lists turn-0 before turn-1, so the run that authority() names is the last of two turns.
  ordered_json staged_projection() const {
    return ordered_json{
        {"schemaVersion", "1.0.0"},
        {"savedAt", activated_at},
        {"conversation",
         {{"id", thread_id},
          {"journeyId", journey_id},
          {"liveIdentity",
           {{"journeyId", journey_id},
            {"harnessConversationId", thread_id},
            {"generation", 1},
            {"piSessionId", session_id},
            {"piSessionFile", session_file},
            {"solvanConversationId", "solvan-1"},
            {"activationReceiptActivatedAt", activated_at}}},
          {"messages", ordered_json::array()},
          {"reconciliation",
           {{"turns", ordered_json::array({ordered_json{{"turnId", "turn-0"}, {"runId", "run-0"}},
                                           ordered_json{{"turnId", "turn-1"}, {"runId", "run-1"}}})}}}}}};
  }

  // The file name carries the generation, so it has to stay in step with the 1 used in authority()
  // and staged_projection().
  std::filesystem::path projection_path() const {
    return state / "dedicated-journey-conversations" / journey_id / "generation-1.json";
  }
  void save_projection() const { write_json(projection_path(), projection); }

  Status pre_admission(const RunAuthority& a, const std::string& channel = "user") const {
    return validate_pre_admission_run_authority_at(state, pi_sessions, a, channel);
  }
  Status staged(const RunAuthority& a) const { return validate_run_authority_at(state, pi_sessions, a, "user"); }

  ordered_json projection;
};

}  // namespace quillmar::testing
