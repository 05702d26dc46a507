// Bodies of the Pi turn and session commands: starting, steering, cancelling
// and reaping a turn, manual compaction, and the readers of a dedicated Pi
// session.
#include <filesystem>

#include "conversation_authority/thread_authority.h"
#include "main/app.h"
#include "main/app_parts.h"
#include "main/body_support.h"
#include "main/command_bodies.h"
#include "pi_command/provider_config.h"
#include "pi_compaction/journey_compaction.h"
#include "pi_control/cancellation.h"
#include "pi_control/steering.h"
#include "pi_invocation/turn_start.h"
#include "pi_session/context_usage.h"
#include "pi_session/session_leaf.h"
#include "pi_session/transcript.h"
#include "pi_session/transcript_inspection.h"
#include "pi_session/transcript_json.h"
#include "pi_session/transcript_reads.h"
#include "support/json_text.h"

namespace quillmar::bodies {

using nlohmann::ordered_json;

namespace {

RunTarget run_target(const CommandCall& call) {
  return RunTarget{call.args.string("journeyId"), call.args.string("runId")};
}

// The commands on a conversation's active generation name it by journeyId,
// threadId, generation, sessionId and sessionFile; the generation must be
// the thread's active one with exactly that session.
Status check_active_session(CommandCall& call, BoundHome& home) {
  return validate_conversation_session_authority(home, call.args.string("journeyId"), call.args.string("threadId"),
                                                 call.args.integer("generation"), call.args.string("sessionId"),
                                                 call.args.string("sessionFile"));
}

// The active branch of the checked session.
Result<std::vector<PiBranchEntry>> checked_branch(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  if (Status authority = check_active_session(call, home); !authority) return authority.failure();
  Result<std::vector<PiBranchEntry>> branch = read_dedicated_pi_branch_texts(call.args.string("sessionFile"));
  if (!branch) return branch.failure();
  return branch;
}

}  // namespace

// prompt, config (ProviderConfig), runAuthority (RunAuthority) -> null once
// the turn's worker runs; the turn reports on "quillmar-pi-process".
Result<ordered_json> start_pi_invocation(CommandCall& call) {
  Result<ProviderConfig> config = read_provider_config(call.args.value("config"));
  if (!config) return invalid_arg(call, "config", config.error());
  Result<RunAuthority> authority = read_run_authority(call.args.value("runAuthority"));
  if (!authority) return invalid_arg(call, "runAuthority", authority.error());
  BoundHome home = call.app.bound_home();
  TurnStart start = turn_start(call.app, home);
  return done(quillmar::start_pi_invocation(start, call.args.string("prompt"), *config, *authority));
}

// request -> SteeringDelivery.
Result<ordered_json> steer_pi_invocation(CommandCall& call) {
  Result<SteeringRequest> request = read_steering_request(call.args.value("request"));
  if (!request) return invalid_arg(call, "request", request.error());
  BoundHome home = call.app.bound_home();
  Result<SteeringDelivery> delivery = quillmar::steer_pi_invocation(call.app.states().pi_process, home, *request);
  if (!delivery) return delivery.failure();
  return to_ordered_json(*delivery);
}

// journeyId, runId -> null.
Result<ordered_json> cancel_pi_invocation(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  return done(quillmar::cancel_pi_invocation(call.app.states().pi_process, turn_journals(call.app, home),
                                             call.app.events(), run_target(call)));
}

// journeyId, runId -> PiExitedChildReap.
Result<ordered_json> reap_exited_pi_child(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  Result<PiExitedChildReap> reap = quillmar::reap_exited_pi_child(
      call.app.states().pi_process, turn_journals(call.app, home), call.app.events(), run_target(call));
  if (!reap) return reap.failure();
  return to_ordered_json(*reap);
}

// journeyId, threadId, config, customInstructions? -> PiCompactionResult.
Result<ordered_json> compact_pi_session(CommandCall& call) {
  Result<ProviderConfig> config = read_provider_config(call.args.value("config"));
  if (!config) return invalid_arg(call, "config", config.error());
  BoundHome home = call.app.bound_home();
  Result<PiCompactionResult> result =
      compact_journey_session(compaction_context(call.app, home), call.args.string("journeyId"),
                              call.args.string("threadId"), *config, call.args.optional_string("customInstructions"));
  if (!result) return result.failure();
  return to_ordered_json(*result);
}

// The session's leaf, or null when there is none.
Result<ordered_json> inspect_pi_session_leaf(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  if (Status authority = check_active_session(call, home); !authority) return authority.failure();
  Result<std::optional<ordered_json>> leaf = read_pi_session_leaf(call.args.string("sessionFile"));
  if (!leaf) return leaf.failure();
  if (!leaf->has_value()) return ordered_json(nullptr);
  return std::move(**leaf);
}

// The whole file, the typed branch, then its turns as a JSON array.
Result<ordered_json> load_dedicated_pi_transcript(CommandCall& call) {
  Result<std::vector<PiBranchEntry>> branch = checked_branch(call);
  if (!branch) return branch.failure();
  ordered_json out = ordered_json::array();
  for (const DedicatedPiTranscriptTurn& turn : project_complete_pi_transcript_from_branch(*branch)) {
    out.push_back(to_ordered_json(turn));
  }
  return out;
}

// The same, then its user entries.
Result<ordered_json> load_dedicated_pi_user_entries(CommandCall& call) {
  Result<std::vector<PiBranchEntry>> branch = checked_branch(call);
  if (!branch) return branch.failure();
  ordered_json out = ordered_json::array();
  for (const DedicatedPiUserEntry& entry : project_dedicated_pi_user_entries(*branch)) {
    out.push_back(to_ordered_json(entry));
  }
  return out;
}

// allowInactiveGeneration? and scope? besides the session's five: the scope,
// the authority (the active generation, or any recorded one when
// allowInactiveGeneration is true), the bounded read, the typed branch and
// its inspection, written as JSON text.
Result<ordered_json> inspect_dedicated_pi_transcript(CommandCall& call) {
  Result<PiTranscriptScope> scope = parse_pi_transcript_scope(call.args.optional_string("scope"));
  if (!scope) return scope.failure();
  const std::string& session_file = call.args.string("sessionFile");
  BoundHome home = call.app.bound_home();
  const bool recorded = call.args.optional_boolean("allowInactiveGeneration").value_or(false);
  Status authority = recorded ? validate_recorded_generation_authority(
                                    home, call.args.string("journeyId"), call.args.string("threadId"),
                                    call.args.integer("generation"), call.args.string("sessionId"), session_file)
                              : check_active_session(call, home);
  if (!authority) return authority.failure();
  Result<std::string> inspection = read_kept_inspected_pi_transcript_json(session_file, *scope);
  if (!inspection) return inspection.failure();
  return json_text_answer(std::move(*inspection));
}

// The context usage of the checked session, read on the blocking pool. No lock.
Result<ordered_json> read_pi_session_context_stats(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  if (Status authority = check_active_session(call, home); !authority) return authority.failure();
  std::filesystem::path path = call.args.string("sessionFile");
  return await_task(
      call.app.blocking_pool(), [path] { return read_exact_pi_session_context_stats(path); },
      "Could not inspect the local Pi session: ");
}

}  // namespace quillmar::bodies
