// The lock around every read-modify-write of the append outbox; it guards
// no data. Order: SERIAL, then a Journey's stripe, then this lock; the
// Solvan host state is never taken while it is held.
#pragma once

#include "support/poison_mutex.h"

namespace quillmar {

struct SolvanAppendOutboxState {
  PoisonMutex mutex;
};

}  // namespace quillmar
