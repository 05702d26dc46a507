// Starting a turn: reserve a registry place, refuse a Journey with a manual
// compaction in flight, settle the Journey's completed delivery debt, admit
// the turn into the journal, then start its worker thread. And the kill of
// every running child at exit.
#pragma once

#include <functional>
#include <string>

#include "pi_compaction/compaction_state.h"
#include "pi_process_registry/pi_process_state.h"
#include "solvan_append_outbox/outbox_state.h"
#include "turn_journal/turn_journal_store.h"

namespace quillmar {

inline constexpr const char* kCompactionInFlight =
    "A compaction is in flight for this Journey; send after it completes.";

struct PiInvocationStartError {
  enum class Kind { Admission, Worker };
  Kind kind = Kind::Admission;
  std::string text;  // the admission text, or the thread start's error
};

// "Pi invocation admission failed: " + text, or "Could not start the local Pi worker.".
std::string pi_invocation_start_error_message(const PiInvocationStartError& error);

// What the admission steps after the reservation work with.
struct AdmissionServices {
  CompactionState& compaction;
  SolvanAppendOutboxState& outbox;
  TurnJournals journals;
};

// What the worker thread needs. Dropped whole when the start fails.
struct PiWorkerStart {
  RunAuthority authority;   // the worker's own copy
  std::string thread_name;  // "quillmar-pi-" + journeyId
  std::function<void(RunTarget)> body;
};

struct ReserveThenStartError {
  enum class Kind { RegistryUnavailable, ReservationRefused, StartFailed };
  Kind kind = Kind::RegistryUnavailable;
  ReservationRefusal refusal = ReservationRefusal::CapacityExhausted;  // ReservationRefused
  PiInvocationStartError start;                                        // StartFailed
  RunTarget target;                                                    // StartFailed
  // StartFailed: this call marked the entry "spawn_failed", or the registry
  // lock was poisoned then; false when the entry was already terminal or gone.
  bool terminalized = false;
};

// REQUIRES: the caller holds SERIAL and no other lock. Takes the registry
// lock (reserve, and terminalize on failure), CompactionState's lock, and,
// through the debt settlement and the journal admission, the Journey's
// journal stripe and the outbox lock: one at a time. Any failure after the
// reservation leaves the entry terminalized as "spawn_failed". The worker
// runs detached on a thread named start.thread_name, given the run target.
Outcome<RunTarget, ReserveThenStartError> reserve_then_start(PiProcessState& registry, AdmissionServices admission,
                                                             RunAuthority authority, ProviderConfig config,
                                                             PiWorkerStart start);

// After an admission failure, releases the run's lease: false when the
// registry lock is poisoned or the release refused. Any other failure needs
// no release: true.
bool release_failed_admission(PiProcessState& registry, const ReserveThenStartError& error);

// The start command's failure text for an outcome other than a started run,
// `released` being what release_failed_admission answered: "Pi invocation
// admission failed and its native reservation could not be released." when
// it was not released. A worker failure gets "Could not start the local Pi
// worker."; recording it on the turn's events and journal is the caller's.
std::string start_failure_text(const ReserveThenStartError& error, bool released);

// Kills the children of the running invocations (at most four, in target
// order) without waiting; a poisoned registry lock kills nothing, a poisoned
// child lock or a failed kill is skipped. The registry is left as it is.
// Waits for the registry lock, releases it, then takes each child's lock in turn.
void shutdown_pi_invocations(PiProcessState& registry);

}  // namespace quillmar
