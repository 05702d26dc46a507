// Bodies of the Solvan append outbox commands. Each runs under SERIAL
// (taken by the dispatcher); the outbox module takes the outbox lock, and
// never holds it across a host call.
#include <string>

#include "main/app.h"
#include "main/app_parts.h"
#include "main/body_support.h"
#include "main/command_bodies.h"
#include "solvan_append_outbox/acknowledge.h"
#include "solvan_append_outbox/delivery.h"
#include "solvan_append_outbox/delivery_debt.h"
#include "solvan_append_outbox/enqueue.h"
#include "solvan_append_outbox/outbox_listing.h"
#include "solvan_append_outbox/settlement_timings.h"
#include "solvan_append_outbox/side_logs.h"
#include "turn_identity/run_authority.h"

namespace quillmar::bodies {

using nlohmann::ordered_json;

// journeyId -> [SolvanAppendOutboxSummary].
Result<ordered_json> list_solvan_append_outbox(CommandCall& call) {
  // The home is bound afresh for each call and stays alive until the body returns. The listing
  // gets it next to the shared outbox state, so the body itself keeps nothing between calls.
  BoundHome home = call.app.bound_home();
  return quillmar::list_solvan_append_outbox(call.app.states().solvan_append_outbox, home,
                                             call.args.string("journeyId"));
}

// journeyId -> [SolvanAppendConflictRecord].
Result<ordered_json> list_solvan_append_conflicts(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  // Conflicts and rebinds share one reader, and the last argument alone picks the log. A Journey
  // id passed with kConflictsLog here and with kRebindsLog in the next body gives two separate
  // lists.
  return list_solvan_append_log(call.app.states().solvan_append_outbox, home, call.args.string("journeyId"),
                                kConflictsLog);
}

// journeyId -> [SolvanAppendRebindRecord].
Result<ordered_json> list_solvan_append_rebinds(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  // Same call as for the conflicts except for kRebindsLog; a change to the arguments of the shared
  // reader has to be made in both bodies.
  return list_solvan_append_log(call.app.states().solvan_append_outbox, home, call.args.string("journeyId"),
                                kRebindsLog);
}

// payload, runAuthority -> null once the turn's item is in the outbox.
Result<ordered_json> enqueue_solvan_append_item(CommandCall& call) {
  // The authority is parsed before the home is bound or the outbox is reached, so a malformed
  // argument ends the call with nothing enqueued.
  Result<RunAuthority> authority = read_run_authority(call.args.value("runAuthority"));
  if (!authority) return invalid_arg(call, "runAuthority", authority.error());
  BoundHome home = call.app.bound_home();
  // Enqueueing needs two shared states, the outbox and the projection persistence that the turn
  // journal commands also lock through. The payload goes on as raw text, so its shape is not
  // checked in this body; `done` turns the outcome into null or the failure.
  return done(quillmar::enqueue_solvan_append_item(call.app.states().solvan_append_outbox,
                                                   call.app.states().journey_projection_persistence, home,
                                                   call.args.string("payload"), *authority));
}

// itemId, conversationId, runAuthority -> {"status": "acknowledged" or
// "already_acknowledged"}.
Result<ordered_json> acknowledge_solvan_append_item(CommandCall& call) {
  Result<RunAuthority> authority = read_run_authority(call.args.value("runAuthority"));
  // The refusal names the argument that failed to parse, which tells a caller with several
  // arguments which one to correct.
  if (!authority) return invalid_arg(call, "runAuthority", authority.error());
  BoundHome home = call.app.bound_home();
  // The item is named by both itemId and conversationId, and the parsed authority goes along. A
  // repeated acknowledgement is a normal answer with its own status, so callers must read the
  // status and not take success to mean that this call did it.
  return quillmar::acknowledge_solvan_append_item(call.app.states().solvan_append_outbox, home,
                                                  call.args.string("itemId"), call.args.string("conversationId"),
                                                  *authority);
}

// itemId, runAuthority -> SolvanAppendReceipt.
Result<ordered_json> append_solvan_outbox_item(CommandCall& call) {
  Result<RunAuthority> authority = read_run_authority(call.args.value("runAuthority"));
  if (!authority) return invalid_arg(call, "runAuthority", authority.error());
  BoundHome home = call.app.bound_home();
  // Unlike enqueue and acknowledge, this step is given host access, because the item leaves the
  // outbox for the host. The access is built on this call's bound home, which must therefore
  // outlive the call.
  return quillmar::append_solvan_outbox_item(call.app.states().solvan_append_outbox, host_access(call.app, home),
                                             call.args.string("itemId"), *authority);
}

// itemId, journeyId -> SolvanAppendReceipt.
Result<ordered_json> deliver_pi_backed_solvan_outbox_item(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  // No run authority is read here: the caller names the item and its Journey instead. That is the
  // difference from append_solvan_outbox_item, which takes the authority of a run and no
  // journeyId.
  return quillmar::deliver_pi_backed_solvan_outbox_item(call.app.states().solvan_append_outbox,
                                                        host_access(call.app, home), call.args.string("itemId"),
                                                        call.args.string("journeyId"));
}

// journeyId -> [SolvanAppendOutboxSummary] once the Journey's stale turns
// are resolved and its owed items rebuilt.
Result<ordered_json> reconcile_pi_backed_solvan_delivery_debt(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  ManagedStates& states = call.app.states();
  // The braces fill the context by position, so the order of Pi process, projection persistence,
  // outbox and home must match the parameter's type. All three states are needed because resolving
  // stale turns and rebuilding owed items touches more than the outbox.
  return quillmar::reconcile_pi_backed_solvan_delivery_debt(
      {states.pi_process, states.journey_projection_persistence, states.solvan_append_outbox, home},
      call.args.string("journeyId"));
}

// journeyId, record -> null.
Result<ordered_json> append_settlement_timing(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  // The timing record goes through the projection persistence state and not the outbox state. It
  // is handed on as a JSON value, unlike the enqueue payload, which travels as text.
  return done(quillmar::append_settlement_timing(call.app.states().journey_projection_persistence, home,
                                                 call.args.string("journeyId"),
                                                 ordered_json(call.args.value("record"))));
}

}  // namespace quillmar::bodies
