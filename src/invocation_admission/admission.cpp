/*
 * Starts a turn in two phases: a registry place is reserved under the registry lock, then the
 * admission steps and the thread start run without it. A failure after the reservation marks the
 * entry SpawnFailed and returns its target inside the error. The caller can then hand that error
 * to release_failed_admission, and the answer to start_failure_text. At shutdown the child handles
 * are likewise copied under the lock and killed after it is released.
 */
#include "invocation_admission/admission.h"

#include <system_error>
#include <thread>

#include "solvan_append_outbox/outbox_authority.h"
#include "support/memory_release.h"
#include "support/thread_name.h"
#include "turn_journal/turn_transitions.h"

namespace quillmar {
namespace {

// The admission steps after the reservation; none holds the registry lock.
Status admit(AdmissionServices& admission, const RunAuthority& authority) {
  {
    // The inner scope drops this lock before the outbox and journal steps take theirs. A poisoned
    // lock is answered like a compaction in flight, so the turn is refused.
    PoisonMutex::Guard guard = admission.compaction.mutex.lock();
    if (guard.poisoned() || admission.compaction.journeys.count(authority.journey_id) != 0) {
      return fail(kCompactionInFlight);
    }
  }
  // Old debt is settled before the new turn enters the journal; if that fails, nothing is admitted
  // and the error is passed on as it is.
  Status debt = materialize_completed_journal_delivery_debt(admission.journals, admission.outbox, authority.journey_id);
  if (!debt.ok()) return debt;
  Result<TurnJournalRecord> admitted = admit_turn_journal(admission.journals, journal_authority(authority));
  if (!admitted.ok()) return reworded(admitted.failure(), describe_turn_journal_admission_failure(admitted.error()));
  return {};
}

}  // namespace

std::string pi_invocation_start_error_message(const PiInvocationStartError& error) {
  if (error.kind == PiInvocationStartError::Kind::Admission) return "Pi invocation admission failed: " + error.text;
  return "Could not start the local Pi worker.";
}

Outcome<RunTarget, ReserveThenStartError> reserve_then_start(PiProcessState& registry, AdmissionServices admission,
                                                             RunAuthority authority, ProviderConfig config,
                                                             PiWorkerStart start) {
  // `authority` is moved into reserve() below, and admit() still needs it afterwards.
  RunAuthority admission_authority = authority;
  RunTarget target;
  {
    PoisonMutex::Guard guard = registry.mutex.lock();
    if (guard.poisoned()) {
      ReserveThenStartError error;
      error.kind = ReserveThenStartError::Kind::RegistryUnavailable;
      return error;
    }
    auto reserved = registry.registry().reserve(std::move(authority), std::move(config));
    if (!reserved.ok()) {
      ReserveThenStartError error;
      error.kind = ReserveThenStartError::Kind::ReservationRefused;
      // Nothing was reserved, so `start` and `target` keep their defaults and
      // release_failed_admission has nothing to release.
      error.refusal = reserved.refusal();
      return error;
    }
    target = reserved.value();
  }

  PiInvocationStartError failure;
  Status admitted = admit(admission, admission_authority);
  if (admitted.ok()) {
    try {
      // `target` is captured by copy because the caller receives it too, while the detached thread
      // may still be using its own.
      std::thread worker([name = std::move(start.thread_name), body = std::move(start.body), target]() {
        set_thread_name(name);
        mark_thread_heap();  // what the run frees goes back at the next release
        body(target);
      });
      // A std::thread destroyed while joinable terminates the program, so it is detached before
      // the return.
      worker.detach();
      return target;
    } catch (const std::system_error& e) {
      // The std::thread constructor throws when no thread can be started. The body has not run
      // then, so the entry is still this function's to terminalize.
      failure = {PiInvocationStartError::Kind::Worker, e.what()};
    }
  } else {
    failure = {PiInvocationStartError::Kind::Admission, admitted.error()};
  }

  // Destroys the unused body, with whatever it captured, before the registry lock is taken.
  start = PiWorkerStart{};
  bool terminalized = true;
  {
    PoisonMutex::Guard guard = registry.mutex.lock();
    if (!guard.poisoned()) {
      terminalized =
          registry.registry().terminalize(target, TerminalState::SpawnFailed) == TerminalizeOutcome::Terminalized;
    }
  }
  return ReserveThenStartError{.kind = ReserveThenStartError::Kind::StartFailed,
                               .start = std::move(failure),
                               .target = std::move(target),
                               .terminalized = terminalized};
}

bool release_failed_admission(PiProcessState& registry, const ReserveThenStartError& error) {
  if (error.kind != ReserveThenStartError::Kind::StartFailed) return true;
  // A worker failure leaves the lease held and still answers true; only an admission failure
  // releases it here.
  if (error.start.kind != PiInvocationStartError::Kind::Admission) return true;
  PoisonMutex::Guard guard = registry.mutex.lock();
  // The poison test comes first, so a poisoned registry is not touched.
  return !guard.poisoned() && registry.registry().release_lease(error.target).ok();
}

std::string start_failure_text(const ReserveThenStartError& error, bool released) {
  switch (error.kind) {
    case ReserveThenStartError::Kind::RegistryUnavailable:
      return "Could not reserve the Pi process registry.";
    case ReserveThenStartError::Kind::ReservationRefused:
      return reservation_refusal_message(error.refusal);
    case ReserveThenStartError::Kind::StartFailed:
      break;
  }
  if (error.start.kind == PiInvocationStartError::Kind::Admission && !released) {
    return "Pi invocation admission failed and its native reservation could not be released.";
  }
  return pi_invocation_start_error_message(error.start);
}

void shutdown_pi_invocations(PiProcessState& registry) {
  std::vector<std::pair<RunTarget, PiChildHandle>> running;
  {
    PoisonMutex::Guard guard = registry.mutex.lock();
    if (guard.poisoned()) return;
    running = registry.registry().running_child_handles();
  }
  size_t killed = 0;
  for (const auto& [target, child] : running) {
    // The count is compared before it grows, so kPiProcessCapacity children are tried and the next
    // one ends the loop. A failed kill uses up a turn as well.
    if (killed++ == kPiProcessCapacity) break;
    (void)control_child_handle(child, pi_child_kill);
  }
}

}  // namespace quillmar
