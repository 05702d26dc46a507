// Thread names. Linux cuts a thread's kernel name at 15 bytes, so the full
// name is kept in a per-thread slot of our own for diagnostics.
#pragma once

#include <string>

namespace quillmar {

// Sets the calling thread's full name and its (possibly cut) kernel name.
void set_thread_name(const std::string& name);

// The calling thread's full name; empty when none was set.
const std::string& current_thread_name();

}  // namespace quillmar
