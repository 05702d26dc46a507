// Reading back what a segment publication stored, only after each file's
// SHA-256 matches the receipt "complete.json" and the receipt matches the
// manifest and the generation. Nothing here writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "conversation_segments/segment_store.h"
#include "home_state/home_state.h"
#include "support/json.h"
#include "support/result.h"

namespace quillmar {

inline constexpr std::string_view kSegmentReceiptUnavailable = "Conversation Segment receipt is unavailable.";
inline constexpr std::string_view kSegmentReceiptMalformed = "Conversation Segment receipt is malformed.";
inline constexpr std::string_view kSegmentReceiptAuthorityMismatch = "Conversation Segment receipt authority mismatch.";
inline constexpr std::string_view kSegmentReceiptIncomplete = "Conversation Segment receipt is incomplete.";
inline constexpr std::string_view kSegmentManifestIncomplete = "Conversation Segment manifest is incomplete.";
inline constexpr std::string_view kSegmentIdUnavailable = "Conversation Segment id is unavailable.";
inline constexpr std::string_view kSegmentStatusUnavailable = "Conversation Segment status is unavailable.";
inline constexpr std::string_view kSegmentProjectionUnavailable = "Conversation Segment projection is unavailable.";
inline constexpr std::string_view kSegmentHistoryBound = "Conversation Segment history exceeds its recovery bound.";
inline constexpr std::string_view kSegmentProjectionUnreadable = "Could not read Conversation Segment projection.";
inline constexpr std::string_view kSegmentProjectionReceiptMissing =
    "Conversation Segment projection receipt is missing.";
inline constexpr std::string_view kSegmentProjectionUnverified = "Conversation Segment projection failed verification.";

inline constexpr std::string_view kCurrentManifestUnreadable = "Could not read Conversation Segment manifest.";
inline constexpr std::string_view kCurrentReceiptUnreadable = "Could not read Conversation Segment receipt.";
inline constexpr std::string_view kActiveProjectionUninspectable = "Could not inspect active Conversation projection.";
inline constexpr std::string_view kActiveProjectionMalformed = "Active Conversation projection is malformed.";
inline constexpr std::string_view kCurrentSegmentUnavailable = "Current Conversation Segment is unavailable.";
inline constexpr std::string_view kCurrentProjectionUnavailable =
    "Current Conversation Segment projection is unavailable.";
inline constexpr std::string_view kCurrentProjectionInvalid = "Current Conversation Segment projection is invalid.";
inline constexpr std::string_view kCurrentProjectionUnreadable =
    "Could not read current Conversation Segment projection.";
inline constexpr std::string_view kCurrentReceiptIncomplete = "Current Conversation Segment receipt is incomplete.";
inline constexpr std::string_view kCurrentProjectionUnverified =
    "Current Conversation Segment projection failed verification.";

// The most bytes of segment files the all-segments loader reads.
inline constexpr uint64_t kSegmentHistoryMaxBytes = 268435456;
// The largest current segment file.
inline constexpr uint64_t kCurrentSegmentMaxBytes = 134217728;

// Every segment of the manifest as {payload, segmentId, status}, in
// manifest order, each payload the stored file's text unparsed. REQUIRES:
// SERIAL held.
Result<ordered_json> load_conversation_segment_projections(BoundHome& home, const SegmentCoordinates& at,
                                                           std::string_view session_file);

// The current segment's stored text, or nothing when nothing is published
// or the stored conversation's last turn is no longer the receipt's.
// REQUIRES: SERIAL held.
Result<std::optional<std::string>> load_current_conversation_segment_projection(BoundHome& home,
                                                                                const SegmentCoordinates& at,
                                                                                std::string_view session_file);

}  // namespace quillmar
