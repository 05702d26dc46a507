// The outbox's checks and repair that the turn admission and the journal
// commands call.
#pragma once

#include <string_view>

#include "home_state/home_state.h"
#include "solvan_append_outbox/outbox_state.h"
#include "solvan_append_outbox/outbox_store.h"
#include "support/result.h"
#include "turn_identity/run_authority.h"
#include "turn_journal/turn_journal_store.h"

namespace quillmar {

inline constexpr std::string_view kOutboxItemMissing = "solvan_append_item_missing";

// Under the Journey's journal stripe, then the outbox lock: enqueues the
// owed append item of every completed turn of the Journey and moves its
// record on. Fails with "turn_journal_unavailable" or
// "solvan_append_outbox_unavailable" for a poisoned lock.
// With no outbox yet there is nowhere to enqueue an item, so nothing is owed
// that can be settled here and the locks are only checked.
Status materialize_completed_journal_delivery_debt(TurnJournals journals, SolvanAppendOutboxState& outbox,
                                                  std::string_view journey_id);

// Under the outbox lock for its whole run, taken after SERIAL and any stripe
// the caller holds: the outbox still holds the item `item_id` of
// `conversation_id` ("solvan_append_item_missing"), and it passes its
// generation authority and this run's authority. Writes nothing; the
// reader's codes, "solvan_append_outbox_unavailable" for a poisoned lock.
Status validate_post_frontier_outbox_authority(SolvanAppendOutboxState& outbox, BoundHome& home,
                                               const RunAuthority& authority, std::string_view item_id,
                                               std::string_view conversation_id);

}  // namespace quillmar
