// The outbox's checks and repair that the turn admission and the journal
// commands call. The outbox itself is not built yet: these take its lock and
// answer as an empty outbox does.
#pragma once

#include <string_view>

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

// Requires the outbox item `item_id` of `conversation_id`, bound to this run.
// Takes the outbox lock (poisoned: "solvan_append_outbox_unavailable") and
// releases it before returning; writes nothing. With no outbox yet no item
// exists: "solvan_append_item_missing".
Status validate_post_frontier_outbox_authority(SolvanAppendOutboxState& outbox, const RunAuthority& authority,
                                               std::string_view item_id,
                                               std::string_view conversation_id);

}  // namespace quillmar
