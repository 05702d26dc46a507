// Storing the page's rendered conversation of one thread generation, after
// checking it against the thread generation it claims and, for a save made
// on behalf of a turn, against the turn journal, the run authority and the
// Solvan append outbox. No save shrinks the stored history or undoes a
// committed Solvan delivery receipt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "home_state/home_state.h"
#include "journey_persistence/persistence_stripes.h"
#include "solvan_append_outbox/outbox_state.h"
#include "support/result.h"
#include "turn_identity/run_authority.h"

namespace quillmar {

inline constexpr std::string_view kProjectionModeInvalid = "dedicated_projection_mode_invalid";

inline constexpr std::string_view kSaveModeLifecycle = "lifecycle";
inline constexpr std::string_view kSaveModeAdmitted = "admitted_pre_frontier";
inline constexpr std::string_view kSaveModeActive = "active_pre_frontier";
inline constexpr std::string_view kSaveModePostFrontier = "generation_scoped_post_frontier";

// The post-frontier check of the outbox; replaced in tests.
using PostFrontierOutboxCheck = Status (*)(SolvanAppendOutboxState& outbox, BoundHome& home,
                                           const RunAuthority& authority, std::string_view item_id,
                                           std::string_view conversation_id);

struct ProjectionSaveContext {
  JourneyProjectionPersistenceState& stripes;
  SolvanAppendOutboxState& outbox;
  BoundHome& home;
  PostFrontierOutboxCheck outbox_check;
};

struct ProjectionSaveRequest {
  std::string journey_id;
  uint64_t generation = 0;
  std::string payload;
  std::optional<std::string> mode;  // absent is "lifecycle"
  std::optional<RunAuthority> run_authority;
  std::optional<std::string> outbox_item_id;
  std::optional<std::string> outbox_conversation_id;
};

// The largest projection that is stored; every load refuses a larger one.
inline constexpr uint64_t kProjectionSaveMaxBytes = 134217728;

// Stores the request's projection as its mode allows. The payload's bytes
// are stored as sent when nothing is stored yet or nothing had to be merged;
// a merged document is stored compact with keys ascending. Every failure is
// one code and leaves the stored file as it was.
Status save_dedicated_journey_conversation(const ProjectionSaveContext& context, const ProjectionSaveRequest& request);

}  // namespace quillmar
