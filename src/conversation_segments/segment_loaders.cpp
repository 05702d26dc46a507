/*
 * Reads back published segment files and hands out their text once it is shown to be the text that
 * was published. Both loaders first settle whose generation is being read, then tie the receipt to
 * the manifest's exact bytes, and then tie a segment file to the hash the receipt records for it.
 * The history loader treats absent files as failures, while the current-segment loader answers
 * with nothing when there is no publication or the stored conversation has moved on. No state is
 * kept between calls, so the files are read and checked afresh.
 */
#include "conversation_segments/segment_loaders.h"

#include <sys/stat.h>

#include <filesystem>

#include "conversation_authority/thread_authority.h"
#include "conversation_projection/projection_paths.h"
#include "conversation_segments/segment_publish.h"
#include "conversation_segments/segment_support.h"
#include "support/files.h"
#include "support/hash.h"
#include "support/utf8.h"

namespace quillmar {
namespace {

using namespace segment_support;

namespace fs = std::filesystem;

// The receipt names this generation and the manifest whose bytes are
// `manifest_bytes`.
bool receipt_matches(const ordered_json& receipt, const SegmentCoordinates& at, std::string_view manifest_bytes) {
  // The hash is taken over the manifest's bytes as read, not over its parsed form, so a manifest
  // that differs by one space no longer matches. Callers must therefore pass the unparsed text.
  return json_text_equals(receipt, "schemaVersion", "1.0.0") && json_text_equals(receipt, "journeyId", at.journey_id) &&
         json_text_equals(receipt, "threadId", at.thread_id) &&
         json_non_negative_integer(json_member(receipt, "generation")) == at.generation &&
         json_text_equals(receipt, "piSessionId", at.session_id) &&
         json_text_equals(receipt, "manifestSha256", sha256_hex(manifest_bytes));
}

// The `sha256` of the first hash entry of segment `id`, when it is a string.
const std::string* recorded_hash(const ordered_json& hashes, std::string_view id) {
  // The result points into `hashes` and is valid while that array lives unchanged. Null covers
  // both an id with no entry and an entry whose `sha256` is not a string; callers refuse either
  // way.
  for (const ordered_json& entry : hashes) {
    if (json_text_equals(entry, "segmentId", id)) return json_text_member(entry, "sha256");
  }
  return nullptr;
}

// The text of the regular file at `path` (no final link) within `max_bytes`,
// when it is UTF-8.
Result<std::string> read_segment_text(const fs::path& path, uint64_t max_bytes, std::string_view unreadable) {
  // A failed read, an oversized file and text that is not UTF-8 all end in the caller's one
  // sentence, so the two loaders can report the same condition in their own words.
  Result<std::string> text = read_bounded_file(path, max_bytes);
  if (!text || !is_valid_utf8(*text)) return refuse(unreadable);
  return text;
}

struct Paths {
  fs::path manifest;
  fs::path folder;
};

// The generation's manifest and segment folder, once the arguments name the
// thread's active generation and its session.
Result<Paths> segment_paths(BoundHome& home, const SegmentCoordinates& at, std::string_view session_file) {
  // The authority check comes before a path is built, so a stale generation or a wrong session is
  // refused without opening a segment file.
  if (Status authority = validate_conversation_session_authority(home, at.journey_id, at.thread_id, at.generation,
                                                                 at.session_id, session_file);
      !authority) {
    return authority.failure();
  }
  Result<fs::path> manifest = conversation_segment_manifest_path(home, at.journey_id, at.thread_id, at.generation);
  if (!manifest) return manifest.failure();
  Result<fs::path> folder = conversation_segment_projection_dir(home, at.journey_id, at.thread_id, at.generation);
  if (!folder) return folder.failure();
  return Paths{*manifest, *folder};
}

}  // namespace

Result<ordered_json> load_conversation_segment_projections(BoundHome& home, const SegmentCoordinates& at,
                                                           std::string_view session_file) {
  Result<Paths> paths = segment_paths(home, at, session_file);
  if (!paths) return paths.failure();
  Result<std::string> manifest_bytes = read_whole_file(paths->manifest);
  if (!manifest_bytes) return refuse(kSegmentManifestUnavailable);
  Result<ordered_json> manifest = parse_strict_json(*manifest_bytes);
  if (!manifest) return refuse(kSegmentManifestMalformed);
  Result<std::string> receipt_bytes = read_whole_file(paths->folder / kSegmentReceiptFile);
  if (!receipt_bytes) return refuse(kSegmentReceiptUnavailable);
  Result<ordered_json> receipt = parse_strict_json(*receipt_bytes);
  if (!receipt) return refuse(kSegmentReceiptMalformed);
  // This stands between parsing the receipt and using its hashes: a receipt for another generation
  // or an earlier manifest could hold hashes for the same segment ids, since numbering starts at
  // segment-1 in each manifest.
  if (!receipt_matches(*receipt, at, *manifest_bytes)) return refuse(kSegmentReceiptAuthorityMismatch);
  const ordered_json* hashes = json_member(*receipt, "projectionHashes");
  if (hashes == nullptr || !hashes->is_array()) return refuse(kSegmentReceiptIncomplete);
  const ordered_json* segments = json_member(*manifest, "segments");
  if (segments == nullptr || !segments->is_array()) return refuse(kSegmentManifestIncomplete);

  ordered_json loaded = ordered_json::array();
  uint64_t total = 0;
  for (const ordered_json& segment : *segments) {
    const std::string* id = json_text_member(segment, "segmentId");
    // The id becomes part of a file path below, so its form is checked before the path is made.
    if (id == nullptr || !is_segment_file_id(*id)) return refuse(kSegmentIdUnavailable);
    const std::string* status = json_text_member(segment, "status");
    if (status == nullptr) return refuse(kSegmentStatusUnavailable);
    const fs::path file = segment_projection_file(paths->folder, *id);
    struct stat st;
    // lstat does not follow a final link, so a link in place of the file fails the regular-file
    // test below instead of being read through.
    if (::lstat(file.c_str(), &st) != 0) return refuse(kSegmentProjectionUnavailable);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // The running total is tested before the file is read, and the addition saturates so that it
    // cannot wrap to a small number. With two files of 150,000,000 bytes, the first passes, and
    // the second brings the total to 300,000,000, above 268,435,456, so it is refused unread.
    total = saturating_add(total, size);
    if (!S_ISREG(st.st_mode) || total > kSegmentHistoryMaxBytes) return refuse(kSegmentHistoryBound);
    // The read has its own limit because the file may have grown since lstat measured it.
    Result<std::string> text = read_segment_text(file, kSegmentHistoryMaxBytes, kSegmentProjectionUnreadable);
    if (!text) return text.failure();
    const std::string* expected = recorded_hash(*hashes, *id);
    if (expected == nullptr) return refuse(kSegmentProjectionReceiptMissing);
    // The hash must be compared before the text is moved into the item, since `text` is left
    // without its contents afterwards.
    if (sha256_hex(*text) != *expected) return refuse(kSegmentProjectionUnverified);
    ordered_json item = ordered_json::object();
    item["payload"] = std::move(*text);
    item["segmentId"] = *id;
    item["status"] = *status;
    loaded.push_back(std::move(item));
  }
  return loaded;
}

Result<std::optional<std::string>> load_current_conversation_segment_projection(BoundHome& home,
                                                                                const SegmentCoordinates& at,
                                                                                std::string_view session_file) {
  Result<Paths> paths = segment_paths(home, at, session_file);
  if (!paths) return paths.failure();
  const fs::path receipt_path = paths->folder / kSegmentReceiptFile;
  // The publisher writes the receipt last, so a folder without one holds no finished publication.
  // That is an ordinary state here and gives nothing, not a failure.
  if (!exists_through_links(receipt_path) || !exists_through_links(paths->manifest)) {
    return std::optional<std::string>();
  }
  Result<std::string> manifest_bytes = read_whole_file(paths->manifest);
  if (!manifest_bytes) return refuse(kCurrentManifestUnreadable);
  Result<std::string> receipt_bytes = read_whole_file(receipt_path);
  if (!receipt_bytes) return refuse(kCurrentReceiptUnreadable);
  Result<ordered_json> receipt = parse_strict_json(*receipt_bytes);
  if (!receipt) return refuse(kSegmentReceiptMalformed);
  if (!receipt_matches(*receipt, at, *manifest_bytes)) return refuse(kSegmentReceiptAuthorityMismatch);

  // A stored conversation that has moved on since the publication.
  Result<fs::path> projection_path = conversation_projection_path(home, at.journey_id, at.thread_id, at.generation);
  if (!projection_path) return projection_path.failure();
  // Without a stored projection there is no last turn to compare, and the published segment is
  // used on the strength of the receipt alone.
  if (exists_through_links(*projection_path)) {
    Result<std::string> stored = read_whole_file(*projection_path);
    if (!stored) return refuse(kActiveProjectionUninspectable);
    Result<ordered_json> projection = parse_strict_json(*stored);
    if (!projection) return refuse(kActiveProjectionMalformed);
    const std::optional<std::string> last_turn =
        last_turn_id(value_at(*projection, "/conversation/reconciliation/turns"));
    const std::string* expected = json_text_member(*receipt, "currentLastTurnId");
    // The publisher writes null when the current segment had no last turn. That becomes an empty
    // optional, which equals the empty optional of a stored conversation without turns, so the two
    // still count as matching.
    const std::optional<std::string> expected_turn = expected ? std::optional<std::string>(*expected) : std::nullopt;
    if (last_turn != expected_turn) return std::optional<std::string>();
  }

  Result<ordered_json> manifest = parse_strict_json(*manifest_bytes);
  if (!manifest) return refuse(kSegmentManifestMalformed);
  const ordered_json* segments = json_member(*manifest, "segments");
  if (segments == nullptr || !segments->is_array() || segments->empty()) return refuse(kCurrentSegmentUnavailable);
  // The manifest builder places the current segment last, so position selects it here and `status`
  // is not consulted.
  const std::string* id = json_text_member(segments->back(), "segmentId");
  if (id == nullptr || !is_segment_file_id(*id)) return refuse(kCurrentSegmentUnavailable);
  const fs::path file = segment_projection_file(paths->folder, *id);
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0) return refuse(kCurrentProjectionUnavailable);
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kCurrentSegmentMaxBytes) {
    return refuse(kCurrentProjectionInvalid);
  }
  Result<std::string> text = read_segment_text(file, kCurrentSegmentMaxBytes, kCurrentProjectionUnreadable);
  if (!text) return text.failure();
  const ordered_json* hashes = json_member(*receipt, "projectionHashes");
  // A missing hash list, one that is not an array and one without this segment are treated alike,
  // as an incomplete receipt.
  const std::string* recorded = hashes != nullptr && hashes->is_array() ? recorded_hash(*hashes, *id) : nullptr;
  if (recorded == nullptr) return refuse(kCurrentReceiptIncomplete);
  if (sha256_hex(*text) != *recorded) return refuse(kCurrentProjectionUnverified);
  return std::optional<std::string>(std::move(*text));
}

}  // namespace quillmar
