// The outbox's four side logs beside "solvan-append-outbox.json": delivery
// failures, idempotency conflicts, Journey rebinds and the reconciliation's
// skipped turns. One compact JSON object per line, keys ascending, the
// newest records kept. A log is a diagnostic: writing one never changes an
// operation's outcome, and a log that cannot be read counts as empty.
//
// Locking: none of their own; every writer runs under SERIAL.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace quillmar {

inline constexpr const char* kFailuresLog = "solvan-append-failures.jsonl";
inline constexpr const char* kConflictsLog = "solvan-append-conflicts.jsonl";
inline constexpr const char* kRebindsLog = "solvan-append-rebinds.jsonl";
inline constexpr const char* kRecoverySkipsLog = "solvan-append-recovery-skips.jsonl";

inline constexpr size_t kFailuresLogRecords = 200;
inline constexpr size_t kSideLogRecords = 64;  // conflicts, rebinds, recovery skips
// The largest log that is read; a capped log stays far below it.
inline constexpr uint64_t kSideLogMaxBytes = 67108864;
// The standard-error bytes a failure record keeps.
inline constexpr size_t kFailureTailBytes = 4096;

inline constexpr std::string_view kConflictSiteEnqueue = "enqueue";
inline constexpr std::string_view kConflictSiteNormalizeLegacy = "normalize_legacy";
inline constexpr std::string_view kConflictSiteReplaceLegacy = "replace_legacy";

// The lines of `text` split at "\n", each without a "\r" before it; no
// line after a final "\n".
std::vector<std::string_view> text_lines(std::string_view text);

// The records of a log, oldest first: one JSON value per line that is not
// blank and parses (a "\r" before the "\n" dropped). No file, a symbolic
// link or anything but a regular file, more than kSideLogMaxBytes, a read
// failure or text that is not UTF-8: no records. Never blocks, never fails.
std::vector<ordered_json> read_bounded_jsonl_records(const std::filesystem::path& path);

// Adds `record` (keys sorted) at the end of the log, keeps the newest
// `keep`, and rewrites the log through "<name>.tmp" without flushing.
// Every failure is ignored; lines that did not read are gone afterwards.
void append_jsonl_record(const std::filesystem::path& path, const ordered_json& record, size_t keep);

// Writes one failure record for `item` to the failures log: `code` as
// `reason`, the last kFailureTailBytes of `detail` (invalid UTF-8 as U+FFFD),
// the elapsed whole milliseconds. Yields `code` as the delivery's failure.
Error record_solvan_append_failure(const std::filesystem::path& failures_log, std::string_view code,
                                   std::string_view detail, const ordered_json& item,
                                   std::chrono::milliseconds elapsed);

// Where two items differ: the top-level members (ascending), then the
// members of each message position ("messages[1].content"), or the bare
// position ("messages[2]") where only one item has a message.
std::vector<std::string> differing_item_keys(const ordered_json& existing, const ordered_json& candidate);

// One conflict record in the conflicts log beside `outbox_path`.
void record_solvan_append_conflict(const std::filesystem::path& outbox_path, std::string_view site,
                                   const ordered_json& existing, const ordered_json& candidate);

// One rebind record in the rebinds log beside `outbox_path`.
void record_solvan_append_journey_rebind(const std::filesystem::path& outbox_path, const ordered_json& item,
                                         const std::optional<std::string>& previous_journey_id);

// One skipped owed turn of a reconciliation.
struct RecoverySkip {
  std::string run_id;
  std::string reason;
};

// The skips of one reconciliation of `journey_id`, in the order met: a skip
// is added unless the newest record of that Journey and run (those added
// now included) already carries its reason. `recovered` is how many turns
// the same reconciliation moved on. Rewrites the log only when it added a
// record.
void record_solvan_append_recovery_skips(const std::filesystem::path& outbox_path, std::string_view journey_id,
                                         const std::vector<RecoverySkip>& skips, uint64_t recovered);

// The records of the log whose `journeyId` is a string equal to
// `journey_id`, in file order.
std::vector<ordered_json> journey_log_records(const std::filesystem::path& log, std::string_view journey_id);

}  // namespace quillmar
