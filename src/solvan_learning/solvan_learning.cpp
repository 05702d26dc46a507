/*
 * Runs the periodic learning thread and keeps its latest result for readers on other threads. Each
 * round goes from run_loop to run_once, which finds the bound home and the key, lets
 * with_supervisor make one or two host calls, and folds their runs into one. The host mutex is
 * held during the calls and the run mutex just while the latest run is stored or copied, so a
 * reader does not wait for a run in progress.
 */
#include "solvan_learning/solvan_learning.h"

#include <thread>

#include "openrouter_key/key_store.h"
#include "solvan_host_bridge/solvan_host_bridge.h"
#include "support/json.h"
#include "support/time.h"

namespace quillmar::solvan_learning {

namespace {

using Runs = std::vector<LearningRun>;

LearningRun failed_run(const std::string& at, std::string message) {
  LearningRun run;
  run.at = at;
  run.outcome = "failed";
  run.message = std::move(message);
  return run;
}

LearningRun from_failure(const std::string& at, const SolvanHostError& error) {
  // A refusal for want of a key is an outcome of its own, without a message; other errors become a
  // failed run told by describe().
  if (const auto* rejected = error.as<SolvanHostError::Rejected>(); rejected && rejected->reason == "no_key") {
    LearningRun run;
    run.at = at;
    run.outcome = "no_key";
    return run;
  }
  return failed_run(at, describe(error));
}

}  // namespace

void start(LearningContext context, IdleTest idle) {
  // The thread owns its copies of the context and the idle test, but the context holds references,
  // and a detached thread cannot be joined: what they refer to must outlive it.
  std::thread([context = std::move(context), idle = std::move(idle)]() mutable {
    run_loop(context, idle, [](std::chrono::seconds wait) {
      std::this_thread::sleep_for(wait);
      return true;
    });
  }).detach();
}

void run_loop(LearningContext& context, const IdleTest& idle, const Sleep& sleep) {
  if (!sleep(kFirstWait)) return;
  for (;;) {
    // Idleness is tested once per round. If a Pi turn is running at that moment, the round is
    // skipped and the next test comes after a full kInterval.
    if (idle()) {
      // A round without a bound home yields no run, so the latest recorded one stays in place.
      if (std::optional<LearningRun> run = run_once(context)) record(context.learning, std::move(*run));
    }
    if (!sleep(kInterval)) return;
  }
}

std::optional<LearningRun> run_once(LearningContext& context) {
  BoundHome bound(context.homes);
  Result<HostHome> home = solvan_host_bridge::active_home(bound);
  if (!home) return std::nullopt;
  // Taken once, so the runs of both calls and their sum carry the same start time.
  const std::string at = format_rfc3339_seconds(context.learning.now());

  // Two layers: a failed read ends the run here, while a successful read that found no key goes
  // on, and the host is called without "apiKey".
  Result<std::optional<std::string>> key = openrouter_key::kept_key(context.key);
  if (!key) return failed_run(at, "The OpenRouter key could not be read (" + key.error() + ").");

  auto supervised = with_supervisor(context, at, *home, *key);
  if (const auto* failure = std::get_if<SolvanHostError>(&supervised)) return classify(at, HostResult(*failure));
  const Runs& runs = std::get<Runs>(supervised);
  // The first run that did not learn stands for the whole round. If the first call learned 4
  // pieces and the second failed, the failed run is returned with zero counts and those 4 pieces
  // are not reported.
  for (const LearningRun& run : runs) {
    if (run.outcome != "learned") return run;
  }
  LearningRun sum;
  sum.at = at;
  sum.outcome = "learned";
  for (const LearningRun& run : runs) {
    sum.pieces += run.pieces;
    sum.memories += run.memories;
    sum.failed += run.failed;
    sum.skipped += run.skipped;
    sum.waiting += run.waiting;
  }
  return sum;
}

ordered_json learning_params(const std::string& interface_name, uint64_t limit, const std::optional<std::string>& key) {
  ordered_json params = {{"request", {{"interface", interface_name}, {"limit", limit}}}};
  // Without a key the member is left out altogether, not sent as null.
  if (key) params["apiKey"] = *key;
  return params;
}

std::variant<Runs, SolvanHostError> with_supervisor(LearningContext& context, const std::string& at,
                                                    const HostHome& home, const std::optional<std::string>& key) {
  SolvanLearningState& learning = context.learning;
  const OpenHome open = solvan_host_bridge::open_host_home(context.homes);
  Runs runs;
  HostResult reached = solvan_host_bridge::with_host(
      learning.host_mutex, learning.host, context.shared.resources, [&](SolvanHost& host) -> HostResult {
        auto call = [&](const std::string& interface_name, uint64_t limit) {
          runs.push_back(classify(at, host.request_for_home(home, "learnFromConversations",
                                                            learning_params(interface_name, limit, key), open)));
        };
        call("quillmar", kPieceLimit);
        // The second call gets what the first left of the limit: after 4 pieces it may take 10 - 4
        // = 6, after 10 it is not made. The comparison also keeps the unsigned subtraction from
        // wrapping around.
        if (runs.back().outcome == "learned" && runs.back().pieces < kPieceLimit) {
          call("quillmar_harness", kPieceLimit - runs.back().pieces);
        }
        // Reached whatever the calls gave, and still under the host mutex. The instance itself
        // stays in its slot for the next round.
        host.shutdown();
        // An empty answer that just signals success; the results leave through `runs`.
        return ordered_json();
      });
  if (!reached) return reached.error();
  return runs;
}

LearningRun classify(const std::string& at, const HostResult& outcome) {
  if (!outcome) return from_failure(at, outcome.error());
  const ordered_json& result = outcome.value();
  LearningRun run;
  run.at = at;
  run.outcome = "learned";
  const std::pair<const char*, uint64_t*> counts[] = {{"pieces", &run.pieces},
                                                      {"memories", &run.memories},
                                                      {"failed", &run.failed},
                                                      {"skipped", &run.skipped},
                                                      {"waiting", &run.waiting}};
  for (const auto& [name, slot] : counts) {
    // A count that is absent or not a non-negative integer makes the whole report unreadable, and
    // the counts already read are dropped with `run`.
    std::optional<uint64_t> count = json_non_negative_integer(json_member(result, name));
    if (!count) return failed_run(at, "Solvan answered with an unreadable report.");
    *slot = *count;
  }
  return run;
}

void record(SolvanLearningState& learning, LearningRun run) {
  PoisonMutex::Guard guard = learning.run_mutex.lock();
  if (guard.poisoned()) return;
  learning.latest = std::move(run);
}

ordered_json latest_learning_run(SolvanLearningState& learning) {
  std::optional<LearningRun> latest;
  {
    // Copies the run under the lock and builds the JSON after releasing it.
    PoisonMutex::Guard guard = learning.run_mutex.lock();
    if (!guard.poisoned()) latest = learning.latest;
  }
  return latest ? to_json(*latest) : ordered_json(nullptr);
}

}  // namespace quillmar::solvan_learning
