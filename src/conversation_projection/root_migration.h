// The Journey's own thread taking over a conversation kept in the older
// one-file-per-Journey layout: the Journey-level file is copied byte for
// byte to the generation file, proved by a migration receipt beside it,
// and checked against both on every later load. The Journey-level file is
// never changed or removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace quillmar {

inline constexpr uint64_t kMigrationReceiptMaxBytes = 65536;

// The receipt beside `generation_file`: "generation-N.json" gives
// "generation-N.migration-receipt.json".
std::filesystem::path root_migration_receipt_path(const std::filesystem::path& generation_file);

// The projection for `generation` of the Journey's own thread `thread_id`:
// nothing when neither file exists; the generation file's text, after
// migrating the Journey-level file into it (when only that exists) or
// finishing or verifying an earlier migration. `temporary_number` (the
// clock's nanoseconds) numbers the durable writes, n and n + 1. Codes:
// kProjectionInvalid, kProjectionUnavailable, kProjectionAuthorityMismatch,
// kProjectionMigrationVerificationFailed (projection_load.h). A failure keeps
// what was written; nothing is ever deleted.
Result<std::optional<std::string>> load_or_migrate_root_projection_at(const std::filesystem::path& generation_file,
                                                                      const std::filesystem::path& journey_file,
                                                                      std::string_view journey_id,
                                                                      std::string_view thread_id, uint64_t generation,
                                                                      uint64_t temporary_number);

}  // namespace quillmar
