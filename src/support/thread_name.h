// Thread names. Linux cuts a thread's kernel name at 15 bytes, so the full
// name is kept in a per-thread slot of our own for diagnostics.
#pragma once

#include <string>
#include <string_view>

namespace quillmar {

// Sets the calling thread's full name (at most 255 bytes are kept) and its
// kernel name (the first 15 bytes).
void set_thread_name(const std::string& name);

// The calling thread's full name; empty when none was set. The slot is
// trivially destructible, so it stays readable while the thread ends.
std::string_view current_thread_name();

}  // namespace quillmar
