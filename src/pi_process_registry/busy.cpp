/*
 * Answers from the process states whether work is under way, reading each state under its own
 * lock. The answer describes the moment of the look: the locks are released on return, so work may
 * start right afterwards unless the caller prevents it.
 */
#include "pi_process_registry/busy.h"

#include "pi_process_registry/pi_process_state.h"

namespace quillmar {
namespace {

bool registry_busy(PiProcessState& state) {
  PoisonMutex::Guard guard = state.mutex.lock();
  return guard.poisoned() || !state.registry().empty();
}

// The set comes in by reference and is read after the lock is taken, so callers pass the mutex
// that guards that very set.
bool journeys_busy(PoisonMutex& mutex, const std::set<std::string>& journeys) {
  PoisonMutex::Guard guard = mutex.lock();
  return guard.poisoned() || !journeys.empty();
}

}  // namespace

bool desktop_is_busy(App& app) {
  ManagedStates& states = app.states();
  // All three are always consulted, each lock released before the next.
  bool registry = registry_busy(states.pi_process);
  bool compaction = journeys_busy(states.compaction.mutex, states.compaction.journeys);
  bool lifecycle = journeys_busy(states.journey_provisioning.mutex, states.journey_provisioning.journeys);
  return registry || compaction || lifecycle;
}

// Looks at registered turns alone, so a compaction or lifecycle operation does not make it false.
// A poisoned lock does.
bool pi_turns_idle(App& app) {
  PiProcessState& state = app.states().pi_process;
  PoisonMutex::Guard guard = state.mutex.lock();
  return !guard.poisoned() && state.registry().empty();
}

}  // namespace quillmar
