// Whether the bound Solvan home may be changed now.
#pragma once

#include "main/app.h"

namespace quillmar {

// True while any Pi invocation is registered (a finished one whose lease is
// not yet released included), a manual compaction is in flight or a Journey
// lifecycle operation holds its lease. A poisoned lock counts as busy. Takes
// the registry, CompactionState and JourneyProvisioningState locks in turn,
// waiting for each and never holding two at once; never fails.
bool desktop_is_busy(App& app);

}  // namespace quillmar
