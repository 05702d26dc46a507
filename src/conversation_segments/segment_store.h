// Where the Conversation Segment manifest of a thread generation lives, its
// refresh from the generation's Pi session file and stored conversation, and
// its load. Under the per-home state folder H:
//   H/conversation-segments/<journeyId>/<threadId>/generation-<N>.json
// holds the manifest (pretty, keys ascending, no trailing newline), and the
// folder generation-<N>.segments beside it the published segment projections.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "home_state/home_state.h"
#include "journey_persistence/persistence_stripes.h"
#include "support/json.h"
#include "support/result.h"

namespace quillmar {

inline constexpr const char* kSegmentsFolder = "conversation-segments";

inline constexpr std::string_view kSegmentGenerationNotPositive = "Conversation Segment generation must be positive.";
inline constexpr std::string_view kSegmentSourceUninspectable = "Could not inspect Pi Segment source.";
inline constexpr std::string_view kSegmentSourceByteBound = "Pi Segment source exceeds its byte bound.";
inline constexpr std::string_view kSegmentSourceUnreadable = "Could not read Pi Segment source.";
inline constexpr std::string_view kSegmentTurnProjectionUnavailable =
    "Conversation Segment turn projection is unavailable.";
inline constexpr std::string_view kSegmentTurnProjectionInvalid = "Conversation Segment turn projection is invalid.";
inline constexpr std::string_view kSegmentManifestUnserializable = "Could not serialize Conversation Segments.";
inline constexpr std::string_view kSegmentManifestUnpublished = "Could not durably publish Conversation Segments.";
inline constexpr std::string_view kSegmentsUninspectable = "Could not inspect Conversation Segments.";
inline constexpr std::string_view kSegmentManifestInvalid = "Conversation Segment manifest is invalid.";
inline constexpr std::string_view kSegmentsUnreadable = "Could not read Conversation Segments.";
inline constexpr std::string_view kSegmentManifestMalformed = "Conversation Segment manifest is malformed.";
inline constexpr std::string_view kSegmentManifestAuthorityMismatch =
    "Conversation Segment manifest authority mismatch.";

// The largest Pi session file a refresh reads.
inline constexpr uint64_t kSegmentSourceMaxBytes = 268435456;
// The largest manifest that is read back.
inline constexpr uint64_t kSegmentManifestMaxBytes = 1048576;

// The thread generation a segment command is about.
struct SegmentCoordinates {
  std::string journey_id;
  std::string thread_id;
  uint64_t generation = 0;
  std::string session_id;  // the generation's Pi session id
};

// The manifest path under the per-home state folder `state`: the Journey id
// (sanitize_journey_id), then the thread id (sanitize_session_id), then the
// generation (kSegmentGenerationNotPositive) are checked, in that order.
Result<std::filesystem::path> conversation_segment_manifest_path_at(const std::filesystem::path& state,
                                                                    std::string_view journey_id,
                                                                    std::string_view thread_id, uint64_t generation);

// The same under the bound home's state folder, whose failure is passed on
// unchanged after the ids are checked.
Result<std::filesystem::path> conversation_segment_manifest_path(BoundHome& home, std::string_view journey_id,
                                                                 std::string_view thread_id, uint64_t generation);

// The folder of the published segment projections: the manifest path with
// its extension "json" replaced by "segments". Errors as the manifest path.
Result<std::filesystem::path> conversation_segment_projection_dir(BoundHome& home, std::string_view journey_id,
                                                                  std::string_view thread_id, uint64_t generation);

// Whether a manifest's segment id may name a file of the segment projection
// folder: "segment-" and a decimal number from 1 to kSegmentLimit (256)
// without leading zeros. Only such ids are joined into paths.
bool is_segment_file_id(std::string_view id);

// The file of segment `id` in the segment projection `folder`.
// REQUIRES: is_segment_file_id(id).
std::filesystem::path segment_projection_file(const std::filesystem::path& folder, std::string_view id);

// Writes `manifest` at `path`, pretty-printed, through a durable replacement
// numbered from `persistence`'s sequence. Any failure of the write is
// kSegmentManifestUnpublished; the file then holds what it held before.
Status publish_conversation_segment_manifest_at(const std::filesystem::path& path, const ordered_json& manifest,
                                                JourneyProjectionPersistenceState& persistence);

// Rebuilds the manifest of `at` from `session_file` and the stored
// conversation projection, writes it and returns it. The arguments must name
// the thread's active generation and its session (the thread authority's
// sentences otherwise, before any file of the generation is read). REQUIRES:
// the caller holds SERIAL.
Result<ordered_json> refresh_conversation_segments(JourneyProjectionPersistenceState& persistence, BoundHome& home,
                                                   const SegmentCoordinates& at, std::string_view session_file);

// The manifest last written for `at`, or nothing when there is none (a
// dangling link included). A link or a file over kSegmentManifestMaxBytes is
// kSegmentManifestInvalid; a manifest of another Journey, thread, generation
// or Pi session is kSegmentManifestAuthorityMismatch. REQUIRES: SERIAL held.
Result<std::optional<ordered_json>> load_conversation_segments(BoundHome& home, const SegmentCoordinates& at);

}  // namespace quillmar
