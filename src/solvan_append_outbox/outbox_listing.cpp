/*
 * Answers read requests about one Journey with copies that outlive the outbox lock. The item
 * listing checks the id, then lets read_locked_outbox take the lock and load the document, and
 * filters that document into summaries. The log listing takes the same lock and resolves the same
 * path, but uses the path just to find the side log's folder.
 */
#include "solvan_append_outbox/outbox_listing.h"

#include "journey_ids/journey_ids.h"
#include "solvan_append_outbox/outbox_store.h"
#include "solvan_append_outbox/side_logs.h"

namespace quillmar {

ordered_json solvan_append_outbox_summary(const ordered_json& item) {
  ordered_json summary = ordered_json::object();
  for (const char* key :
       {"schemaVersion", "itemId", "journeyId", "threadId", "generation", "conversationId", "createdAt"}) {
    // An absent member and a stored null look alike in the summary, so the keys and their order
    // are the same for any item.
    const ordered_json* member = json_member(item, key);
    summary[key] = member != nullptr ? *member : ordered_json(nullptr);
  }
  return summary;
}

ordered_json journey_outbox_summaries(const ordered_json& document, std::string_view journey_id) {
  ordered_json summaries = ordered_json::array();
  for (const ordered_json& item : outbox_items(document)) {
    if (json_text_equals(item, "journeyId", journey_id)) summaries.push_back(solvan_append_outbox_summary(item));
  }
  return summaries;
}

Result<ordered_json> list_solvan_append_outbox(SolvanAppendOutboxState& outbox, BoundHome& home,
                                               std::string_view journey_id) {
  if (Result<std::string> checked = sanitize_journey_id(journey_id); !checked) return checked.failure();
  // `opened` owns the lock until the function returns, so no writer that honours the lock can
  // replace the file while the summaries are built.
  Result<LockedOutbox> opened = read_locked_outbox(outbox, home);
  if (!opened) return opened.failure();
  return journey_outbox_summaries(opened->document, journey_id);
}

Result<ordered_json> list_solvan_append_log(SolvanAppendOutboxState& outbox, BoundHome& home,
                                            std::string_view journey_id, std::string_view log_name) {
  if (Result<std::string> checked = sanitize_journey_id(journey_id); !checked) return checked.failure();
  Result<PoisonMutex::Guard> lock = lock_outbox(outbox);
  if (!lock) return lock.failure();
  // The outbox document itself is not read here, so an invalid outbox does not stop a side log
  // from being listed.
  Result<std::filesystem::path> path = solvan_append_outbox_path(home);
  if (!path) return path.failure();
  ordered_json records = ordered_json::array();
  for (ordered_json& record : journey_log_records(beside_outbox(*path, log_name), journey_id)) {
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace quillmar
