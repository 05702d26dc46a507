/*
 * Checks run_parts(count, f) through counters that the parts increment: that each index below
 * count is run once, that parts overlap in time, that an exception reaches the caller, and that
 * nested, concurrent and forked callers get their work done. The counters are locals captured by
 * reference and read as soon as run_parts returns, so the tests depend on it not returning while a
 * part is still running.
 */
#include "support/line_parts.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace quillmar {
namespace {

// hardware_concurrency() may return 0 when the number is not known, so the result is raised to at
// least 1.
size_t processors() { return std::max<size_t>(1, std::thread::hardware_concurrency()); }

TEST(RunParts, RunsEveryPartOnce) {
  for (size_t count : {size_t{0}, size_t{1}, size_t{3}, 4 * processors() + 1}) {
    std::vector<std::atomic<int>> runs(count);
    run_parts(count, [&](size_t part) { ++runs[part]; });
    for (size_t part = 0; part < count; ++part) EXPECT_EQ(runs[part], 1) << "part " << part << " of " << count;
  }
}

TEST(RunParts, PartsRunAtOnce) {
  const size_t count = std::min<size_t>(processors(), 4);
  if (count < 2) GTEST_SKIP() << "one processor";
  // Each part waits for all the others to start: parts run one after
  // another would never all arrive.
  std::mutex mutex;
  std::condition_variable arrived;
  size_t started = 0;
  std::atomic<size_t> met{0};
  run_parts(count, [&](size_t) {
    std::unique_lock lock(mutex);
    ++started;
    arrived.notify_all();
    // wait_for gives up the mutex while it waits, which lets the other parts in to count
    // themselves. If they do not all come within 10 seconds it returns false, so the test fails
    // instead of hanging.
    if (arrived.wait_for(lock, std::chrono::seconds(10), [&] { return started == count; })) ++met;
  });
  EXPECT_EQ(met, count);
}

TEST(RunParts, ThrowsTheFirstPartsExceptionAfterAllHaveEnded) {
  std::atomic<int> ended{0};
  try {
    run_parts(6, [&](size_t part) {
      if (part == 4) throw std::runtime_error("four");
      if (part == 2) {
        // The sleep makes part 4 throw first in time, so catching "two" shows that the lowest
        // index wins.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        throw std::runtime_error("two");
      }
      ++ended;
    });
    ADD_FAILURE() << "nothing was thrown";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "two");
  }
  // Of the 6 parts two throw; 0, 1, 3 and 5 still have to run, which gives 4.
  EXPECT_EQ(ended, 4);
}

TEST(RunParts, APartAndSeveralThreadsMayRunPartsToo) {
  // A part's own parts run in it; callers on several threads share the
  // workers.
  std::atomic<int> inner{0};
  run_parts(3, [&](size_t) { run_parts(4, [&](size_t) { ++inner; }); });
  EXPECT_EQ(inner, 12);

  std::atomic<int> total{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&] {
      for (int round = 0; round < 50; ++round) run_parts(5, [&](size_t part) { total += static_cast<int>(part); });
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(total, 4 * 50 * (0 + 1 + 2 + 3 + 4));
}

TEST(RunParts, AForkedChildRunsItsPartsItself) {
  run_parts(2, [](size_t) {});  // the workers run in this process
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // fork copies only the calling thread, so workers started above do not exist in the child.
  if (child == 0) {
    std::atomic<int> runs{0};
    run_parts(3, [&](size_t) { ++runs; });
    ::_exit(runs == 3 ? 0 : 1);
  }
  int status = 0;
  pid_t ended = 0;
  // WNOHANG returns 0 while the child runs; 1000 rounds of 10 ms allow it about 10 seconds.
  for (int waited = 0; waited < 1000 && (ended = ::waitpid(child, &status, WNOHANG)) == 0; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ended != child || !WIFEXITED(status)) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the child did not end";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quillmar
