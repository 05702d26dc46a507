// The outbox's checks and repair that the turn admission and the journal
// commands call.
#pragma once

#include <string_view>
#include <vector>

#include "home_state/home_state.h"
#include "solvan_append_outbox/outbox_state.h"
#include "solvan_append_outbox/outbox_store.h"
#include "support/result.h"
#include "turn_identity/run_authority.h"
#include "turn_journal/turn_journal_store.h"

namespace quillmar {

inline constexpr std::string_view kOutboxItemMissing = "solvan_append_item_missing";

// The records of the Journey's journal, read under its stripe (released on
// return): "turn_journal_unavailable" for a poisoned stripe, else the path's
// and the reader's failures.
Result<std::vector<TurnJournalRecord>> read_journal_records(TurnJournals journals, std::string_view journey_id);

// The caller holds SERIAL and neither the Journey's stripe nor the outbox
// lock: makes sure every completed turn of the Journey in "terminal_durable",
// "projected" or "outbox_enqueued" has its Pi-backed item in the outbox
// (added, upgraded in place from a matching "1.0.0" item, or confirmed) and
// its record in "outbox_enqueued". The stripe and the outbox lock are each
// held around one read or change, never both. Fails only for a poisoned
// stripe ("turn_journal_unavailable") or outbox lock
// ("solvan_append_outbox_unavailable") or an unreadable journal or outbox;
// any other trouble leaves that one record for a later run.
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
