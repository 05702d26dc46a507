// The learning loop's own Solvan host and its latest run, each behind its
// lock. No thread holds both mutexes at once, nor either with the shared
// host's.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "solvan_host/solvan_host.h"
#include "solvan_learning/learning_run.h"
#include "support/poison_mutex.h"

namespace quillmar {

struct SolvanLearningState {
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  PoisonMutex host_mutex;
  std::optional<SolvanHost> host;  // guarded by host_mutex
  PoisonMutex run_mutex;
  std::optional<LearningRun> latest;  // guarded by run_mutex

  // The wall clock that stamps a run's start. Replaced only before the
  // learning thread starts (tests use a fixed time).
  Clock now = [] { return std::chrono::system_clock::now(); };
};

}  // namespace quillmar
