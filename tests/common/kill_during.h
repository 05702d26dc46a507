// Crash tests: a child process repeats a durable step until it is killed at
// a random moment, or makes one call that is killed at a chosen fault point.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "gtest/gtest.h"
#include "support/fault_injection.h"

namespace quillmar::testing {

// Forks a child that calls `step(0)`, `step(1)`, … until it is killed; once
// the first step is done, waits `delay_us` and kills it with SIGKILL. Fails
// when the child could not start, or ended (a step returned false) before it
// was killed.
inline ::testing::AssertionResult kill_during(const std::function<bool(long)>& step, unsigned delay_us) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return ::testing::AssertionFailure() << "no pipe";
  pid_t pid = fork();
  if (pid < 0) return ::testing::AssertionFailure() << "no fork";
  if (pid == 0) {
    close(ready[0]);
    for (long n = 0;; ++n) {
      if (!step(n)) _exit(1);
      if (n == 0 && ::write(ready[1], "r", 1) != 1) _exit(2);
    }
  }
  close(ready[1]);
  char byte;
  bool started = ::read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  if (started) usleep(delay_us);
  kill(pid, SIGKILL);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return ::testing::AssertionFailure() << "the child was not reaped";
  if (!started) return ::testing::AssertionFailure() << "the child failed before its first step";
  if (!WIFSIGNALED(status))
    return ::testing::AssertionFailure() << "the child failed with exit code " << WEXITSTATUS(status);
  return ::testing::AssertionSuccess();
}

// Forks a child that makes `call` with `point` set to kill it (kKillAtFault).
// Fails unless the child died of SIGKILL, that is, `call` reached the point.
inline ::testing::AssertionResult killed_at(FaultPoint point, const std::function<void()>& call) {
  pid_t pid = fork();
  if (pid < 0) return ::testing::AssertionFailure() << "no fork";
  if (pid == 0) {
    ScopedFault kill(point, kKillAtFault);
    call();
    _exit(0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return ::testing::AssertionFailure() << "the child was not reaped";
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
    return ::testing::AssertionFailure() << "the child was not killed at the fault point (status " << status << ")";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace quillmar::testing
