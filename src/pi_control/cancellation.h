// Cancelling and reaping a turn from outside its worker.
//
// Cancel records the intent in the turn journal first, then sets the
// registry entry's cancellation flag and kills the child; the worker ends
// the turn as cancelled. Reap ends a still-running registry entry whose
// child exited unseen as process_died, records that in the journal, and
// leaves the lease for release_pi_invocation_lease.
//
// Locks, one at a time: the registry mutex and a journal stripe are never
// held together; cancel kills under the child's lock after releasing the
// registry; reap only try-locks the child's lock inside the registry mutex.
// The caller holds SERIAL for the whole call.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pi_process_registry/pi_process_state.h"
#include "support/events.h"
#include "support/json.h"
#include "support/result.h"
#include "turn_journal/turn_journal_store.h"

namespace quillmar {

inline constexpr std::string_view kTargetNotFound = "The targeted Pi invocation does not exist or was replaced.";
inline constexpr std::string_view kTargetChildUnavailable = "Could not access the targeted Pi child process.";
inline constexpr std::string_view kCancelKillFailed = "Could not cancel local Pi invocation: ";
inline constexpr std::string_view kReapMeasureFailed = "Could not measure the Pi child process: ";
inline constexpr std::string_view kCancellationStale = "turn_journal_cancellation_stale";
inline constexpr std::string_view kInvocationCancelled = "Pi invocation cancelled.";

// How cancel stops a child, run under the child's lock.
using ChildKill = std::function<Status(PiChildProcess&)>;

// The journal intent (receipt "cancellation-<runId>", phase kept, revision
// raised by one; skipped when already requested), then the flag, then the
// kill of an attached child. The first cancel of a turn emits "cancelled".
// A repeat writes nothing and emits nothing, but kills an attached child
// again, so a cancel whose kill failed can be retried.
// REQUIRES: SERIAL held.
Status cancel_pi_invocation(PiProcessState& registry, TurnJournals journals, const EventSink& events,
                            const RunTarget& target, const ChildKill& kill = pi_child_kill);

enum class ReapStatus { AlreadyTerminal, ChildStillRunning, Reaped };
std::string_view to_string(ReapStatus status);

struct PiExitedChildReap {
  std::string journey_id;
  std::string run_id;
  ReapStatus status = ReapStatus::AlreadyTerminal;
  std::optional<std::string> exit_status;  // Reaped only: "exit status: 3", "signal: 9 (SIGKILL)"
};

// {"journeyId","runId","status","exitStatus"}.
ordered_json to_ordered_json(const PiExitedChildReap& reap);

// Never waits for the child's lock: a worker holding it makes the reap fail.
// REQUIRES: SERIAL held.
Result<PiExitedChildReap> reap_exited_pi_child(PiProcessState& registry, TurnJournals journals, const EventSink& events,
                                               const RunTarget& target);

}  // namespace quillmar
