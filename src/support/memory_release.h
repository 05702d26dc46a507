// Giving freed heap memory back to the system between bursts of work.
//
// The allocator keeps freed blocks for use again (support/process_init.h):
// a turn's large reads and parses leave tens of MiB free in the heaps of
// the threads that ran them, and glibc returns only the top of the main
// heap by itself. Once no command has run for kMemoryReleaseQuiet after
// one that did, a background thread hands every heap's free pages back
// (malloc_trim), so what one turn freed is not held into the next. The
// free top of a thread's own heap, which malloc_trim does not give back,
// is given back for every thread that marked its heap since the last
// release.
// Thread-safe; the thread starts with the first command. In a child forked
// from the process every call here does nothing.
#pragma once

#include <chrono>

namespace quillmar {

inline constexpr std::chrono::milliseconds kMemoryReleaseQuiet{1500};

// Around the run of one command; the beginning marks the calling thread's
// heap.
void command_began();
void command_ended();

// Marks the calling thread's heap for the next release (a block of 64 KiB
// kept until then); once per release, so cheap to call before every task.
// Called before its work, the mark lies low in the heap (a thread's first
// block, or one taken after the release emptied the heap) and does not
// split the room the work frees. Workers that run the parts of a command
// call it before each.
void mark_thread_heap();

}  // namespace quillmar
