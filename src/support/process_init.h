// Process-wide set-up, run first thing in main() before any thread starts.
//
// Descriptor rule: Linux has no switch that makes close-on-exec the default,
// so every descriptor this program opens asks for it itself: open(O_CLOEXEC),
// pipe2(O_CLOEXEC), socket/accept4(SOCK_CLOEXEC), fcntl(F_DUPFD_CLOEXEC),
// fopen(..., "e"). Children are given only fds 0-2 in any case
// (platform/process.h closes everything above 2), so a descriptor a library
// leaks still never reaches a child.
#pragma once

namespace quillmar {

// The free top a heap keeps (M_TRIM_THRESHOLD) between releases of
// support/memory_release.h.
inline constexpr int kKeptFreeTop = 64 * 1024 * 1024;

// Ignores SIGPIPE (a write to a closed pipe or socket fails with EPIPE instead
// of killing us), opens /dev/null onto any of fds 0-2 that is closed (so no
// descriptor we open later lands there), marks descriptors >= 3 inherited
// from our parent close-on-exec, and has the allocator keep freed blocks
// under 32 MiB for use again (until the memory releaser gives them back).
// Idempotent.
void init_process();

}  // namespace quillmar
