/*
 * Connects three page commands to the turn-control calls: each takes its arguments from the call,
 * runs the operation on the app and turns the outcome into JSON or an error text. No state is kept
 * between calls.
 */
#include "pi_control/control_commands.h"

#include <string>

#include "main/app.h"
#include "pi_control/cancellation.h"
#include "pi_control/steering.h"

namespace quillmar {

Result<nlohmann::ordered_json> steer_pi_invocation_command(CommandCall& call) {
  Result<SteeringRequest> request = read_steering_request(call.args.value("request"));
  // Only a malformed request gets the command's name in front; refusals by the steering itself
  // pass on with their own text.
  if (!request) return fail("invalid args `request` for command `steer_pi_invocation`: " + request.error());
  Result<SteeringDelivery> delivery = steer_pi_invocation(call.app, *request);
  if (!delivery) return Error{delivery.error()};
  return to_ordered_json(*delivery);
}

Result<nlohmann::ordered_json> cancel_pi_invocation_command(CommandCall& call) {
  Status cancelled =
      cancel_pi_invocation(call.app, RunTarget{call.args.string("journeyId"), call.args.string("runId")});
  if (!cancelled) return Error{cancelled.error()};
  return nlohmann::ordered_json(nullptr);
}

Result<nlohmann::ordered_json> reap_exited_pi_child_command(CommandCall& call) {
  Result<PiExitedChildReap> reap =
      reap_exited_pi_child(call.app, RunTarget{call.args.string("journeyId"), call.args.string("runId")});
  if (!reap) return Error{reap.error()};
  return to_ordered_json(*reap);
}

}  // namespace quillmar
