/*
 * Keeps a rolling log of settlement timings, one file per Journey. An append checks the new
 * record, loads the old ones, adds the new one at the back, trims from the front first by count
 * and then by bytes, and replaces the file. The Journey's stripe is held from before the read
 * until after the replacement, so two appends that use it cannot overwrite each other's record.
 */
#include "solvan_append_outbox/settlement_timings.h"

#include <deque>
#include <string>

#include "journey_ids/journey_ids.h"
#include "support/files.h"
#include "support/time.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

Error unavailable() { return fail(std::string(kSettlementTimingUnavailable)); }
Error invalid() { return fail(std::string(kSettlementTimingInvalid)); }

// The object test comes first because the later ones look up members. The size limit applies to
// the compact form of the record as given.
Status check_record(const ordered_json& record, std::string_view journey_id) {
  if (!record.is_object()) return invalid();
  if (!json_text_equals(record, "journeyId", journey_id)) return fail(std::string(kSettlementTimingJourneyMismatch));
  const std::string* run_id = json_text_member(record, "runId");
  const ordered_json* phases = json_member(record, "phases");
  if (run_id == nullptr || run_id->empty() || phases == nullptr || !phases->is_array()) return invalid();
  if (write_compact(record).size() > kSettlementTimingRecordMaxBytes) {
    return fail(std::string(kSettlementTimingOversized));
  }
  return {};
}

// The stored records of the old log, or none when it does not read.
std::deque<ordered_json> old_records(const fs::path& path) {
  // A log that cannot be read or parsed yields no records, so the append goes ahead and its
  // replacement starts the log afresh.
  std::deque<ordered_json> records;
  Result<std::string> text = read_bounded_file(path, kSettlementTimingReadMaxBytes);
  if (!text) return records;
  Result<ordered_json> document = parse_strict_json(*text);
  if (!document) return records;
  const ordered_json* stored = json_member(*document, "records");
  if (stored == nullptr || !stored->is_array()) return records;
  for (const ordered_json& record : *stored) records.push_back(record);
  return records;
}

}  // namespace

Status append_settlement_timing(JourneyProjectionPersistenceState& stripes, BoundHome& home,
                                std::string_view journey_id, const ordered_json& record) {
  // The id becomes a file name below, so it must be validated before the path is built.
  if (Result<std::string> checked = sanitize_journey_id(journey_id); !checked) return checked.failure();
  const Result<fs::path>& state = home.state_dir();
  if (!state) return unavailable();
  const fs::path folder = *state / kSettlementTimingsFolder;
  const fs::path path = folder / (std::string(journey_id) + ".json");

  PoisonMutex::Guard stripe = stripes.stripe(journey_id, 0).lock();
  if (stripe.poisoned()) return unavailable();
  if (Status checked = check_record(record, journey_id); !checked) return checked;
  std::deque<ordered_json> records = old_records(path);

  records.push_back(sorted_keys(record));
  while (records.size() > kSettlementTimingRecords) records.pop_front();
  // The compact document is its frame, the records and a comma between two.
  ordered_json frame = {
      {"journeyId", journey_id}, {"records", ordered_json::array()}, {"schemaVersion", kSettlementTimingVersion}};
  // savedAt is left out of this frame and the file is written pretty-printed, so the file is
  // longer than the total counted here.
  const size_t frame_bytes = write_compact(frame).size();
  std::deque<size_t> sizes;
  size_t total = frame_bytes;
  for (const ordered_json& kept : records) {
    sizes.push_back(write_compact(kept).size());
    total += sizes.back() + (sizes.size() > 1 ? 1 : 0);
  }
  // Take a frame of 50 bytes and records of 100, 200 and 300: the total is 50 + 100 + 201 + 301 =
  // 652. Dropping the oldest subtracts 100 and its comma, leaving 551 = 50 + 200 + 301. The last
  // record has no comma and stays even when over the limit, so the newest timing is kept. `sizes`
  // and `records` must shrink together.
  while (total > kSettlementTimingLogMaxBytes && records.size() > 1) {
    total -= sizes.front() + 1;
    sizes.pop_front();
    records.pop_front();
  }

  ordered_json document = {{"journeyId", journey_id},
                           {"records", ordered_json::array()},
                           {"savedAt", format_rfc3339_millis(now_utc())},
                           {"schemaVersion", kSettlementTimingVersion}};
  for (ordered_json& kept : records) document["records"].push_back(sorted_keys(kept));
  const std::string text = write_pretty(document);

  if (!create_folder(folder, 0777)) return unavailable();
  ReplaceOptions options;
  options.temporary = fs::path(path).replace_extension(".json.tmp");
  // With both flushes off, a crash soon after a successful append can lose that append.
  options.sync_file = false;
  options.sync_folder = false;
  options.mode = 0666;
  if (!replace_file(path, text, options)) return unavailable();
  return {};
}

}  // namespace quillmar
