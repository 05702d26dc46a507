// The Journeys with a manual compaction in flight. The compaction command
// marks a Journey only while it holds the Pi process registry's lock and the
// registry holds no invocation of that Journey; the turn admission refuses a
// marked Journey and counts a poisoned lock as a compaction in flight.
#pragma once

#include <set>
#include <string>

#include "support/poison_mutex.h"

namespace quillmar {

struct CompactionState {
  PoisonMutex mutex;
  std::set<std::string> journeys;  // guarded by mutex
};

}  // namespace quillmar
