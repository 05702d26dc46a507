// Acknowledging a delivered item: it leaves the outbox once the stored
// conversation projection records the host's receipt of both messages.
// Repeating it after the item is gone answers "already_acknowledged" while
// the projection still proves the delivery.
#pragma once

#include <string_view>

#include "home_state/home_state.h"
#include "solvan_append_outbox/outbox_state.h"
#include "support/json.h"
#include "support/result.h"
#include "turn_identity/run_authority.h"

namespace quillmar {

// The stored item's generation authority, then its projection's turn
// committed in Solvan with the item's message ids. Reads only.
Status validate_outbox_acknowledgement(BoundHome& home, const ordered_json& item);

// The command's work (the caller holds SERIAL): {"status":"acknowledged"}
// after removing the item, {"status":"already_acknowledged"} when none is
// stored; the ids are checked before the outbox is read, and the outbox
// lock is held from the read to the write.
Result<ordered_json> acknowledge_solvan_append_item(SolvanAppendOutboxState& outbox, BoundHome& home,
                                                    std::string_view item_id, std::string_view conversation_id,
                                                    const RunAuthority& authority);

}  // namespace quillmar
