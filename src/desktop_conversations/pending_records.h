// The pending-operation records of a Journey's Desktop Conversations, kept
// beside its catalog in "conversation-spaces"/<journeyId>: a creation
// ("pending-creation.json") and a reset ("pending-reset.json"), each written
// in phase "reserved" before its first outside effect and in phase
// "provisioned" once the Pi session and the Solvan conversation exist, and a
// deletion ("pending-deletion.json"). Every record is a free-form JSON
// object stored pretty-printed with its keys in ascending order; members
// the validators do not name are carried along.
//
// REQUIRES for every writer: the Journey's lifecycle lease held.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "home_state/home_state.h"
#include "journey_persistence/persistence_stripes.h"
#include "solvan_host_bridge/solvan_host_bridge.h"
#include "support/json.h"
#include "support/result.h"

namespace quillmar {

inline constexpr const char* kPendingCreationFileName = "pending-creation.json";
inline constexpr const char* kPendingResetFileName = "pending-reset.json";
inline constexpr const char* kPendingDeletionFileName = "pending-deletion.json";

inline constexpr uint64_t kPendingCreationMaxBytes = 65536;
inline constexpr uint64_t kPendingResetMaxBytes = 65536;
inline constexpr uint64_t kPendingDeletionMaxBytes = 262144;

inline constexpr std::string_view kCatalogHasNoParent = "Desktop Conversation catalog has no parent.";

inline constexpr std::string_view kCreationAuthorityInvalid =
    "Pending Desktop Conversation creation authority is invalid.";
inline constexpr std::string_view kCreationNotProvisioned = "Pending Desktop Conversation creation is not provisioned.";
inline constexpr std::string_view kCreationStorageUncreatable =
    "Could not create Desktop Conversation creation storage.";
inline constexpr std::string_view kCreationWriteFailed =
    "Could not durably publish Desktop Conversation creation phase.";

inline constexpr std::string_view kResetAuthorityInvalid = "Pending Desktop Conversation reset authority is invalid.";
inline constexpr std::string_view kResetNotProvisioned = "Pending Desktop Conversation reset is not provisioned.";
inline constexpr std::string_view kResetStorageUncreatable = "Could not create Desktop Conversation reset storage.";
inline constexpr std::string_view kResetWriteFailed = "Could not durably publish Desktop Conversation reset phase.";
inline constexpr std::string_view kResetTargetUnavailable = "Desktop Conversation reset target is unavailable.";
inline constexpr std::string_view kResetTargetNoAuthority = "Desktop Conversation reset target has no authority.";
inline constexpr std::string_view kResetTargetStale = "Desktop Conversation reset target became stale.";
inline constexpr std::string_view kResetHistoryUnavailable =
    "Desktop Conversation reset generation history is unavailable.";
inline constexpr std::string_view kResetHistoryInvalid = "Desktop Conversation reset generation history is invalid.";
inline constexpr std::string_view kResetPriorUnavailable = "Desktop Conversation prior generation is unavailable.";

inline constexpr std::string_view kDeletionAuthorityInvalid =
    "Pending Desktop Conversation deletion authority is invalid.";
inline constexpr std::string_view kDeletionTargetInvalid =
    "Pending Desktop Conversation deletion target authority is invalid.";
inline constexpr std::string_view kDeletionGenerationsInvalid =
    "Pending Desktop Conversation deletion generations are invalid.";
inline constexpr std::string_view kDeletionStorageUncreatable =
    "Could not create Desktop Conversation deletion storage.";
inline constexpr std::string_view kDeletionWriteFailed = "Could not durably publish Desktop Conversation deletion.";

// The bytes every record is stored as: pretty-printed, keys ascending.
std::string serialize_pending_record(const ordered_json& record);

// The record's file beside the catalog of `journey_id` (the catalog path's
// sentences pass on; a catalog path without a folder gives
// kCatalogHasNoParent).
Result<std::filesystem::path> desktop_conversation_creation_path(BoundHome& home, std::string_view journey_id);
Result<std::filesystem::path> desktop_conversation_reset_path(BoundHome& home, std::string_view journey_id);
Result<std::filesystem::path> desktop_conversation_deletion_path(BoundHome& home, std::string_view journey_id);

// --- Creation ---------------------------------------------------------------

// Every invariant of a creation record of `journey_id`, in either phase:
// kCreationAuthorityInvalid, except a text `sourceConversationId` that
// sanitize_session_id refuses, which gives that sentence and is judged only
// once every other rule passed.
Status validate_desktop_conversation_creation(const ordered_json& record, std::string_view journey_id);

// Validates, creates the folder, then replaces the file durably with the
// next number of `stripes`' sequence (kCreationWriteFailed; the old file,
// or none, stays).
Status write_desktop_conversation_creation(const std::filesystem::path& path, const ordered_json& record,
                                           std::string_view journey_id, JourneyProjectionPersistenceState& stripes);

// The record validated, then in phase "provisioned" with `piSessionId` equal
// to `requestedPiSessionId` (kCreationNotProvisioned; neither the file nor
// the host is touched before this passes), its Pi session file accepted for
// that id, and its Solvan conversation known to the host ("inspect").
Status validate_provisioned_desktop_conversation_creation(solvan_host_bridge::HostAccess host,
                                                          const ordered_json& record, std::string_view journey_id);

// The catalog entry of a provisioned record: generation 1 ready, every time
// the record's `createdAt`, `messageCount` 0; keys ascending.
Result<ordered_json> desktop_conversation_entry_from_creation(const ordered_json& record, std::string_view journey_id);

// --- Reset ------------------------------------------------------------------

// Every invariant of a reset record of `journey_id`: kResetAuthorityInvalid.
Status validate_desktop_conversation_reset(const ordered_json& record, std::string_view journey_id);

// Validates, creates the folder, then replaces the file durably
// (kResetWriteFailed; the old file, or none, stays).
Status write_desktop_conversation_reset(const std::filesystem::path& path, const ordered_json& record,
                                        std::string_view journey_id, JourneyProjectionPersistenceState& stripes);

// The generation switch of a provisioned record on `catalog`, in place:
// the prior generation closed at the record's `activatedAt`, the next one
// appended ready with its receipt, `activeGeneration`, `updatedAt` and
// `messageCount` 0 set. Answers a copy of the changed entry. On failure the
// catalog is as it was. Writes nothing.
Result<ordered_json> apply_desktop_conversation_reset(ordered_json& catalog, const ordered_json& record,
                                                      std::string_view journey_id);

// --- Deletion ---------------------------------------------------------------

Status validate_desktop_conversation_deletion(const ordered_json& record, std::string_view journey_id);

// Validates, creates the folder, then replaces the file durably
// (kDeletionWriteFailed).
Status write_desktop_conversation_deletion(const std::filesystem::path& path, const ordered_json& record,
                                           std::string_view journey_id, JourneyProjectionPersistenceState& stripes);

// --- Reading ----------------------------------------------------------------

// The sentences of reading one kind of record.
struct PendingRecordTexts {
  std::string_view inspect;    // the path could not be inspected (not absence)
  std::string_view storage;    // not a regular file (a link included) or over the bound
  std::string_view read;       // the read failed
  std::string_view malformed;  // not JSON
};

// The record at `path`, or nothing when no entry is there (judged without
// following a link). Bounded to `max_bytes`; not validated.
Result<std::optional<ordered_json>> read_pending_record(const std::filesystem::path& path, uint64_t max_bytes,
                                                        const PendingRecordTexts& texts);

// Removes a record's file and flushes its folder; a missing file counts as
// removed.
Status remove_pending_record(const std::filesystem::path& path);

}  // namespace quillmar
