// Whether the bound Solvan home may be changed now, and whether the
// background learning loop may run.
#pragma once

#include "journey_thread/lifecycle_lease.h"
#include "pi_compaction/compaction_state.h"
#include "pi_process_registry/pi_process_state.h"

namespace quillmar {

// True while any Pi invocation is registered (a finished one whose lease is
// not yet released included), a manual compaction is in flight or a Journey
// lifecycle operation holds its lease. A poisoned lock counts as busy. Takes
// the registry, CompactionState and JourneyProvisioningState locks in turn,
// waiting for each and never holding two at once; never fails.
bool desktop_is_busy(PiProcessState& registry, CompactionState& compaction, JourneyProvisioningState& lifecycle);

// True when the registry holds no entry at all (a finished run whose lease is
// not yet released keeps it false); false when its lock is poisoned. Waits
// for the registry lock; never fails.
bool pi_turns_idle(PiProcessState& registry);

}  // namespace quillmar
