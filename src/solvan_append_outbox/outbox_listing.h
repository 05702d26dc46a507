// What the page and the repair read of the outbox: the summaries of a
// Journey's owed items, and a Journey's records of a side log. Nothing here
// writes.
#pragma once

#include <string_view>

#include "home_state/home_state.h"
#include "solvan_append_outbox/outbox_state.h"
#include "support/json.h"
#include "support/result.h"

namespace quillmar {

// The seven members schemaVersion, itemId, journeyId, threadId, generation,
// conversationId and createdAt of a stored item (null where it lacks one).
ordered_json solvan_append_outbox_summary(const ordered_json& item);

// The summaries of the items of `document` whose `journeyId` is a string
// equal to `journey_id`, in stored order.
ordered_json journey_outbox_summaries(const ordered_json& document, std::string_view journey_id);

// Under the outbox lock: the Journey's summaries. Fails with the Journey id
// validator's sentence (nothing read), "solvan_append_outbox_unavailable"
// for a poisoned lock, the state folder's text, or the outbox reader's code.
Result<ordered_json> list_solvan_append_outbox(SolvanAppendOutboxState& outbox, BoundHome& home,
                                               std::string_view journey_id);

// Under the outbox lock: the Journey's records of the side log `log_name`
// beside the outbox, in file order; an unreadable log lists as empty. Fails
// as list_solvan_append_outbox does before the read.
Result<ordered_json> list_solvan_append_log(SolvanAppendOutboxState& outbox, BoundHome& home,
                                            std::string_view journey_id, std::string_view log_name);

}  // namespace quillmar
