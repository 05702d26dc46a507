/*
 * Loads a generation's projection, first copying it from the older Journey-level file when only
 * that one exists. A copy is validated, written, read back and compared, and only then recorded in
 * a receipt beside it; the source stays in place. Later loads compare whichever of the three files
 * exist and fail on disagreement instead of choosing one. An interruption between copy and receipt
 * is completed by the next load that finds both projections equal.
 */
#include "conversation_projection/root_migration.h"

#include <sys/stat.h>

#include "conversation_projection/projection_load.h"
#include "journey_persistence/durable_write.h"
#include "support/files.h"
#include "support/hash.h"
#include "support/json.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

Error code(std::string_view text) { return fail(std::string(text)); }

// lstat looks at the entry itself, where stat would follow the link. A failed query gives false,
// leaving missing or unreadable entries to projection_entry_exists.
bool is_link(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The projection speaks for this Journey's own thread at this generation.
Status validate_projection(std::string_view text, std::string_view journey_id, std::string_view thread_id,
                           uint64_t generation) {
  Result<ordered_json> projection = parse_strict_json(text);
  if (!projection || !projection->is_object()) return code(kProjectionInvalid);
  const ordered_json* conversation = json_member(*projection, "conversation");
  if (conversation == nullptr || !conversation->is_object()) return code(kProjectionInvalid);
  const ordered_json* live = json_member(*conversation, "liveIdentity");
  if (live == nullptr || !live->is_object()) return code(kProjectionInvalid);
  // Wrong shape was reported as invalid above; from here a well-formed projection of another
  // Journey, thread or generation is a mismatch. A missing or unusable generation yields an empty
  // optional, which never equals a number.
  if (!json_text_equals(*conversation, "journeyId", journey_id) || !json_text_equals(*live, "journeyId", journey_id) ||
      !json_text_equals(*live, "harnessConversationId", thread_id) ||
      json_non_negative_integer(json_member(*live, "generation")) != generation) {
    return code(kProjectionAuthorityMismatch);
  }
  return {};
}

// read_projection, then validate_projection.
Result<std::string> read_valid_projection(const fs::path& path, std::string_view journey_id, std::string_view thread_id,
                                          uint64_t generation) {
  Result<std::string> text = read_projection(path);
  if (!text) return text.failure();
  if (Status valid = validate_projection(*text, journey_id, thread_id, generation); !valid) return valid.failure();
  return text;
}

Status publish_receipt(const fs::path& generation_file, std::string_view bytes, std::string_view journey_id,
                       std::string_view thread_id, uint64_t generation, uint64_t temporary_number) {
  // The hash covers the exact projection bytes, so validate_receipt can later tie this receipt to
  // that content. `sourceRetained` is true because the migration does not delete the Journey-level
  // file.
  const ordered_json receipt{{"generation", generation},
                             {"journeyId", journey_id},
                             {"kind", "root_projection_compatibility"},
                             {"payloadSha256", sha256_hex(bytes)},
                             {"schemaVersion", "1.0.0"},
                             {"sourceRetained", true},
                             {"threadId", thread_id}};
  return write_durable_projection_at(root_migration_receipt_path(generation_file), write_pretty(receipt),
                                     temporary_number);
}

Status validate_receipt(const fs::path& path, std::string_view bytes, std::string_view journey_id,
                        std::string_view thread_id, uint64_t generation) {
  // Failures to read, parse or match all come back as kProjectionInvalid, so callers cannot tell
  // them apart.
  Result<std::string> text = read_bounded_file(path, kMigrationReceiptMaxBytes);
  if (!text) return code(kProjectionInvalid);
  Result<ordered_json> receipt = parse_strict_json(*text);
  if (!receipt || !receipt->is_object()) return code(kProjectionInvalid);
  const ordered_json* retained = json_member(*receipt, "sourceRetained");
  // The hash is computed again from the projection just loaded, so a receipt written for other
  // content does not match even when its ids and generation do.
  const bool matches =
      json_text_equals(*receipt, "schemaVersion", "1.0.0") &&
      json_text_equals(*receipt, "kind", "root_projection_compatibility") &&
      json_text_equals(*receipt, "journeyId", journey_id) && json_text_equals(*receipt, "threadId", thread_id) &&
      json_non_negative_integer(json_member(*receipt, "generation")) == generation && retained != nullptr &&
      retained->is_boolean() && retained->get<bool>() && json_text_equals(*receipt, "payloadSha256", sha256_hex(bytes));
  if (!matches) return code(kProjectionInvalid);
  return {};
}

}  // namespace

fs::path root_migration_receipt_path(const fs::path& generation_file) {
  fs::path receipt = generation_file;
  // Only the last extension is replaced, and the dot is supplied: generation-3.json becomes
  // generation-3.migration-receipt.json in the same folder.
  receipt.replace_extension("migration-receipt.json");
  return receipt;
}

Result<std::optional<std::string>> load_or_migrate_root_projection_at(const fs::path& generation_file,
                                                                      const fs::path& journey_file,
                                                                      std::string_view journey_id,
                                                                      std::string_view thread_id, uint64_t generation,
                                                                      uint64_t temporary_number) {
  // Checked before anything is read or written, so that neither path is followed through a link to
  // another file.
  if (is_link(generation_file) || is_link(journey_file)) return code(kProjectionInvalid);
  // Only a missing entry counts as absent: a failed query must not let a
  // copy overwrite what is there, nor hide a file that still needs moving.
  Result<bool> generation_exists = projection_entry_exists(generation_file);
  if (!generation_exists) return generation_exists.failure();

  if (!*generation_exists) {
    Result<bool> journey_exists = projection_entry_exists(journey_file);
    if (!journey_exists) return journey_exists.failure();
    // An empty optional means that neither file exists, which is a normal result and not a
    // failure.
    if (!*journey_exists) return std::optional<std::string>();
    // The source is validated before the folder or the copy is created, so a projection of another
    // thread leaves nothing behind.
    Result<std::string> source = read_valid_projection(journey_file, journey_id, thread_id, generation);
    if (!source) return source.failure();
    if (Status made = create_folder(generation_file.parent_path(), 0777); !made) return code(kProjectionUnavailable);
    if (Status copied = write_durable_projection_at(generation_file, *source, temporary_number); !copied) {
      return copied.failure();
    }
    // The file is read back because the receipt must vouch for what is stored, not for what was
    // meant to be written.
    Result<std::string> copy = read_projection(generation_file);
    if (!copy) return copy.failure();
    if (*copy != *source) return code(kProjectionMigrationVerificationFailed);
    // The receipt takes the next temporary number, apart from the one used for the copy, so a
    // caller has to keep both `temporary_number` and the one after it free.
    if (Status published =
            publish_receipt(generation_file, *copy, journey_id, thread_id, generation, temporary_number + 1);
        !published) {
      return published.failure();
    }
    return std::optional<std::string>(std::move(*copy));
  }

  Result<std::string> text = read_valid_projection(generation_file, journey_id, thread_id, generation);
  if (!text) return text.failure();
  Result<bool> journey_exists = projection_entry_exists(journey_file);
  if (!journey_exists) return journey_exists.failure();
  const fs::path receipt = root_migration_receipt_path(generation_file);
  Result<bool> receipt_exists = projection_entry_exists(receipt);
  if (!receipt_exists) return receipt_exists.failure();

  if (!*journey_exists) {
    // A receipt says the source was retained, so a receipt without the source contradicts itself.
    // With neither present, the generation file did not come from a migration and is returned as
    // it is.
    if (*receipt_exists) return code(kProjectionMigrationVerificationFailed);
    return std::optional<std::string>(std::move(*text));
  }
  Result<std::string> source = read_valid_projection(journey_file, journey_id, thread_id, generation);
  if (!source) return source.failure();
  // While both files exist they must be equal byte for byte; a difference in formatting alone is
  // enough to fail.
  if (*source != *text) return code(kProjectionMigrationVerificationFailed);
  // Just one file is written in this case, so the temporary number is used as given.
  if (!*receipt_exists) {
    // A migration that stopped after the copy: finish it.
    if (Status published = publish_receipt(generation_file, *text, journey_id, thread_id, generation, temporary_number);
        !published) {
      return published.failure();
    }
  } else if (Status valid = validate_receipt(receipt, *text, journey_id, thread_id, generation); !valid) {
    return valid.failure();
  }
  return std::optional<std::string>(std::move(*text));
}

}  // namespace quillmar
