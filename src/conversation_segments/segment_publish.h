// Publishing the page's rendered Conversation Segments of a thread
// generation: one file per segment ("<segmentId>.json", the payload's bytes
// as sent) in the generation's segment projection folder, then the receipt
// "complete.json" with the SHA-256 of each stored file and of the manifest
// the publication was checked against, the current segment and its last
// turn, and the conversation's message counts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "conversation_segments/segment_store.h"
#include "home_state/home_state.h"
#include "journey_persistence/persistence_stripes.h"
#include "support/json.h"
#include "support/result.h"

namespace quillmar {

inline constexpr const char* kSegmentReceiptFile = "complete.json";

inline constexpr std::string_view kSegmentBundleBound = "Conversation Segment projection bundle exceeds its bound.";
inline constexpr std::string_view kSegmentManifestUnavailable = "Conversation Segment manifest is unavailable.";
inline constexpr std::string_view kSegmentManifestBound = "Conversation Segment manifest exceeds its bound.";
inline constexpr std::string_view kSegmentFolderUncreatable =
    "Could not create Conversation Segment projection directory.";
inline constexpr std::string_view kSegmentUndeclared =
    "Conversation Segment projection is not declared by its manifest.";
inline constexpr std::string_view kSegmentMetadataInvalid = "Conversation Segment projection metadata is invalid.";
inline constexpr std::string_view kSegmentPayloadMalformed = "Conversation Segment projection is malformed.";
inline constexpr std::string_view kSegmentNoConversation = "Conversation Segment projection has no Conversation.";
inline constexpr std::string_view kSegmentNoAuthority = "Conversation Segment projection has no authority.";
inline constexpr std::string_view kSegmentMessagesInvalid = "Conversation Segment projection messages are invalid.";
inline constexpr std::string_view kSegmentDuplicateCurrent =
    "Conversation Segment projection bundle has duplicate current state.";
inline constexpr std::string_view kSegmentPayloadAuthorityMismatch =
    "Conversation Segment projection authority mismatch.";
inline constexpr std::string_view kSegmentPublishedUnreadable = "Could not read a published Conversation Segment.";
inline constexpr std::string_view kSegmentHealFailed = "Could not durably heal an empty Conversation Segment.";
inline constexpr std::string_view kSegmentProjectionUnpublished =
    "Could not durably publish Conversation Segment projection.";
inline constexpr std::string_view kSegmentNoCurrent = "Conversation Segment projection bundle has no current state.";
inline constexpr std::string_view kSegmentReceiptUnserializable = "Could not serialize Conversation Segment receipt.";
inline constexpr std::string_view kSegmentReceiptUnpublished =
    "Could not durably publish Conversation Segment receipt.";

// The most items of one bundle, the most payload bytes of a bundle and of
// one item.
inline constexpr size_t kSegmentBundleItemLimit = 256;
inline constexpr uint64_t kSegmentBundleMaxBytes = 268435456;
inline constexpr uint64_t kSegmentPayloadMaxBytes = 134217728;

// One rendered segment as the page sends it.
struct SegmentProjectionItem {
  std::string segment_id;
  std::string status;   // "closed" or "current"
  std::string payload;  // a JSON document, stored byte for byte
};

// Stores `items` for the generation `at` names and writes the receipt; the
// answer is the conversation's total message count. `session_file` with `at`
// must name the thread's active generation. Items are handled in order, so
// a failing item leaves the files of those before it written and the
// previous receipt as it was. REQUIRES: the caller holds SERIAL.
Result<uint64_t> publish_conversation_segment_projections(JourneyProjectionPersistenceState& persistence,
                                                          BoundHome& home, const SegmentCoordinates& at,
                                                          std::string_view session_file,
                                                          const std::vector<SegmentProjectionItem>& items);

// True only when `bytes` parse as JSON whose "/conversation/messages" is an
// empty array.
bool published_chapter_is_empty(std::string_view bytes);

// The messages in the stored files of the closed segments of `segments` (a
// manifest's "segments") whose ids are not in `excluded`. Links, other
// non-regular files and files that do not read as JSON count nothing; the
// count stops before the file that brings the bytes read past
// kSegmentBundleMaxBytes. Saturates.
uint64_t published_closed_message_count(const std::filesystem::path& folder, const ordered_json& segments,
                                        const std::set<std::string, std::less<>>& excluded);

}  // namespace quillmar
