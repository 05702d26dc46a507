// A manual compaction of the Pi session of a conversation's active
// generation, while no turn of its Journey runs.
// The Journey is marked in CompactionState from the admission until the
// compaction work ends, whatever its outcome; turn admission refuses the
// Journey meanwhile.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "home_state/home_state.h"
#include "pi_compaction/compaction_state.h"
#include "pi_compaction/manual_compaction.h"
#include "pi_process_registry/pi_process_state.h"
#include "solvan_host_bridge/host_state.h"
#include "support/task_pool.h"

namespace quillmar {

inline constexpr const char* kCompactionSafeTestMode = "Compaction is unavailable in safe test mode.";
inline constexpr const char* kCompactionActiveInvocation =
    "This Journey has an active Pi invocation; compact after it settles.";
inline constexpr const char* kCompactionAlreadyInFlight = "A compaction is already in flight for this Journey.";
inline constexpr const char* kCompactionWorkerStopped = "The compaction worker stopped unexpectedly.";

// What a compaction works with. The command waits for its work, so `home`
// is used by one thread at a time.
struct CompactionContext {
  PiProcessState& registry;
  CompactionState& compaction;
  SolvanHostState& host;
  BoundHome& home;
  TaskPool& blocking_pool;
};

struct CompactionRun {
  // The bound on one Pi run (run_manual_compaction's time limit).
  std::chrono::milliseconds time_limit = kCompactionTimeLimit;
  // Runs on the blocking worker before the compaction (tests).
  std::function<void()> on_worker;
};

// The command's steps after its arguments were read. Takes the registry
// lock, then CompactionState's, only around the admission; the compaction
// itself runs on the blocking pool and is awaited. In the Solvan runtime
// mode a success also asks the host to forget the session's context (its
// outcome ignored).
Result<PiCompactionResult> compact_journey_session(const CompactionContext& context, std::string_view journey_id,
                                                   std::string_view thread_id, const ProviderConfig& config,
                                                   const std::optional<std::string>& custom_instructions,
                                                   const CompactionRun& run = {});

}  // namespace quillmar
