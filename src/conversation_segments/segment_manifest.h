// The Conversation Segment manifest of one thread generation: its Pi
// session's active branch cut at every compaction checkpoint into closed
// segments and one current segment, with the stored conversation's turns
// mapped to each. Built in memory from its arguments; no state, no I/O.
//
// The manifest is a JSON object with keys ascending at every level:
// `generation`, `journeyId`, `piSessionId`, `schemaVersion` ("1.0.0"),
// `segments` (1 to 256 objects, closed ones in checkpoint order, the one
// current segment last), `sourceEntryCount` and `threadId`. A segment has
// `segment`, `segmentId` ("segment-N"), `status`, `turnCount` and, when they
// have a value, `closedAt`, `compactionEntryId`, `firstTurnId`, `lastTurnId`,
// `openedAt`, `retainedTailFromEntryId`, `sourceFromEntryId`,
// `sourceThroughEntryId` and `summaryHead`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace quillmar {

inline constexpr std::string_view kSegmentSourceJsonlInvalid = "Pi Segment source JSONL is invalid.";
inline constexpr std::string_view kSegmentSourceEntryBound = "Pi Segment source exceeds its entry bound.";
inline constexpr std::string_view kSegmentSourceIdsInvalid =
    "Pi Segment source contains missing or duplicate entry ids.";
inline constexpr std::string_view kSegmentCheckpointBound = "Pi Segment checkpoint count exceeds its bound.";
inline constexpr std::string_view kCompactionNoId = "Pi compaction has no exact id.";
inline constexpr std::string_view kCompactionNoParent = "Pi compaction has no exact parent.";
inline constexpr std::string_view kCompactionNoRetainedTail = "Pi compaction has no retained-tail authority.";
inline constexpr std::string_view kCompactionParentUnresolved = "Pi compaction parent does not resolve.";
inline constexpr std::string_view kCompactionTailUnresolved = "Pi compaction retained tail does not resolve.";
inline constexpr std::string_view kCompactionInvalid = "Pi compaction checkpoint is structurally invalid.";

inline constexpr std::string_view kSegmentSchemaVersion = "1.0.0";
// The most active-branch entries a manifest is built from.
inline constexpr size_t kSegmentSourceEntryLimit = 1'000'000;
// The most checkpoints, so at most 256 segments.
inline constexpr size_t kSegmentCheckpointLimit = 255;
inline constexpr size_t kSegmentLimit = kSegmentCheckpointLimit + 1;

// One turn of the stored conversation with all three of its coordinates.
struct SegmentTurnCoordinate {
  std::string turn_id;
  std::string user_entry_id;       // the Pi entry of the user's message
  std::string assistant_entry_id;  // the Pi entry of the answer
};

// The manifest of `session_text` (a whole Pi session file) for the given
// generation, or the first failure's sentence above. A turn belongs to every
// segment whose entry range holds its user entry, else its assistant entry.
Result<ordered_json> project_conversation_segment_manifest(std::string_view session_text, std::string_view journey_id,
                                                           std::string_view thread_id, uint64_t generation,
                                                           std::string_view pi_session_id,
                                                           const std::vector<SegmentTurnCoordinate>& turns);

// Sets `object[member]` to `id` when there is one; leaves `object` as it is
// otherwise.
void set_optional_entry_id(ordered_json& object, std::string_view member, const std::optional<std::string>& id);

// "segment-" followed by `number` in decimal.
std::string segment_id_of(size_t number);

}  // namespace quillmar
