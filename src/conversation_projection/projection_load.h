// Reading a thread generation's stored conversation projection: the text as
// stored for the page, and the reduced copy that settlement reads without
// the messages. The stored text is never changed here, except by the root
// projection migration (root_migration.h) when the Journey's own thread is
// loaded without a thread id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "home_state/home_state.h"
#include "journey_persistence/durable_write.h"
#include "support/json.h"
#include "support/result.h"

namespace quillmar {

// The conversation projection store's codes.
inline constexpr std::string_view kProjectionUnavailable = kDurableWriteUnavailable;
inline constexpr std::string_view kProjectionInvalid = "dedicated_projection_invalid";
inline constexpr std::string_view kProjectionAuthorityMissing = "dedicated_projection_authority_missing";
inline constexpr std::string_view kProjectionAuthorityMismatch = "dedicated_projection_authority_mismatch";
inline constexpr std::string_view kProjectionMigrationVerificationFailed =
    "dedicated_projection_migration_verification_failed";

// Whether an entry is at `path`, following links: true, false for no entry
// (ENOENT or ENOTDIR, so a dangling link too), or kProjectionUnavailable
// when the query fails otherwise.
Result<bool> projection_entry_exists(const std::filesystem::path& path);

// The whole text of the projection at `path`, not following a link:
// kProjectionUnavailable when it cannot be examined or read or is not UTF-8,
// kProjectionInvalid when it is not a regular file or is larger than
// kProjectionMaxBytes.
Result<std::string> read_projection(const std::filesystem::path& path);

// The whole text of the stored projection at `path`, following links, within
// kProjectionMaxBytes and never blocking on a FIFO: kProjectionInvalid for a
// larger file or one that is not regular, kProjectionUnavailable when it
// cannot be found or read or is not UTF-8.
Result<std::string> read_projection_through_links(const std::filesystem::path& path);

// read_projection when an entry is there (projection_entry_exists), nothing
// when none is.
Result<std::optional<std::string>> read_stored_projection(const std::filesystem::path& path);

// The stored projection of the thread generation, as stored, or nothing.
// With a thread id the file is found through the thread document and never
// changed. Without one the Journey's own thread is meant: its thread document
// must name the Journey (kProjectionAuthorityMismatch) and a thread
// (kProjectionAuthorityMissing, also when it cannot be read), and the load
// goes through load_or_migrate_root_projection_at.
Result<std::optional<std::string>> load_dedicated_journey_conversation(BoundHome& home, std::string_view journey_id,
                                                                       uint64_t generation,
                                                                       const std::optional<std::string>& thread_id);

// The reduced copy of a parsed projection as one compact line:
// `schemaVersion` and `savedAt` (null when absent) and a `conversation`
// keeping `id`, `journeyId`, `createdAt`, `liveIdentity` and `reconciliation`
// where present, with `messages` empty; keys ascending at every level;
// written from `projection` without copying it. kProjectionInvalid unless
// `conversation` is an object.
Result<std::string> projection_settlement_metadata_line(const ordered_json& projection);

// The reduced copy of the stored projection as one compact line, or nothing
// when none is stored. Not JSON is kProjectionInvalid.
Result<std::optional<std::string>> load_dedicated_journey_conversation_metadata(BoundHome& home,
                                                                                std::string_view journey_id,
                                                                                uint64_t generation,
                                                                                std::string_view thread_id);

}  // namespace quillmar
