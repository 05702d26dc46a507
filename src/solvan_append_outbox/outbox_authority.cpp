#include "solvan_append_outbox/outbox_authority.h"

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

Status validate_post_frontier_outbox_authority(SolvanAppendOutboxState& outbox, const RunAuthority& authority,
                                               std::string_view item_id,
                                               std::string_view conversation_id) {
  PoisonMutex::Guard guard = outbox.mutex.lock();
  if (guard.poisoned()) return fail(std::string(kOutboxUnavailable));
  return fail(std::string(kOutboxItemMissing));
}

}  // namespace quillmar
