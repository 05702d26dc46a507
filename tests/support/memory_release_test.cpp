#include "support/memory_release.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "support/process_init.h"

namespace quillmar {
namespace {

using namespace std::chrono_literals;

// Under AddressSanitizer or ThreadSanitizer the sanitizer's own allocator
// serves every block: it keeps freed memory itself (in quarantine, in its own
// caches), and a forked child that allocates while another thread holds its
// lock waits for ever.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizerAllocator = true;
#else
constexpr bool kSanitizerAllocator = false;
#endif
#else
constexpr bool kSanitizerAllocator = false;
#endif

// Waits up to `limit` for `pid`; kills it if it is still running then.
// True when it exited with status 0 in time.
bool exits_cleanly_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done < 0 || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(5ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return false;
}

// Children forked while the releaser is busy (commands beginning and ending
// on another thread in bursts, its wait ending, its release running after
// each burst) run commands of their own and allocate, and each of them
// exits.
TEST(MemoryReleaseTest, AChildForkedAtAnyMomentRunsCommandsWithoutWaiting) {
  init_process();
  std::atomic<bool> stop{false};
  std::thread commands([&] {
    while (!stop.load()) {
      const auto burst = std::chrono::steady_clock::now() + 300ms;
      while (std::chrono::steady_clock::now() < burst) {
        command_began();
        std::free(std::malloc(1 << 20));
        command_ended();
      }
      std::this_thread::sleep_for(kMemoryReleaseQuiet + 100ms);
    }
  });
  const auto until = std::chrono::steady_clock::now() + 2 * kMemoryReleaseQuiet + 1s;
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int j = 0; j < 3; ++j) {
        command_began();
        if (!kSanitizerAllocator) {
          void* block = std::malloc(4 << 20);
          if (block == nullptr) _exit(2);
          std::free(block);
        }
        command_ended();
      }
      _exit(0);
    }
    EXPECT_TRUE(exits_cleanly_within(pid, 10s)) << "child " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(10 + 7 * (i % 5)));
  }
  stop = true;
  commands.join();
}

// The process's resident memory, in bytes.
size_t resident_bytes() {
  long pages = 0;
  long resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "re");
  if (statm == nullptr) return 0;
  if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(statm);
  return static_cast<size_t>(resident) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// A worker's freed blocks end up as the free top of its own heap, which the
// allocator keeps (the process set-up asks it to) until the release.
TEST(MemoryReleaseTest, WhatAWorkerFreedIsGivenBackOnceCommandsAreQuiet) {
  if (kSanitizerAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory itself";
  init_process();
  constexpr size_t kBlocks = 48;
  constexpr size_t kBlock = 1 << 20;
  const size_t before = resident_bytes();
  std::thread worker([] {
    mark_thread_heap();  // as a worker does before a task
    std::vector<void*> blocks;
    for (size_t i = 0; i < kBlocks; ++i) {
      blocks.push_back(std::malloc(kBlock));
      std::memset(blocks.back(), 1, kBlock);
    }
    for (void* block : blocks) std::free(block);
  });
  worker.join();
  const size_t held = resident_bytes();
  ASSERT_GE(held, before + kBlocks * kBlock / 2) << "the freed blocks were given back at once";
  command_began();
  command_ended();
  const auto deadline = std::chrono::steady_clock::now() + kMemoryReleaseQuiet + 10s;
  while (resident_bytes() > held - kBlocks * kBlock / 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(resident_bytes(), held - kBlocks * kBlock / 2);
}

}  // namespace
}  // namespace quillmar
