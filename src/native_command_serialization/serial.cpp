/*
 * Builds the single PoisonMutex on first call; that initialisation is thread-safe.
 */
#include "native_command_serialization/serial.h"

namespace quillmar::native_command_serialization {

PoisonMutex& SERIAL() {
  static PoisonMutex serial;
  return serial;
}

}  // namespace quillmar::native_command_serialization
