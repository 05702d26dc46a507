// The outbox document "solvan-append-outbox.json" in the per-home state
// folder: the append items still owed to the bound Solvan home, oldest
// first. Every operation reads and checks the whole document; a change
// writes it whole by atomic replacement with file and folder flushes.
//
// Locking: every read-check-write of the document happens under the outbox
// lock (lock_outbox); the reader and writer take no lock themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "home_state/home_state.h"
#include "solvan_append_outbox/outbox_state.h"
#include "support/json.h"
#include "support/poison_mutex.h"
#include "support/result.h"

namespace quillmar {

inline constexpr const char* kOutboxFileName = "solvan-append-outbox.json";
inline constexpr std::string_view kOutboxVersion = "1.0.0";
inline constexpr uint64_t kOutboxMaxBytes = 67108864;
inline constexpr size_t kOutboxMaxItems = 16384;

inline constexpr std::string_view kOutboxInvalid = "solvan_append_outbox_invalid";
inline constexpr std::string_view kOutboxUnavailable = "solvan_append_outbox_unavailable";
inline constexpr std::string_view kOutboxFull = "solvan_append_outbox_full";

// Takes the outbox lock. A lock an earlier holder left by an exception is
// released at once: kOutboxUnavailable.
Result<PoisonMutex::Guard> lock_outbox(SolvanAppendOutboxState& state);

// <per-home state folder>/solvan-append-outbox.json; the folder's failure
// text unchanged.
Result<std::filesystem::path> solvan_append_outbox_path(BoundHome& home);

// `outbox_path` with its file name replaced by `name` (a side log beside it).
std::filesystem::path beside_outbox(const std::filesystem::path& outbox_path, std::string_view name);

// The checked document; never writes. No entry (a dangling link included),
// a link loop, or a folder on the way that is missing or closed reads as an
// empty document stamped now. Any other failure to examine or read the path
// is kOutboxUnavailable. A symbolic link, folder or other non-regular file,
// more than kOutboxMaxBytes, text that is not one JSON value, a
// `schemaVersion` other than "1.0.0" or no `items` array of at most
// kOutboxMaxItems: kOutboxInvalid; an item that fails its check: that
// item's code.
Result<ordered_json> read_solvan_append_outbox(const std::filesystem::path& path);

// Stamps `savedAt` and replaces the file with the document pretty-printed,
// keys ascending at every level, through "solvan-append-outbox.json.tmp"
// (flushed) and a flush of the folder. kOutboxFull when the text would be
// longer than kOutboxMaxBytes (nothing touched); kOutboxUnavailable when a
// folder, the temporary, the rename or a flush fails. A failed folder flush
// is reported after the file already holds the new document.
Status write_solvan_append_outbox(const std::filesystem::path& path, ordered_json document);

// The outbox of the bound home read under its lock, the lock still held.
struct LockedOutbox {
  PoisonMutex::Guard lock;
  std::filesystem::path path;
  ordered_json document;
};

// Takes the outbox lock, resolves the path and reads the outbox; the first
// failure of the three is the result, and the lock is released with it.
Result<LockedOutbox> read_locked_outbox(SolvanAppendOutboxState& state, BoundHome& home);

// The stored items of a document read_solvan_append_outbox accepted.
const ordered_json& outbox_items(const ordered_json& document);

}  // namespace quillmar
