/*
 * Derives two answers from the shared states, both cautious about a poisoned lock: desktop_is_busy
 * then says busy and pi_turns_idle says not idle. Each helper's guard ends at its return, which
 * keeps the locks from overlapping.
 */
#include "invocation_admission/busy.h"

namespace quillmar {
namespace {

bool registry_busy(PiProcessState& state) {
  PoisonMutex::Guard guard = state.mutex.lock();
  return guard.poisoned() || !state.registry().empty();
}

// `journeys` must be the set `mutex` guards; it is passed by reference and read only once locked.
bool journeys_busy(PoisonMutex& mutex, const std::set<std::string>& journeys) {
  PoisonMutex::Guard guard = mutex.lock();
  return guard.poisoned() || !journeys.empty();
}

}  // namespace

bool desktop_is_busy(PiProcessState& registry, CompactionState& compaction, JourneyProvisioningState& lifecycle) {
  // All three are always consulted, each lock released before the next.
  bool running = registry_busy(registry);
  bool compacting = journeys_busy(compaction.mutex, compaction.journeys);
  bool leased = journeys_busy(lifecycle.mutex, lifecycle.journeys);
  return running || compacting || leased;
}

bool pi_turns_idle(PiProcessState& registry) {
  PoisonMutex::Guard guard = registry.mutex.lock();
  return !guard.poisoned() && registry.registry().empty();
}

}  // namespace quillmar
