// Enqueueing one completed exchange: the page's item is checked against the
// turn's run authority and generation, replaced by its Pi-backed form, and
// added to the outbox unless an equal item is already there.
#pragma once

#include <filesystem>
#include <string_view>

#include "home_state/home_state.h"
#include "journey_persistence/persistence_stripes.h"
#include "solvan_append_outbox/outbox_state.h"
#include "support/json.h"
#include "support/result.h"
#include "turn_identity/run_authority.h"

namespace quillmar {

inline constexpr std::string_view kItemAuthorityMismatch = "solvan_append_item_authority_mismatch";

// REQUIRES: the outbox lock. Adds `item` at the end of the outbox at `path`,
// or succeeds without writing when an equal item is stored under its
// itemId. A different item under that id: a conflict record ("enqueue")
// and "solvan_append_item_conflict"; a new item with kOutboxMaxItems stored:
// "solvan_append_outbox_full"; the reader's and writer's codes.
Status enqueue_solvan_append_item_at(const std::filesystem::path& path, const ordered_json& item);

// The command's work (the caller holds SERIAL): `payload` checked, bound to
// the turn, made Pi-backed when it is a "1.0.0" item, then enqueued under
// the outbox lock, which is taken only after the journal and session reads.
Status enqueue_solvan_append_item(SolvanAppendOutboxState& outbox, JourneyProjectionPersistenceState& stripes,
                                  BoundHome& home, std::string_view payload, const RunAuthority& authority);

}  // namespace quillmar
