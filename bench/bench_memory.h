// The memory one piece of work adds, measured in a fresh child process.
#pragma once

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

namespace quillmar::bench {

// A "kB" figure of /proc/self/status, e.g. "VmRSS:".
inline uint64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string word;
  while (in >> word) {
    if (word == key) {
      uint64_t kib = 0;
      in >> kib;
      return kib;
    }
  }
  return 0;
}

// Runs `work` once in a fresh child: the KiB its peak resident set rose
// above the child's resident set at its start; nothing when the child failed
// or `work` answered false.
template <typename Work>
std::optional<uint64_t> added_in_child(Work work) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    ::malloc_trim(0);                               // what the parent freed would otherwise be reused unseen
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the high-water mark
    const uint64_t before = status_kib("VmRSS:");
    if (!work()) ::_exit(1);
    const uint64_t added[1] = {status_kib("VmHWM:") - before};
    (void)!::write(pipe_fds[1], added, sizeof added);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  uint64_t added = 0;
  (void)!::read(pipe_fds[0], &added, sizeof added);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return added;
}

}  // namespace quillmar::bench
