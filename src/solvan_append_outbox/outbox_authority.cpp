#include "solvan_append_outbox/outbox_authority.h"

#include "solvan_append_outbox/generation_authority.h"
#include "solvan_append_outbox/run_authority_checks.h"
#include "turn_journal/turn_journal_store.h"

namespace quillmar {

Status materialize_completed_journal_delivery_debt(TurnJournals journals, SolvanAppendOutboxState& outbox,
                                                  std::string_view journey_id) {
  PoisonMutex::Guard stripe = turn_journal_stripe(journals.stripes, journey_id).lock();
  if (stripe.poisoned()) return fail("turn_journal_unavailable");
  PoisonMutex::Guard outbox_guard = outbox.mutex.lock();
  if (outbox_guard.poisoned()) return fail(std::string(kOutboxUnavailable));
  return {};
}

Status validate_post_frontier_outbox_authority(SolvanAppendOutboxState& outbox, BoundHome& home,
                                               const RunAuthority& authority, std::string_view item_id,
                                               std::string_view conversation_id) {
  Result<PoisonMutex::Guard> lock = lock_outbox(outbox);
  if (!lock) return lock.failure();
  Result<std::filesystem::path> path = solvan_append_outbox_path(home);
  if (!path) return path.failure();
  Result<ordered_json> document = read_solvan_append_outbox(*path);
  if (!document) return document.failure();
  const ordered_json* found = nullptr;
  for (const ordered_json& item : outbox_items(*document)) {
    if (json_text_equals(item, "itemId", item_id) && json_text_equals(item, "conversationId", conversation_id)) {
      found = &item;
      break;
    }
  }
  if (found == nullptr) return fail(std::string(kOutboxItemMissing));
  if (Status generation = validate_outbox_generation_authority(home, *found); !generation) return generation;
  const Result<std::filesystem::path>& state = home.state_dir();
  if (!state) return fail(std::string(kAuthorityMissing));
  return validate_outbox_item_run_authority_at(*state, *found, authority);
}

}  // namespace quillmar
