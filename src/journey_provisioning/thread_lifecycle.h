// The two lifecycle commands of a Journey thread: provisioning publishes
// generation 1, restart switches to the next generation. Each holds the
// Journey's lifecycle lease for its whole run (never SERIAL), keeps a
// crash-recovery operation record in "journey-thread-operations" from before
// its first outside effect until the document is published, and runs the Pi
// session and the Solvan conversation as one blocking task.
//
// Durability: the record and the document are each written to a flushed
// temporary and renamed, the folder flushed after; the record is removed
// only once the document is durable, so a power loss cannot lose a
// generation whose Pi session and conversation exist.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "home_state/home_state.h"
#include "journey_provisioning/pi_session_provisioning.h"
#include "journey_thread/lifecycle_lease.h"
#include "solvan_host_bridge/host_state.h"
#include "support/events.h"
#include "support/json.h"
#include "support/result.h"
#include "support/task_pool.h"

namespace quillmar {

// The durable steps, in order, for LifecycleHooks::after_step.
inline constexpr std::string_view kStepRecordWritten = "record_written";
inline constexpr std::string_view kStepPiSessionCreated = "pi_session_created";
inline constexpr std::string_view kStepConversationEnsured = "conversation_ensured";
inline constexpr std::string_view kStepDocumentPublished = "document_published";
inline constexpr std::string_view kStepRecordRemoved = "record_removed";

// What provisioning and restarting work with. The command waits for its
// blocking task, so `home` is used by one thread at a time.
struct LifecycleContext {
  BoundHome& home;
  SolvanHostState& host;
  EventSink events;
  TaskPool& blocking_pool;
};

struct LifecycleHooks {
  // Runs the Pi and host work and returns when it has ended; empty: as a
  // task on the application's blocking pool. An exception it lets through
  // fails the command as a task that could not complete.
  std::function<void(const std::function<void()>&)> run_blocking;
  // Called after each durable step (crash tests end the process there).
  std::function<void(std::string_view step)> after_step;
  std::chrono::milliseconds pi_time_limit = kPiProvisioningTimeLimit;
};

// The Journey's thread (the document's `thread`): the stored one when a
// document exists, otherwise generation 1 just published.
Result<ordered_json> provision_journey_thread(const LifecycleContext& context, JourneyProvisioningState& state,
                                              std::string_view journey_id, std::string_view journey_name,
                                              const LifecycleHooks& hooks = {});

// The thread after switching from its ready active generation to the next.
Result<ordered_json> restart_journey_thread(const LifecycleContext& context, JourneyProvisioningState& state,
                                            std::string_view journey_id, std::string_view journey_name,
                                            const LifecycleHooks& hooks = {});

}  // namespace quillmar
