// The learning loop: while no Pi turn runs, the bound Solvan home learns
// from its recent conversations on a Solvan host instance of its own
// (SolvanLearningState), never the shared one, so a learning run and a
// command's host call proceed side by side on separate children.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "home_state/home_state.h"
#include "openrouter_key/key_store.h"
#include "solvan_host/solvan_host.h"
#include "solvan_host_bridge/host_state.h"
#include "solvan_learning/learning_run.h"
#include "solvan_learning/learning_state.h"
#include "support/json.h"

namespace quillmar::solvan_learning {

inline constexpr std::chrono::seconds kFirstWait{60};
inline constexpr std::chrono::seconds kInterval{600};
inline constexpr uint64_t kPieceLimit = 10;

// What the loop works with; everything it refers to outlives the loop.
struct LearningContext {
  SolvanLearningState& learning;
  // Only the runtime-folder lookup of the shared host is used, never its
  // lock or its instance.
  const SolvanHostState& shared;
  // The bound home, looked up afresh at every run.
  const HomeAccess& homes;
  openrouter_key::KeyPlace key;
};

// True when no Pi invocation is registered.
using IdleTest = std::function<bool()>;
// Sleeps `wait`; false ends the loop (tests only: the application's loop
// never ends).
using Sleep = std::function<bool(std::chrono::seconds wait)>;

// Starts the learning thread, detached, and returns at once.
void start(LearningContext context, IdleTest idle);

// The thread's body: sleep 60 s; then, forever, a run when `idle` says so,
// the run stored as the latest, and 600 s of sleep.
void run_loop(LearningContext& context, const IdleTest& idle, const Sleep& sleep);

// One learning run against the bound home; nothing when no home is bound
// (or its binding cannot be read).
std::optional<LearningRun> run_once(LearningContext& context);

// {request: {interface, limit}, apiKey?}; "dbPath" is added by the call.
ordered_json learning_params(const std::string& interface_name, uint64_t limit, const std::optional<std::string>& key);

// The two learning calls on the learning host, holding its mutex for both
// and the shutdown of its child: "quillmar" with limit 10, then, when that
// learned at most 9 pieces, "quillmar_harness" with the rest. The runs of
// the calls made, or the failure to reach the host at all.
std::variant<std::vector<LearningRun>, SolvanHostError> with_supervisor(LearningContext& context, const std::string& at,
                                                                        const HostHome& home,
                                                                        const std::optional<std::string>& key);

// The run one "learnFromConversations" outcome stands for.
LearningRun classify(const std::string& at, const HostResult& outcome);

// Replaces the latest run; a poisoned run mutex keeps the old one.
void record(SolvanLearningState& learning, LearningRun run);

// The latest run, or null before any (or while its mutex is poisoned).
ordered_json latest_learning_run(SolvanLearningState& learning);

}  // namespace quillmar::solvan_learning
