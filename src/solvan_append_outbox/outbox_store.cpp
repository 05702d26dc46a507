/*
 * Loads and replaces the outbox document, and hands out the lock under which both must happen. A
 * reader goes through read_locked_outbox, which locks, resolves the path and parses, then passes
 * the lock on inside its result. A change keeps that result alive, edits the document and calls
 * the writer with the same path. Reading is all or nothing: one bad item refuses the whole
 * document, so a later write cannot drop items that were not understood.
 */
#include "solvan_append_outbox/outbox_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "solvan_append_outbox/append_item.h"
#include "support/fault_injection.h"
#include "support/files.h"
#include "support/time.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

Error unavailable() { return fail(std::string(kOutboxUnavailable)); }
Error invalid() { return fail(std::string(kOutboxInvalid)); }

// stat() (follow) or lstat(), failing with errno as a fault at Examine says.
int examine(const fs::path& path, struct stat* st, bool follow) {
  // An injected fault sets errno as a real one would, so callers branch on it in the same way.
  if (int error = injected_fault(FaultPoint::Examine)) {
    errno = error;
    return -1;
  }
  return follow ? ::stat(path.c_str(), st) : ::lstat(path.c_str(), st);
}

ordered_json empty_outbox() {
  return ordered_json{{"items", ordered_json::array()},
                      {"savedAt", format_rfc3339_millis(now_utc())},
                      {"schemaVersion", kOutboxVersion}};
}

}  // namespace

Result<PoisonMutex::Guard> lock_outbox(SolvanAppendOutboxState& state) {
  PoisonMutex::Guard guard = state.mutex.lock();
  // Returning the error destroys `guard`, which frees the mutex again.
  if (guard.poisoned()) return unavailable();
  return guard;
}

Result<fs::path> solvan_append_outbox_path(BoundHome& home) {
  const Result<fs::path>& folder = home.state_dir();
  if (!folder) return folder.failure();
  return *folder / kOutboxFileName;
}

fs::path beside_outbox(const fs::path& outbox_path, std::string_view name) {
  return outbox_path.parent_path() / std::string(name);
}

Result<ordered_json> read_solvan_append_outbox(const fs::path& path) {
  struct stat st;
  // The following stat() runs first to tell an absent outbox from one that cannot be examined.
  // With a link to a good file it succeeds, and the lstat() below then sees the link itself and
  // refuses it; a dangling link ends here with ENOENT and reads as empty.
  if (examine(path, &st, /*follow=*/true) != 0) {
    // Nothing stands there, or nothing can be reached through it: no write
    // could read anything back either. Every other failure may hide items.
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR || errno == EACCES) return empty_outbox();
    return unavailable();
  }
  // Something stood there a moment ago, so even ENOENT counts as a failure now and not as an empty
  // outbox.
  if (examine(path, &st, /*follow=*/false) != 0) return unavailable();
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kOutboxMaxBytes) return invalid();

  // The file can change after lstat(), so the read enforces type and size again, and those two
  // failures map to the same code as above.
  Result<std::string> text = read_bounded_file(path, kOutboxMaxBytes);
  if (!text) {
    const ErrorKind kind = text.failure().kind;
    if (kind == ErrorKind::NotRegularFile || kind == ErrorKind::TooLarge) return invalid();
    return unavailable();
  }
  Result<ordered_json> document = parse_strict_json(*text);
  if (!document) return invalid();
  const ordered_json* items = json_member(*document, "items");
  if (items == nullptr || !items->is_array() || items->size() > kOutboxMaxItems) return invalid();
  if (!json_text_equals(*document, "schemaVersion", kOutboxVersion)) return invalid();
  for (const ordered_json& item : *items) {
    if (Status checked = validate_solvan_append_item(item); !checked) return checked.failure();
  }
  return std::move(*document);
}

Status write_solvan_append_outbox(const fs::path& path, ordered_json document) {
  document["savedAt"] = format_rfc3339_millis(now_utc());
  const std::string text = write_pretty(sorted_keys(document));
  // Measured on the final pretty text before any folder or file is touched; exactly
  // kOutboxMaxBytes still passes, matching the reader's limit.
  if (text.size() > kOutboxMaxBytes) return fail(std::string(kOutboxFull));
  if (path.has_parent_path() && !create_folder(path.parent_path(), 0777)) return unavailable();
  ReplaceOptions options;
  // replace_extension swaps the existing ".json", so the full ".json.tmp" is needed to get
  // "solvan-append-outbox.json.tmp".
  options.temporary = fs::path(path).replace_extension(".json.tmp");
  options.mode = 0666;
  if (!replace_file(path, text, options)) return unavailable();
  return {};
}

Result<LockedOutbox> read_locked_outbox(SolvanAppendOutboxState& state, BoundHome& home) {
  Result<PoisonMutex::Guard> lock = lock_outbox(state);
  if (!lock) return lock.failure();
  Result<fs::path> path = solvan_append_outbox_path(home);
  if (!path) return path.failure();
  Result<ordered_json> document = read_solvan_append_outbox(*path);
  if (!document) return document.failure();
  // Moving the guard keeps the mutex held for as long as the caller keeps the result.
  return LockedOutbox{std::move(*lock), std::move(*path), std::move(*document)};
}

// The reference points into `document`, which must outlive it. at() relies on the reader having
// checked that `items` exists.
const ordered_json& outbox_items(const ordered_json& document) { return document.at("items"); }

}  // namespace quillmar
