// Giving freed heap memory back to the system between bursts of work.
//
// The allocator keeps freed blocks for use again (support/process_init.h):
// a turn's large reads and parses leave tens of MiB free in the heaps of
// the threads that ran them, and glibc returns only the top of the main
// heap by itself. Once no command has run for kMemoryReleaseQuiet after
// one that did, a background thread hands every heap's free pages back
// (malloc_trim), so what one turn freed is not held into the next.
// Thread-safe; the thread starts with the first command. In a child forked
// from the process both calls do nothing.
#pragma once

#include <chrono>

namespace quillmar {

inline constexpr std::chrono::milliseconds kMemoryReleaseQuiet{1500};

// Around the run of one command.
void command_began();
void command_ended();

}  // namespace quillmar
