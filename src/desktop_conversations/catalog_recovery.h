// The catalog load of one Journey and the recoveries it runs first: a
// creation, a reset and a deletion that an earlier run left half done are
// finished with the identifiers their records already hold (the Pi session
// and the Solvan conversation asked for again under the same ids, which
// gives back the same ones), published under the Journey's stripe with key
// 0, and their records removed. A record that cannot be finished stays, and
// every later attempt reports the same failure.
//
// Lock order: SERIAL (the load only), the lifecycle lease, the stripe; the
// stripe is never held around a Pi run or a host call.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "journey_persistence/persistence_stripes.h"
#include "journey_provisioning/pi_session_provisioning.h"
#include "journey_thread/lifecycle_lease.h"
#include "solvan_host_bridge/solvan_host_bridge.h"
#include "support/json.h"
#include "support/poison_mutex.h"
#include "support/result.h"
#include "support/task_pool.h"

namespace quillmar {

// The durable steps of creation, restart and their recoveries, for
// DesktopLifecycleHooks::after_step.
inline constexpr std::string_view kStepReservedRecordWritten = "reserved_record_written";
inline constexpr std::string_view kStepPiSessionMade = "pi_session_made";
inline constexpr std::string_view kStepConversationMade = "conversation_ensured";
inline constexpr std::string_view kStepProvisionedRecordWritten = "provisioned_record_written";
inline constexpr std::string_view kStepCatalogWritten = "catalog_written";
inline constexpr std::string_view kStepPendingRecordRemoved = "record_removed";
// The removals of a deletion: each Pi session file, then the segment and
// the projection folder.
inline constexpr std::string_view kStepPiSessionFileRemoved = "pi_session_file_removed";
inline constexpr std::string_view kStepSegmentsRemoved = "segments_removed";
inline constexpr std::string_view kStepProjectionsRemoved = "projections_removed";

inline constexpr std::string_view kLifecycleUninspectable = "Could not inspect active Journey lifecycle operation.";
inline constexpr std::string_view kLifecycleBusy = "This Journey already has an active lifecycle operation.";
inline constexpr std::string_view kCatalogEntriesInvalid = "Desktop Conversation catalog entries are invalid.";
inline constexpr std::string_view kCatalogFullDuringRecovery = "Desktop Conversation catalog is full during recovery.";
inline constexpr std::string_view kCannotReserveGeneration = "Desktop Conversation cannot reserve another generation.";
inline constexpr std::string_view kCompletedCreationConflicts =
    "Completed Desktop Conversation creation conflicts with its durable operation.";
inline constexpr std::string_view kCompletedResetConflicts =
    "Completed Desktop Conversation reset conflicts with its durable operation.";
inline constexpr std::string_view kDeletionUnavailable = "Deleting Conversations is not available in Quillmar yet.";
inline constexpr std::string_view kDeletionStorageInvalid = "Pending Desktop Conversation deletion storage is invalid.";
inline constexpr std::string_view kDeletionTargetStale = "Desktop Conversation deletion target became stale.";
inline constexpr std::string_view kReservedDeletionTargetUnavailable =
    "Reserved Desktop Conversation deletion target is unavailable.";
inline constexpr std::string_view kDeletionPiPathEscaped = "Desktop Conversation deletion Pi path escaped app storage.";
inline constexpr std::string_view kDeletionPiStorageInvalid = "Desktop Conversation deletion Pi storage is invalid.";

// The folder of a thread's Conversation Segments:
// <state>/"conversation-segments"/<journeyId>/<threadId>.
inline constexpr const char* kConversationSegmentsFolder = "conversation-segments";

struct DesktopLifecycleHooks {
  // Called after each durable step (crash tests end the process there).
  std::function<void(std::string_view step)> after_step;
  // Runs the Pi and host work of creation and restart and returns when it
  // has ended; empty: as a task on the blocking pool. An exception it lets
  // through fails the command as a task that could not complete.
  std::function<void(const std::function<void()>&)> run_blocking;
  // Nanoseconds since the Unix epoch; empty: the system clock.
  std::function<uint64_t()> clock;
  std::chrono::milliseconds pi_time_limit = kPiProvisioningTimeLimit;
};

// What the Desktop Conversation lifecycle works with for one call. The host
// access's bound home is used by one thread at a time.
struct DesktopLifecycleContext {
  JourneyProjectionPersistenceState& stripes;
  solvan_host_bridge::HostAccess host;
  TaskPool& blocking_pool;
  DesktopLifecycleHooks hooks = {};
};

// A generation's Pi session and Solvan conversation, as the shared
// provisioning step made them.
struct ProvisionedGeneration {
  std::string pi_session_id;
  std::string pi_session_file;
  std::string solvan_conversation_id;
};

// The shared provisioning step, blocking on the calling thread: the Pi
// session `requested_id` named `pi_name` in "pi-sessions" of the per-home
// state folder, its reported id compared with the requested one
// (`diverged` when they differ, before any Solvan conversation is made),
// then the Solvan conversation of that session file titled `solvan_name`.
Result<ProvisionedGeneration> provision_desktop_generation(const DesktopLifecycleContext& context,
                                                           std::string_view journey_id, std::string_view requested_id,
                                                           std::string_view pi_name, std::string_view solvan_name,
                                                           std::string_view diverged);

// Sets a record's phase to "provisioned" with the identities made.
void mark_provisioned(ordered_json& record, const ProvisionedGeneration& made);

// The publishing steps every creation, reset and their recoveries share.
// The catalog at `catalog_path` read under the Journey's catalog stripe,
// which `stripe` holds from then on.
Result<ordered_json> load_catalog_under_stripe(const DesktopLifecycleContext& context, std::string_view journey_id,
                                               const std::filesystem::path& catalog_path,
                                               std::optional<PoisonMutex::Guard>& stripe);
// A provisioned creation record checked as its publish needs
// (validate_provisioned_desktop_conversation_creation), and the catalog
// entry it publishes.
Result<ordered_json> provisioned_creation_entry(const DesktopLifecycleContext& context, const ordered_json& record,
                                                std::string_view journey_id);
// The catalog's entries, with room for one more: kCatalogEntriesInvalid
// when they are not a list, `full` when they are at the catalog's bound.
Result<ordered_json*> entries_with_room(ordered_json& catalog, std::string_view full);
// The changed catalog written: `full` when it passed its bound, `failure`
// (with the error's kind) for any other failure.
Status publish_catalog(const DesktopLifecycleContext& context, const std::filesystem::path& catalog_path,
                       const ordered_json& catalog, std::string_view full, std::string_view failure);
// The pending record removed: `failure` (with the error's kind) when it
// could not be.
Status settle_pending_record(const DesktopLifecycleContext& context, const std::filesystem::path& path,
                             std::string_view failure);

// Fails with `other_channel` unless the record's `runtimeChannel` is this
// build's record name; the runtime profile's failure passes on.
Status check_record_runtime_channel(BoundHome& home, const ordered_json& record, std::string_view other_channel);

// Nothing pending, the entry the finished creation published (or found
// published), or the failure; runs the Pi child and the host calls on the
// calling thread.
// REQUIRES: the Journey's lifecycle lease held.
Result<std::optional<ordered_json>> recover_pending_desktop_conversation_creation(
    const DesktopLifecycleContext& context, std::string_view journey_id);

// The same for a reset: the switched entry.
Result<std::optional<ordered_json>> recover_pending_desktop_conversation_reset(const DesktopLifecycleContext& context,
                                                                               std::string_view journey_id);

// The same for a deletion: the deleted conversation's id. A "reserved"
// record is never finished here (the host refuses deletions), and nothing
// is removed in that phase.
Result<std::optional<std::string>> recover_pending_desktop_conversation_deletion(const DesktopLifecycleContext& context,
                                                                                 std::string_view journey_id);

// Removes the entry's Pi session files lying directly in "pi-sessions" of
// the per-home state folder (any other place is refused, never touched),
// then its segment and projection folders. What is already gone is
// skipped; the first failure ends it.
Status remove_desktop_conversation_files(const DesktopLifecycleContext& context, std::string_view journey_id,
                                         const ordered_json& entry);

// The command: when no other lifecycle operation holds the Journey, the
// creation, reset and deletion recoveries under the lease, in that order
// (the first failure is the answer); then the catalog as stored.
// REQUIRES: SERIAL held.
Result<ordered_json> load_desktop_conversation_catalog(const DesktopLifecycleContext& context,
                                                       JourneyProvisioningState& provisioning,
                                                       std::string_view journey_id);

}  // namespace quillmar
