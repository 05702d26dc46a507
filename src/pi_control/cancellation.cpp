/*
 * Stops a turn, or closes the entry of a turn whose child has already exited, from outside the
 * worker that runs it. Both paths first copy the run's authority out of the registry, because the
 * journal and the events need that identity after the mutex is released. Cancel then goes from
 * journal to registry flag to child kill, and looks the entry up again after the journal step
 * because it may have changed meanwhile. Reap polls the child and terminalizes the entry in one
 * hold of the mutex, and reports only afterwards.
 */
#include "pi_control/cancellation.h"

#include <string.h>

#include <utility>

#include "pi_events/pi_process_events.h"
#include "pi_terminal_evidence/execution_evidence.h"
#include "pi_worker/failure_paths.h"
#include "pi_worker/turn_worker.h"
#include "turn_journal/turn_journal_store.h"
#include "turn_journal/turn_transitions.h"

namespace quillmar {
namespace {

constexpr const char* kRegistryUnavailable = "Could not access the Pi process registry.";

// The inspection's first entry of the run, under the registry lock.
std::optional<RegistryAuthorityInspection> inspected_authority(const PiProcessTable& registry,
                                                               const RunTarget& target) {
  // Journey and run id alone select the entry; the authority is returned as a copy, so it can be
  // used once the mutex is released.
  for (const PiInvocationLeaseInspection& entry : registry.inspect().entries) {
    if (entry.authority.journey_id == target.journey_id && entry.authority.run_id == target.run_id) {
      return entry.authority;
    }
  }
  return std::nullopt;
}

// The journal half of a cancel: the intent "requested" on a record still
// admitted or running. Takes the Journey's stripe.
Status record_cancellation_intent(TurnJournals journals, const TurnJournalAuthority& journal) {
  Result<LockedTurnJournalRecord> locked = lock_turn_journal_record(journals, journal.journey_id, journal);
  if (!locked) return locked.failure();
  const TurnJournalRecord& record = locked->record;
  // Tested before the phase, so a repeated cancel succeeds here even when the record has since
  // left admitted or running.
  if (record.cancellation_intent == TurnCancellationIntent::Requested) return {};
  if (record.phase != TurnPhase::Admitted && record.phase != TurnPhase::Running) {
    return fail(std::string(kCancellationStale));
  }
  TurnTransitionRequest request;
  request.receipt_id = cancellation_receipt_id(journal.run_id);
  request.expected_revision = record.revision;
  // Expected and next phase are both the current one: a Running record at revision 7 is asked to
  // stay Running, and only if it is still at revision 7. What changes is the intent.
  request.expected_phase = record.phase;
  request.next_phase = record.phase;
  request.cancellation_intent = TurnCancellationIntent::Requested;
  request.recovery_disposition = TurnRecoveryDisposition::ResumeExecution;
  Result<TurnJournalRecord> moved = transition_locked_turn(*locked, journal, request);
  if (!moved) return moved.failure();
  return {};
}

}  // namespace

Status cancel_pi_invocation(PiProcessState& state, TurnJournals journals, const EventSink& events,
                            const RunTarget& target, const ChildKill& kill) {
  std::optional<RegistryAuthorityInspection> kept;
  {
    PoisonMutex::Guard guard = state.mutex.lock();
    if (guard.poisoned()) return fail(kRegistryUnavailable);
    kept = inspected_authority(state.registry(), target);
  }
  if (!kept) return fail(std::string(kTargetNotFound));
  const TurnReport report{journals, events, *kept};

  // A failure here returns before the flag is set or the child is touched, so no child is killed
  // for a cancel the journal did not take.
  if (Status recorded = record_cancellation_intent(journals, report.turn); !recorded) return recorded;

  bool flag_was_set = false;
  std::optional<PiChildHandle> child;
  {
    PoisonMutex::Guard guard = state.mutex.lock();
    if (guard.poisoned()) return fail(kRegistryUnavailable);
    // The mutex was free during the journal write, so the run may have ended or been replaced; the
    // earlier lookup proves nothing any more.
    auto entry = state.registry().matching_entry_mut(target);
    if (!entry.ok()) return fail(target_error_message(entry.refusal()));
    PiProcessTable::Entry& e = *entry.value();
    if (e.terminalized() || e.lease_phase == LeasePhase::Finalizing) {
      return fail(target_error_message(TargetRefusal::NotRunning));
    }
    // The old value decides at the end whether this call is the one that sends the Cancelled
    // event.
    flag_was_set = e.cancellation_requested;
    e.cancellation_requested = true;
    // Also on a repeat: a kill that failed before is sent again. A reserved
    // entry has no child; its worker kills the child when it attaches it.
    if (e.child) {
      // Only the handle is fetched under the mutex; the kill runs after the block, so waiting for
      // the child's lock does not hold up other users of the registry.
      auto handle = state.registry().child_handle(target);
      if (!handle.ok()) return fail(target_error_message(handle.refusal()));
      child = std::move(handle.value());
    }
  }

  if (child) {
    auto killed = control_child_handle(*child, [&](PiChildProcess& c) { return kill(c); });
    if (!killed.ok()) {
      // A refusal means either that the child could not be reached or that the kill itself failed;
      // only the second has an error text worth appending.
      return fail(killed.refusal().unavailable ? std::string(kTargetChildUnavailable)
                                               : std::string(kCancelKillFailed) + killed.refusal().error.text);
    }
  }
  if (!flag_was_set) report.emit(PiProcessEventKind::Cancelled, kInvocationCancelled);
  return {};
}

std::string_view to_string(ReapStatus status) {
  switch (status) {
    case ReapStatus::AlreadyTerminal:
      return "already_terminal";
    case ReapStatus::ChildStillRunning:
      return "child_still_running";
    case ReapStatus::Reaped:
      return "reaped";
  }
  // Reached only by a value outside the enum.
  return "already_terminal";
}

ordered_json to_ordered_json(const PiExitedChildReap& reap) {
  ordered_json out = ordered_json::object();
  out["journeyId"] = reap.journey_id;
  out["runId"] = reap.run_id;
  out["status"] = std::string(to_string(reap.status));
  // The member is present in every answer, as null unless the child was reaped.
  out["exitStatus"] = reap.exit_status ? ordered_json(*reap.exit_status) : ordered_json(nullptr);
  return out;
}

Result<PiExitedChildReap> reap_exited_pi_child(PiProcessState& state, TurnJournals journals, const EventSink& events,
                                               const RunTarget& target) {
  // The status starts as AlreadyTerminal because the early returns below hand this value back
  // unchanged.
  PiExitedChildReap reap{target.journey_id, target.run_id, ReapStatus::AlreadyTerminal, std::nullopt};
  std::optional<RegistryAuthorityInspection> kept;
  std::string exit_text;
  {
    PoisonMutex::Guard guard = state.mutex.lock();
    if (guard.poisoned()) return fail(kRegistryUnavailable);
    kept = inspected_authority(state.registry(), target);
    if (!kept) return fail(std::string(kTargetNotFound));
    auto entry = state.registry().matching_entry(target);
    if (!entry.ok()) return fail(target_error_message(entry.refusal()));
    const PiProcessTable::Entry& e = *entry.value();
    // Only a running entry with an attached child can be reaped; a reserved one also leaves here,
    // without its child being polled.
    if (e.terminalized() || e.lease_phase != LeasePhase::Running || !e.child) return reap;

    ExitStatus exited;
    {
      const PiChildHandle& child = *e.child;
      // The registry mutex is held here, so blocking on a worker that is using the child would
      // stall everyone who needs the registry.
      ChildLock::Guard held = child->lock.try_lock();
      if (!held.owns_lock() || held.poisoned()) return fail(std::string(kTargetChildUnavailable));
      std::optional<ExitStatus> polled = child->child.try_wait();
      if (!polled) {
        reap.status = ReapStatus::ChildStillRunning;
        return reap;
      }
      // try_wait reports a pid reaped elsewhere as code -1: the query failed.
      if (polled->signal == 0 && polled->code == -1) return fail(std::string(kReapMeasureFailed) + system_text(ECHILD));
      exited = *polled;
    }
    // If the entry cannot be terminalized by this call, nothing is emitted or written to the
    // journal, so the end is not reported from here a second time.
    if (state.registry().terminalize(target, TerminalState::ProcessDied) != TerminalizeOutcome::Terminalized) {
      return reap;
    }
    exit_text = describe_exit_status(exited);
  }

  // From here on the registry mutex is free, as it must be before the journal's stripe is taken.
  const TurnReport report{journals, events, *kept};
  report.emit(PiProcessEventKind::Error, "Pi command exited with status " + exit_text +
                                             " and its lease was never released; reaped at the Navigator's request.");
  // The evidence is empty because this path has read none of the child's output.
  adopt_terminal_and_report(report, TerminalState::ProcessDied, empty_terminal_evidence());
  reap.status = ReapStatus::Reaped;
  reap.exit_status = exit_text;
  return reap;
}

}  // namespace quillmar
