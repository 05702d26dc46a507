/*
 * Keeps short JSON Lines histories by reading a whole log, adding records at its end and rewriting
 * it cut to a record limit. The failure, conflict and rebind writers build an object, stamp it and
 * pass it to append_jsonl_record, which sorts the keys. The recovery-skip writer handles the
 * record list itself, because it must look at earlier records before it decides to add one. Since
 * each write replaces the log with what was read a moment before, two writers on one log at the
 * same time could lose a record; the callers have to take turns.
 */
#include "solvan_append_outbox/side_logs.h"

#include <algorithm>
#include <set>

#include "solvan_append_outbox/outbox_store.h"
#include "support/files.h"
#include "support/time.h"
#include "support/unicode.h"
#include "support/utf8.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogVersion = "1.0.0";

// A member of an item as the JSON value it is, null when absent.
ordered_json copied(const ordered_json& item, std::string_view key) {
  const ordered_json* member = json_member(item, key);
  return member != nullptr ? *member : ordered_json(nullptr);
}

// Both members are set by assignment, so values the record already had under these names are
// replaced. Where they land among the other members does not matter, as append_jsonl_record sorts
// the keys afterwards.
ordered_json stamped(ordered_json record) {
  record["recordedAt"] = format_rfc3339_millis(now_utc());
  record["schemaVersion"] = kLogVersion;
  return record;
}

void write_log(const fs::path& path, const std::vector<ordered_json>& records, size_t keep) {
  // Records run oldest first, so the surplus is cut from the front: with 70 records and a keep of
  // 64, first is 6 and records 0 to 5 are dropped. The comparison comes first because an unsigned
  // 10 - 64 would wrap to a huge index.
  const size_t first = records.size() > keep ? records.size() - keep : 0;
  std::string text;
  for (size_t i = first; i < records.size(); ++i) text += write_compact(records[i]) + "\n";
  ReplaceOptions options;
  // replace_extension takes ".jsonl" off and puts ".jsonl.tmp" on, so "x.jsonl" becomes
  // "x.jsonl.tmp". The name is the same for each write of a log, another reason why writers must
  // not overlap.
  options.temporary = fs::path(path).replace_extension(".jsonl.tmp");
  options.sync_file = false;
  options.sync_folder = false;
  options.mode = 0666;
  (void)replace_file(path, text, options);
}

// The member names of `a` and `b` (each when an object), ascending.
std::set<std::string> member_names(const ordered_json& a, const ordered_json& b) {
  // The set gives the ascending order and holds a name found in both values once, so no member is
  // compared or reported twice.
  std::set<std::string> names;
  for (const ordered_json* value : {&a, &b}) {
    if (!value->is_object()) continue;
    for (auto it = value->begin(); it != value->end(); ++it) names.insert(it.key());
  }
  return names;
}

// Null stands for both an absent member and one that is not an array, so callers have a single
// case for "no messages to walk through".
const ordered_json* messages_of(const ordered_json& item) {
  const ordered_json* messages = json_member(item, "messages");
  return messages != nullptr && messages->is_array() ? messages : nullptr;
}

}  // namespace

// The views point into the bytes of `text`, which must outlive them. "a\r\nb\n" gives "a" and "b",
// "\n" gives one empty line, and empty text gives none.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    // On a last line without a newline, end is npos and substr takes everything that is left; the
    // next statement then empties text, which ends the loop.
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

std::vector<ordered_json> read_bounded_jsonl_records(const fs::path& path) {
  std::vector<ordered_json> records;
  Result<std::string> text = read_bounded_file(path, kSideLogMaxBytes);
  // The check covers the whole text, so one invalid byte discards all records, while a line that
  // merely fails to parse is skipped alone further down.
  if (!text || !is_valid_utf8(*text)) return records;
  for (std::string_view line : text_lines(*text)) {
    if (is_blank(line)) continue;
    Result<ordered_json> value = parse_strict_json(line);
    if (value) records.push_back(std::move(*value));
  }
  return records;
}

void append_jsonl_record(const fs::path& path, const ordered_json& record, size_t keep) {
  std::vector<ordered_json> records = read_bounded_jsonl_records(path);
  records.push_back(sorted_keys(record));
  write_log(path, records, keep);
}

Error record_solvan_append_failure(const fs::path& failures_log, std::string_view code, std::string_view detail,
                                   const ordered_json& item, std::chrono::milliseconds elapsed) {
  // Keeps the end of a long detail: of 5000 bytes, substr(904) leaves the last 4096. The cut can
  // fall inside a multi-byte character, which is why the tail goes through lossy_utf8 before it
  // enters the record.
  std::string_view tail = detail.size() > kFailureTailBytes ? detail.substr(detail.size() - kFailureTailBytes) : detail;
  // A negative elapsed time is stored as 0, because the cast to uint64_t would turn -1 into an
  // enormous number. timedOut follows from the code alone, and exitCode is null in each record.
  ordered_json record = {{"conversationId", copied(item, "conversationId")},
                         {"elapsedMs", elapsed.count() < 0 ? 0 : static_cast<uint64_t>(elapsed.count())},
                         {"exitCode", nullptr},
                         {"generation", copied(item, "generation")},
                         {"itemId", copied(item, "itemId")},
                         {"journeyId", copied(item, "journeyId")},
                         {"reason", code},
                         {"runId", copied(item, "runId")},
                         {"stderrTail", lossy_utf8(tail)},
                         {"timedOut", code == "solvan_append_timed_out"}};
  // The append reports nothing back, so the caller receives the same Error whether or not the
  // record reached the disk.
  append_jsonl_record(failures_log, stamped(std::move(record)), kFailuresLogRecords);
  return fail(std::string(code));
}

// Works in two passes, and a message difference can show in both. If one item has one message and
// the other two, and the first differs in content, the result is "messages",
// "messages[0].content", "messages[1]".
std::vector<std::string> differing_item_keys(const ordered_json& existing, const ordered_json& candidate) {
  std::vector<std::string> keys;
  for (const std::string& name : member_names(existing, candidate)) {
    if (!json_members_equal(json_member(existing, name), json_member(candidate, name))) keys.push_back(name);
  }
  const ordered_json* ours = messages_of(existing);
  const ordered_json* theirs = messages_of(candidate);
  if (theirs != nullptr) {
    const size_t held = ours != nullptr ? ours->size() : 0;
    for (size_t i = 0; i < std::max(held, theirs->size()); ++i) {
      const std::string position = "messages[" + std::to_string(i) + "]";
      // This also guards the dereference of ours below: when ours is null, held is 0, so each
      // position leaves the loop body here.
      if (i >= held || i >= theirs->size()) {
        keys.push_back(position);
        continue;
      }
      const ordered_json& a = (*ours)[i];
      const ordered_json& b = (*theirs)[i];
      // member_names ignores values that are not objects, so two messages that are plain strings
      // yield no entry here; their difference shows only as the top-level "messages".
      for (const std::string& name : member_names(a, b)) {
        if (!json_members_equal(json_member(a, name), json_member(b, name))) keys.push_back(position + "." + name);
      }
    }
  } else if (ours != nullptr) {
    for (size_t i = 0; i < ours->size(); ++i) keys.push_back("messages[" + std::to_string(i) + "]");
  }
  return keys;
}

void record_solvan_append_conflict(const fs::path& outbox_path, std::string_view site, const ordered_json& existing,
                                   const ordered_json& candidate) {
  // itemId and journeyId are taken from the candidate; those of the existing item can be read from
  // its full copy in the record.
  ordered_json record = {{"candidate", candidate},
                         {"differingKeys", differing_item_keys(existing, candidate)},
                         {"existing", existing},
                         {"itemId", copied(candidate, "itemId")},
                         {"journeyId", copied(candidate, "journeyId")},
                         {"site", site}};
  append_jsonl_record(beside_outbox(outbox_path, kConflictsLog), stamped(std::move(record)), kSideLogRecords);
}

void record_solvan_append_journey_rebind(const fs::path& outbox_path, const ordered_json& item,
                                         const std::optional<std::string>& previous_journey_id) {
  ordered_json record = {{"conversationId", copied(item, "conversationId")},
                         {"generation", copied(item, "generation")},
                         {"itemId", copied(item, "itemId")},
                         {"journeyId", copied(item, "journeyId")},
                         {"previousJourneyId", text_or_null(previous_journey_id)},
                         {"runId", copied(item, "runId")},
                         {"threadId", copied(item, "threadId")}};
  append_jsonl_record(beside_outbox(outbox_path, kRebindsLog), stamped(std::move(record)), kSideLogRecords);
}

// Compares a skip with the newest matching record only, not with all of them. If the log last says
// "a" for a run, another "a" adds nothing, but "b" followed by "a" adds two records, so the log
// shows each change of reason.
void record_solvan_append_recovery_skips(const fs::path& outbox_path, std::string_view journey_id,
                                         const std::vector<RecoverySkip>& skips, uint64_t recovered) {
  const fs::path log = beside_outbox(outbox_path, kRecoverySkipsLog);
  std::vector<ordered_json> records = read_bounded_jsonl_records(log);
  // Taken once, so all records added by one call carry the same time.
  const std::string recorded_at = format_rfc3339_millis(now_utc());
  bool added = false;
  for (const RecoverySkip& skip : skips) {
    // Searching from the back finds the newest record first, including one pushed earlier in this
    // loop. The iterator is not used after push_back, which may invalidate it.
    auto newest = std::find_if(records.rbegin(), records.rend(), [&](const ordered_json& record) {
      return json_text_equals(record, "journeyId", journey_id) && json_text_equals(record, "runId", skip.run_id);
    });
    if (newest != records.rend() && json_text_equals(*newest, "reason", skip.reason)) continue;
    // This path bypasses stamped and append_jsonl_record, so the time and version are set here and
    // the keys are written out in ascending order by hand. A new member has to go in its sorted
    // place.
    records.push_back(ordered_json{{"journeyId", journey_id},
                                   {"reason", skip.reason},
                                   {"recordedAt", recorded_at},
                                   {"recoveredInSameAttempt", recovered},
                                   {"runId", skip.run_id},
                                   {"schemaVersion", kLogVersion}});
    added = true;
  }
  if (added) write_log(log, records, kSideLogRecords);
}

std::vector<ordered_json> journey_log_records(const fs::path& log, std::string_view journey_id) {
  std::vector<ordered_json> kept;
  // The temporary vector lives until the loop ends, so matching records can be moved out of it
  // instead of copied.
  for (ordered_json& record : read_bounded_jsonl_records(log)) {
    if (json_text_equals(record, "journeyId", journey_id)) kept.push_back(std::move(record));
  }
  return kept;
}

}  // namespace quillmar
