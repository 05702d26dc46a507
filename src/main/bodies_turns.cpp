// Bodies of the turn journal and Pi process registry commands. Each runs
// under SERIAL (taken by the dispatcher) and holds at most one of the
// registry lock and a journal stripe at a time.
#include <string>

#include "journey_thread/journey_thread.h"
#include "main/app.h"
#include "main/app_parts.h"
#include "main/body_support.h"
#include "main/command_bodies.h"
#include "pi_process_registry/pi_process_state.h"
#include "solvan_append_outbox/outbox_authority.h"
#include "support/files.h"
#include "support/json.h"
#include "turn_authority/authority_checks.h"
#include "turn_identity/run_authority.h"
#include "turn_journal/turn_journal_store.h"
#include "turn_journal/turn_transitions.h"

namespace quillmar::bodies {
namespace {

using nlohmann::ordered_json;

// These codes are the error text the caller receives, so changing a string changes the command's
// answer. The inactive-thread codes separate a document that could not be read from one that was
// read but has the wrong shape.
constexpr const char* kJournalUnavailable = "turn_journal_unavailable";
constexpr const char* kThreadUnavailable = "turn_journal_inactive_thread_unavailable";
constexpr const char* kThreadInvalid = "turn_journal_inactive_thread_invalid";
constexpr const char* kGenerationStale = "turn_journal_inactive_generation_stale";
constexpr const char* kOccupancyUnavailable = "turn_journal_inactive_occupancy_unavailable";

}  // namespace

// journeyId -> TurnJournalDocument; writes nothing.
Result<ordered_json> list_turn_journal(CommandCall& call) {
  const std::string& journey_id = call.args.string("journeyId");
  BoundHome home = call.app.bound_home();
  // The path is resolved before the stripe is taken, so an id that gives no path fails without
  // waiting for a lock.
  Result<std::filesystem::path> path = turn_journal_path(home, journey_id);
  if (!path) return path.failure();
  // The guard lives to the end of the body. Transitions of the same Journey take the same stripe,
  // so the read cannot overlap one of them.
  PoisonMutex::Guard stripe = turn_journal_stripe(call.app.states().journey_projection_persistence, journey_id).lock();
  // A poisoned stripe is refused and the journal is not read at all.
  if (stripe.poisoned()) return fail(kJournalUnavailable);
  Result<TurnJournalDocument> document = read_turn_journal(*path);
  if (!document) return document.failure();
  return to_ordered_json(*document);
}

// runAuthority, request -> TurnJournalRecord. The step "outbox_enqueued" to
// "settled" is checked against the outbox, every other against the run
// authority.
Result<ordered_json> transition_turn_journal(CommandCall& call) {
  Result<RunAuthority> authority = read_run_authority(call.args.value("runAuthority"));
  if (!authority) return invalid_arg(call, "runAuthority", authority.error());
  Result<TurnTransitionRequest> request = read_turn_transition_request(ordered_json(call.args.value("request")));
  if (!request) return invalid_arg(call, "request", request.error());

  BoundHome home = call.app.bound_home();
  // Both ends must match. OutboxEnqueued to Settled gives true; a request that reaches Settled
  // from another phase gives false and is checked against the run authority like the rest.
  bool to_settled = request->expected_phase == TurnPhase::OutboxEnqueued && request->next_phase == TurnPhase::Settled;
  // The outbox check also needs the turn and the conversation, which are taken from the authority
  // and not from the request. Either check finishes before the journal stripe is taken below,
  // which keeps the outbox lock and the stripe from being held together.
  Status checked =
      to_settled ? validate_post_frontier_outbox_authority(call.app.states().solvan_append_outbox, home, *authority,
                                                           authority->turn_id, authority->solvan_conversation_id)
                 : validate_run_authority(home, *authority);
  if (!checked) return checked.failure();

  // The journal authority is derived from the run authority just checked. Its journey_id picks
  // both the stripe and the file, so the lock held is the one that belongs to the journal being
  // changed.
  TurnJournalAuthority journal = journal_authority(*authority);
  PoisonMutex::Guard stripe =
      turn_journal_stripe(call.app.states().journey_projection_persistence, journal.journey_id).lock();
  if (stripe.poisoned()) return fail(kJournalUnavailable);
  Result<std::filesystem::path> path = turn_journal_path(home, journal.journey_id);
  if (!path) return path.failure();
  // The stripe is still held here, so two transitions on one Journey run one after the other and
  // the second works on what the first left.
  Result<TurnJournalRecord> record = transition_turn_with_policy(*path, journal, *request, false);
  if (!record) return record.failure();
  return to_ordered_json(*record);
}

// authority, expectedRevision, activeGeneration -> TurnJournalRecord.
Result<ordered_json> interrupt_inactive_turn_journal(CommandCall& call) {
  Result<TurnJournalAuthority> authority = read_turn_journal_authority(ordered_json(call.args.value("authority")));
  if (!authority) return invalid_arg(call, "authority", authority.error());
  uint64_t expected_revision = call.args.integer("expectedRevision");
  uint64_t active_generation = call.args.integer("activeGeneration");

  BoundHome home = call.app.bound_home();
  Result<std::filesystem::path> thread_path = journey_thread_path(home, authority->journey_id);
  if (!thread_path) return thread_path.failure();
  // The read is capped at kJourneyThreadDocumentMaxBytes. Whatever the reason for a failed read,
  // the caller sees only the unavailable code.
  Result<std::string> text = read_bounded_file(*thread_path, kJourneyThreadDocumentMaxBytes);
  if (!text) return fail(kThreadUnavailable);
  Result<ordered_json> parsed = parse_strict_json(*text);
  if (!parsed) return fail(kThreadInvalid);
  const ordered_json& document = *parsed;
  // Two layouts are accepted: {"thread": {"activeGeneration": 3}} and {"activeGeneration": 3} both
  // lead to 3. The `contains` test has to come first, because operator[] on a const JSON object
  // must not be used with a missing key.
  const ordered_json& thread = document.is_object() && document.contains("thread") ? document["thread"] : document;
  // Catches a top-level array and also {"thread": null}: once the key is present, there is no
  // falling back to the outer object.
  if (!thread.is_object()) return fail(kThreadInvalid);
  std::optional<uint64_t> stored = json_non_negative_integer(json_member(thread, "activeGeneration"));
  if (!stored) return fail(kThreadInvalid);
  // The caller's view of the thread must match the stored one. With 4 stored and 3 passed, the
  // call stops here, before the registry or the journal is touched.
  if (*stored != active_generation) return fail(kGenerationStale);

  // Declared outside the block so that the result outlives the registry guard. The block ends
  // before the journal lock is taken, which keeps to one lock at a time.
  bool occupied = false;
  {
    PiProcessState& state = call.app.states().pi_process;
    PoisonMutex::Guard guard = state.mutex.lock();
    if (guard.poisoned()) return fail(kOccupancyUnavailable);
    for (const PiInvocationLeaseInspection& entry : state.registry().inspect().entries) {
      // Only the Journey is compared, so a lease held by a different run or turn of the same
      // Journey also counts as occupied.
      if (entry.authority.journey_id == authority->journey_id) occupied = true;
    }
  }
  // Being occupied is not refused in this body. The flag goes on with the expected revision and
  // the confirmed generation, and the decision is made under the journal lock.
  Result<TurnJournalRecord> record = with_turn_journal_lock_interrupt_inactive(
      turn_journals(call.app, home), authority->journey_id, *authority, expected_revision, active_generation, occupied);
  if (!record) return record.failure();
  return to_ordered_json(*record);
}

// -> PiInvocationRegistryInspection, each attached child measured.
Result<ordered_json> inspect_pi_invocations(CommandCall& call) {
  PiProcessState& state = call.app.states().pi_process;
  PoisonMutex::Guard guard = state.mutex.lock();
  if (guard.poisoned()) return fail("Could not inspect the Pi process registry.");
  // The children are measured while the registry guard is held, so the entries and their
  // measurements describe the same registry state. The occupancy check above uses the plain
  // `inspect` because it needs no measurement.
  return to_ordered_json(state.registry().inspect_measured(measure_child_liveness));
}

// journeyId, runId -> {journeyId, runId, status: "released" | "already_released"}.
Result<ordered_json> release_pi_invocation_lease(CommandCall& call) {
  const std::string& journey_id = call.args.string("journeyId");
  const std::string& run_id = call.args.string("runId");
  PiProcessState& state = call.app.states().pi_process;
  // Kept outside the block so that the registry lock is dropped before the answer is built.
  std::string status;
  {
    PoisonMutex::Guard guard = state.mutex.lock();
    if (guard.poisoned()) return fail("Could not access the Pi process registry.");
    auto released = state.registry().release_lease(RunTarget{journey_id, run_id});
    if (!released) return fail(target_error_message(released.refusal()));
    // Releasing twice is not an error: the first call answers "released", a repeat that finds the
    // lease gone answers "already_released". Only a refusal from the registry fails the command.
    status = released.value() == LeaseRelease::Released ? "released" : "already_released";
  }
  // ordered_json writes keys in insertion order, so the answer reads journeyId, runId, status.
  ordered_json out = ordered_json::object();
  out["journeyId"] = journey_id;
  out["runId"] = run_id;
  out["status"] = status;
  return out;
}

}  // namespace quillmar::bodies
