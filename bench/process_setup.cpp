// The benchmarks run under the application's process set-up (its allocator
// settings among it), made before any of them starts.
#include "support/process_init.h"

namespace {

const bool kProcessSetUp = (quillmar::init_process(), true);

}  // namespace
