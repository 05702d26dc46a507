/*
 * Takes one completed exchange as JSON text, checks that it belongs to the given turn, and stores
 * it in the outbox at most once. Checks run from the text alone to those that read files, and a
 * page-built item may then be swapped for its Pi-backed form. Only after that is the outbox lock
 * taken and the locked function called, which reads the whole document, changes it in memory and
 * writes it back.
 */
#include "solvan_append_outbox/enqueue.h"

#include <string>

#include "solvan_append_outbox/append_item.h"
#include "solvan_append_outbox/generation_authority.h"
#include "solvan_append_outbox/outbox_store.h"
#include "solvan_append_outbox/pi_backed_items.h"
#include "solvan_append_outbox/side_logs.h"
#include "turn_authority/authority_checks.h"

namespace quillmar {
namespace {

// The item carries the turn's identity, each member compared exactly.
bool belongs_to(const ordered_json& item, const RunAuthority& authority) {
  return json_text_equals(item, "itemId", authority.turn_id) &&
         json_text_equals(item, "journeyId", authority.journey_id) &&
         json_text_equals(item, "threadId", authority.thread_id) &&
         json_non_negative_integer(json_member(item, "generation")) == authority.generation &&
         json_text_equals(item, "conversationId", authority.solvan_conversation_id);
}

}  // namespace

Status enqueue_solvan_append_item_at(const std::filesystem::path& path, const ordered_json& item) {
  Result<ordered_json> document = read_solvan_append_outbox(path);
  if (!document) return document.failure();
  ordered_json& items = (*document)["items"];
  if (!items.is_array()) return fail(std::string(kOutboxInvalid));
  const ordered_json* item_id = json_member(item, "itemId");
  for (const ordered_json& stored : items) {
    if (!json_members_equal(json_member(stored, "itemId"), item_id)) continue;
    // Repeating an enqueue that already succeeded ends here without a write, so a caller can retry
    // after losing the answer.
    if (json_values_equal(stored, item)) return {};
    record_solvan_append_conflict(path, kConflictSiteEnqueue, stored, item);
    return fail(std::string(kItemConflict));
  }
  // Tested after the scan, so an item already stored still succeeds in a full outbox. With
  // kOutboxMaxItems - 1 items stored, one more new item fits and the next is refused.
  if (items.size() >= kOutboxMaxItems) return fail(std::string(kOutboxFull));
  items.push_back(item);
  return write_solvan_append_outbox(path, std::move(*document));
}

Status enqueue_solvan_append_item(SolvanAppendOutboxState& outbox, JourneyProjectionPersistenceState& stripes,
                                  BoundHome& home, std::string_view payload, const RunAuthority& authority) {
  // The size bound comes before parsing, so an oversized payload is never built into a document.
  if (payload.size() > kAppendItemMaxBytes) return fail(std::string(kAppendItemOversized));
  Result<ordered_json> parsed = parse_strict_json(payload);
  if (!parsed) return fail(std::string(kAppendItemInvalid));
  ordered_json item = std::move(*parsed);
  if (Status checked = validate_solvan_append_item(item); !checked) return checked;
  if (Status checked = validate_run_authority(home, authority); !checked) return checked;
  if (!belongs_to(item, authority)) return fail(std::string(kItemAuthorityMismatch));
  if (Status checked = validate_outbox_generation_authority(home, item); !checked) return checked;
  // The replacement happens before the lock and before the duplicate scan, so a retry is compared
  // in its Pi-backed form with what the first call stored, not in the page's form.
  if (json_text_equals(item, "schemaVersion", kAppendItemVersion)) {
    Result<ordered_json> pi_backed = pi_backed_enqueue_item(stripes, home, item, authority);
    if (!pi_backed) return pi_backed.failure();
    item = std::move(*pi_backed);
  }

  Result<PoisonMutex::Guard> lock = lock_outbox(outbox);
  if (!lock) return lock.failure();
  Result<std::filesystem::path> path = solvan_append_outbox_path(home);
  if (!path) return path.failure();
  return enqueue_solvan_append_item_at(*path, item);
}

}  // namespace quillmar
