#include "pi_compaction/journey_compaction.h"

#include <future>
#include <memory>

#include "journey_ids/journey_ids.h"
#include "pi_command/provider_config.h"
#include "pi_command/turn_command.h"
#include "pi_session/session_lookups.h"
#include "runtime_channel/runtime_profile.h"
#include "solvan_context/solvan_context.h"
#include "support/unicode.h"

namespace quillmar {
namespace {

// A Journey's place in CompactionState, given up when this is destroyed:
// when the work ends, and also when the work is dropped without running.
class CompactionMark {
 public:
  CompactionMark(CompactionState& state, std::string journey_id) : state_(state), journey_id_(std::move(journey_id)) {}
  CompactionMark(const CompactionMark&) = delete;
  CompactionMark& operator=(const CompactionMark&) = delete;
  ~CompactionMark() {
    // A poisoned lock is still used: the mark must not outlive the work.
    PoisonMutex::Guard guard = state_.mutex.lock();
    state_.journeys.erase(journey_id_);
  }

 private:
  CompactionState& state_;
  std::string journey_id_;
};

// A registry entry of the Journey that still counts as a running turn.
bool has_active_invocation(const PiInvocationRegistryInspection& inspection, std::string_view journey_id) {
  for (const PiInvocationLeaseInspection& entry : inspection.entries) {
    if (entry.authority.journey_id == journey_id && entry.terminal_state == TerminalState::Open &&
        entry.lease_phase != LeasePhase::Finalizing && entry.process_capacity_state != ProcessCapacityState::Released) {
      return true;
    }
  }
  return false;
}

}  // namespace

Result<PiCompactionResult> compact_journey_session(const CompactionContext& context, std::string_view journey_id_arg,
                                                   std::string_view thread_id, const ProviderConfig& config,
                                                   const std::optional<std::string>& custom_instructions,
                                                   const CompactionRun& run) {
  Result<std::string> journey_id = sanitize_journey_id(journey_id_arg);
  if (!journey_id) return journey_id.failure();
  if (config.safe_test_mode) return fail(kCompactionSafeTestMode);
  if (is_blank(config.command)) return fail("Provider command is required.");
  if (config.command.find("..") != std::string::npos) {
    return fail("Provider command must not contain parent-directory traversal.");
  }
  Result<PiSessionOfGeneration> session = pi_session_for_active_generation(context.home, *journey_id, thread_id);
  if (!session) return session.failure();
  Result<RuntimeChannelProfile> profile = RuntimeChannelProfile::active(context.home);
  if (!profile) return profile.failure();
  Result<WorkspaceResolution> workspace = turn_workspace(context.home, *journey_id, *profile);
  if (!workspace) return workspace.failure();

  // The check and the insertion under one hold of the registry lock: turn
  // admission reserves under it before it reads the mark, so a turn of this
  // Journey is either seen here or refused for the mark.
  CompactionState& compaction = context.compaction;
  {
    PiProcessState& registry = context.registry;
    PoisonMutex::Guard registry_guard = registry.mutex.lock();
    if (registry_guard.poisoned()) return fail("Could not access the Pi process registry.");
    if (has_active_invocation(registry.registry().inspect(), *journey_id)) return fail(kCompactionActiveInvocation);
    PoisonMutex::Guard compaction_guard = compaction.mutex.lock();
    if (compaction_guard.poisoned()) return fail("Could not access the compaction registry.");
    if (!compaction.journeys.insert(*journey_id).second) return fail(kCompactionAlreadyInFlight);
  }
  // Owned by the work from here on; its destructor takes the lock again.
  auto mark = std::make_shared<CompactionMark>(compaction, *journey_id);

  const bool solvan = turn_mode(config) == TurnMode::Solvan;
  // The work holds the only reference to the promise: a work dropped
  // without an answer breaks it, which ends the wait below.
  auto promise = std::make_shared<std::promise<Result<PiCompactionResult>>>();
  std::future<Result<PiCompactionResult>> done = promise->get_future();
  try {
    context.blocking_pool.post([promise = std::move(promise), mark = std::move(mark), &context, solvan, config,
                                session_file = session->session_file, custom_instructions, folder = workspace->folder,
                                limit = run.time_limit, on_worker = run.on_worker]() mutable {
      if (on_worker) on_worker();
      Result<PiCompactionResult> result =
          run_manual_compaction(context.home, config, session_file, custom_instructions, folder, limit);
      mark.reset();
      if (solvan && result.ok()) (void)solvan_context::forget({context.host, context.home}, session_file);
      promise->set_value(std::move(result));
    });
    return done.get();
  } catch (const std::exception&) {
    // The work was dropped before it answered, or could not be queued.
    return fail(kCompactionWorkerStopped);
  }
}

}  // namespace quillmar
