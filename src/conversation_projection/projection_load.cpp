/*
 * Reads conversation projection files as size-bounded UTF-8 text and returns them whole or reduced
 * to one metadata line. The file readers share one bounded read, which turns its errors into the
 * store's codes; they differ in how they treat links and a missing entry. The loader takes a
 * direct path when given a thread id, and otherwise checks the thread document before handing over
 * to the root migration. The metadata loader reads the file on each call, but takes its line from
 * the kept documents when the bytes are unchanged.
 */
#include "conversation_projection/projection_load.h"

#include <sys/stat.h>

#include <cerrno>

#include "conversation_projection/projection_documents.h"
#include "conversation_projection/projection_paths.h"
#include "conversation_projection/root_migration.h"
#include "journey_thread/journey_thread.h"
#include "journey_thread/lifecycle_lease.h"
#include "support/fault_injection.h"
#include "support/files.h"
#include "support/utf8.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

Error code(std::string_view text) { return fail(std::string(text)); }

// The text of the file at `path` (its last component no link) within
// kProjectionMaxBytes.
Result<std::string> read_projection_text(const fs::path& path) {
  Result<std::string> text = read_bounded_file(path, kProjectionMaxBytes);
  if (!text) {
    const ErrorKind kind = text.failure().kind;
    // Not a regular file, or replaced or grown since it was examined.
    if (kind == ErrorKind::NotRegularFile || kind == ErrorKind::TooLarge) return code(kProjectionInvalid);
    return code(kProjectionUnavailable);
  }
  if (!is_valid_utf8(*text)) return code(kProjectionUnavailable);
  return text;
}

}  // namespace

Result<bool> projection_entry_exists(const fs::path& path) {
  struct stat st;
  if (!fault_injected(FaultPoint::Examine) && ::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return code(kProjectionUnavailable);
}

Result<std::string> read_projection(const fs::path& path) {
  struct stat st;
  if (fault_injected(FaultPoint::Examine) || ::lstat(path.c_str(), &st) != 0) return code(kProjectionUnavailable);
  // The size is checked before any byte is read; a file of exactly kProjectionMaxBytes still
  // passes. lstat describes a link itself, so a link ends here as not regular.
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kProjectionMaxBytes) return code(kProjectionInvalid);
  return read_projection_text(path);
}

Result<std::string> read_projection_through_links(const fs::path& path) {
  std::error_code ec;
  // Links are resolved first because the shared read refuses one as the last component. The
  // error_code overload reports a failed lookup through ec instead of throwing.
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) return code(kProjectionUnavailable);
  return read_projection_text(resolved);
}

// The existence query follows links and the read does not: a dangling link gives nothing, while a
// link to a real file gives kProjectionInvalid. An entry removed between the two steps gives
// kProjectionUnavailable, not nothing.
Result<std::optional<std::string>> read_stored_projection(const fs::path& path) {
  Result<bool> exists = projection_entry_exists(path);
  if (!exists) return exists.failure();
  if (!*exists) return std::optional<std::string>();
  Result<std::string> text = read_projection(path);
  if (!text) return text.failure();
  return std::optional<std::string>(std::move(*text));
}

Result<std::optional<std::string>> load_dedicated_journey_conversation(BoundHome& home, std::string_view journey_id,
                                                                       uint64_t generation,
                                                                       const std::optional<std::string>& thread_id) {
  if (thread_id) {
    Result<fs::path> path = conversation_projection_path(home, journey_id, *thread_id, generation);
    if (!path) return path.failure();
    return read_stored_projection(*path);
  }

  const Result<fs::path>& state = home.state_dir();
  if (!state) return reworded(state.failure(), "Could not resolve app data directory: " + state.error());
  Result<fs::path> generation_file = dedicated_journey_conversation_path_at(*state, journey_id, generation);
  if (!generation_file) return generation_file.failure();
  Result<fs::path> document_path = journey_thread_path(home, journey_id);
  if (!document_path) return document_path.failure();
  Result<ordered_json> document = read_journey_thread_document(*document_path);
  if (!document) return code(kProjectionAuthorityMissing);
  const ordered_json& own = journey_thread_authority(*document);
  // The Journey is compared before the thread is looked for, so a document naming another Journey
  // is a mismatch even when it has no threadId either.
  if (!own.is_object() || !json_text_equals(own, "journeyId", journey_id)) return code(kProjectionAuthorityMismatch);
  const std::string* own_thread = json_text_member(own, "threadId");
  if (own_thread == nullptr) return code(kProjectionAuthorityMissing);
  Result<fs::path> journey_file = legacy_dedicated_journey_conversation_path(home, journey_id);
  if (!journey_file) return journey_file.failure();
  // The thread passed on is the one the document names, since the caller gave none.
  return load_or_migrate_root_projection_at(*generation_file, *journey_file, journey_id, *own_thread, generation,
                                            unix_nanos_now());
}

Result<std::string> projection_settlement_metadata_line(const ordered_json& projection) {
  const ordered_json* conversation = projection.is_object() ? json_member(projection, "conversation") : nullptr;
  if (conversation == nullptr || !conversation->is_object()) return code(kProjectionInvalid);
  // The members in ascending order, as sorted_keys leaves them.
  std::string line = "{\"conversation\":{";
  bool first = true;
  // Writes one member, with a comma before all but the first of its object. Keys go out unescaped,
  // so pass only names that need no escaping.
  auto member = [&](std::string_view key, const ordered_json* value) {
    if (!first) line.push_back(',');
    first = false;
    line.push_back('"');
    line.append(key);
    line.append("\":");
    line.append(value != nullptr ? write_compact_sorted(*value) : "null");
  };
  const ordered_json none_yet = ordered_json::array();
  // The order of this list is the order of the output. Absent members are skipped, but messages is
  // written as [] even when the projection has none. With only an id of "c1" and a schemaVersion
  // of 2, the line is {"conversation":{"id":"c1","messages":[]},"savedAt":null,"schemaVersion":2}.
  for (const char* key : {"createdAt", "id", "journeyId", "liveIdentity", "messages", "reconciliation"}) {
    if (std::string_view(key) == "messages") {
      member(key, &none_yet);
    } else if (const ordered_json* value = json_member(*conversation, key)) {
      member(key, value);
    }
  }
  line.append("},");
  // The comma after the conversation is already written; without this reset savedAt would get a
  // second one.
  first = true;
  member("savedAt", json_member(projection, "savedAt"));
  member("schemaVersion", json_member(projection, "schemaVersion"));
  line.push_back('}');
  return line;
}

Result<std::optional<std::string>> load_dedicated_journey_conversation_metadata(BoundHome& home,
                                                                                std::string_view journey_id,
                                                                                uint64_t generation,
                                                                                std::string_view thread_id) {
  Result<fs::path> path = conversation_projection_path(home, journey_id, thread_id, generation);
  if (!path) return path.failure();
  Result<std::optional<std::string>> text = read_stored_projection(*path);
  // A failed read and an absent projection both go back as they are; only a present text is
  // reduced.
  if (!text || !text->has_value()) return text;
  Result<std::string> line = projection_metadata_line(
      **text, [](const ordered_json& projection) { return projection_settlement_metadata_line(projection); });
  // A text that does not parse and one without a conversation object end in the same code.
  if (!line) return code(kProjectionInvalid);
  return std::optional<std::string>(std::move(*line));
}

}  // namespace quillmar
