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

#include "main/app.h"
#include "main/command_table.h"
#include "solvan_host/solvan_host.h"
#include "solvan_learning/learning_run.h"
#include "support/json.h"

namespace quillmar::solvan_learning {

inline constexpr std::chrono::seconds kFirstWait{60};
inline constexpr std::chrono::seconds kInterval{600};
inline constexpr uint64_t kPieceLimit = 10;

// True when no Pi invocation is registered.
using IdleTest = std::function<bool(App&)>;
// Sleeps `wait`; false ends the loop (tests only: the application's loop
// never ends).
using Sleep = std::function<bool(std::chrono::seconds wait)>;

// Starts the learning thread, detached, and returns at once.
void start(App& app, IdleTest idle);

// The thread's body: sleep 60 s; then, forever, a run when `idle` says so,
// the run stored as the latest, and 600 s of sleep.
void run_loop(App& app, const IdleTest& idle, const Sleep& sleep);

// One learning run against the bound home; nothing when no home is bound
// (or its binding cannot be read).
std::optional<LearningRun> run_once(App& app);

// {request: {interface, limit}, apiKey?}; "dbPath" is added by the call.
ordered_json learning_params(const std::string& interface_name, uint64_t limit, const std::optional<std::string>& key);

// The two learning calls on the learning host, holding its mutex for both
// and the shutdown of its child: "quillmar" with limit 10, then, when that
// learned at most 9 pieces, "quillmar_harness" with the rest. The runs of
// the calls made, or the failure to reach the host at all.
std::variant<std::vector<LearningRun>, SolvanHostError> with_supervisor(App& app, const std::string& at,
                                                                        const HostHome& home,
                                                                        const std::optional<std::string>& key);

// The run one "learnFromConversations" outcome stands for.
LearningRun classify(const std::string& at, const HostResult& outcome);

// Replaces the latest run; a poisoned run mutex keeps the old one.
void record(App& app, LearningRun run);

// Command solvan_learning_status: the latest run, or null before any (or
// while its mutex is poisoned).
Result<ordered_json> solvan_learning_status(CommandCall& call);

}  // namespace quillmar::solvan_learning
