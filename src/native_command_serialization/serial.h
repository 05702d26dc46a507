// The process-wide command lock. Bodies marked serial in the command table
// hold it for their whole run, so they never overlap. It guards no data; a
// poisoned SERIAL is taken and used all the same.
// Lock order: SERIAL before every other lock of the program.
#pragma once

#include "support/poison_mutex.h"

namespace quillmar::native_command_serialization {

PoisonMutex& SERIAL();

}  // namespace quillmar::native_command_serialization
