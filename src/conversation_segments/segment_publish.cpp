/*
 * Stores segment payloads as files and seals them with a receipt that the loaders check against.
 * Publishing runs from the authority check through the size limits, the manifest and the earlier
 * receipt to the items themselves, and writes the receipt last. Closed chapters are mostly left as
 * first stored, so their hashes and message counts are carried over from the earlier receipt. The
 * receipt also remembers which segment was current, which tells the next publication which file
 * may be replaced by its closed form. Durable writes take their numbers from the shared
 * persistence state.
 */
#include "conversation_segments/segment_publish.h"

#include <sys/stat.h>

#include <optional>

#include "conversation_authority/thread_authority.h"
#include "conversation_projection/projection_documents.h"
#include "conversation_segments/segment_support.h"
#include "journey_persistence/durable_write.h"
#include "support/files.h"
#include "support/hash.h"

namespace quillmar {
namespace {

using namespace segment_support;

namespace fs = std::filesystem;

// The manifest's bytes, read through links within kSegmentManifestMaxBytes.
Result<std::string> read_manifest(const fs::path& path) {
  // The path is resolved first because the bounded read does not accept a link as the final part.
  // A missing file already fails here.
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) return refuse(kSegmentManifestUnavailable);
  Result<std::string> bytes = read_bounded_file(resolved, kSegmentManifestMaxBytes);
  if (!bytes) {
    if (bytes.failure().kind == ErrorKind::TooLarge) return refuse(kSegmentManifestBound);
    return refuse(kSegmentManifestUnavailable);
  }
  return bytes;
}

const ordered_json* find_segment(const ordered_json& segments, std::string_view id) {
  for (const ordered_json& segment : segments) {
    if (json_text_equals(segment, "segmentId", id)) return &segment;
  }
  return nullptr;
}

ordered_json hash_entry(std::string_view id, std::string_view payload) {
  ordered_json entry = ordered_json::object();
  entry["segmentId"] = id;
  // The payload is hashed exactly as it will be written, since the loaders hash the file's bytes
  // without parsing them.
  entry["sha256"] = sha256_hex(payload);
  return entry;
}

// The payload's checks after its metadata: its message count, and its last
// turn id when it is the current one.
struct CheckedPayload {
  uint64_t messages = 0;
  std::optional<std::string> last_turn;
};

Result<CheckedPayload> check_payload(const SegmentProjectionItem& item, const SegmentCoordinates& at,
                                     bool& current_seen) {
  // The current segment is most of a long conversation and repeats the
  // elements of the stored projection: those are not read again.
  Result<ProjectionOutline> outline = outline_projection_text(item.payload);
  if (!outline) return refuse(kSegmentPayloadMalformed);
  const ordered_json* conversation = json_member(outline->document, "conversation");
  if (conversation == nullptr) return refuse(kSegmentNoConversation);
  const ordered_json* live = json_member(*conversation, "liveIdentity");
  if (live == nullptr) return refuse(kSegmentNoAuthority);
  const ordered_json* messages = json_member(*conversation, "messages");
  if (messages == nullptr || !messages->is_array()) return refuse(kSegmentMessagesInvalid);
  CheckedPayload checked;
  checked.messages = outline->messages;
  if (item.status == "current") {
    // The flag belongs to the caller and spans the whole bundle, which is how a second current
    // payload is noticed.
    if (current_seen) return refuse(kSegmentDuplicateCurrent);
    current_seen = true;
    if (outline->turns > 0) {
      const std::string* id = json_text_member(outline->last_turn, "turnId");
      if (id != nullptr) checked.last_turn = *id;
    }
  }
  // The journey and thread are named twice in a payload, in the conversation and in its live
  // identity, and both must agree with the coordinates. Generation and session are taken from the
  // live identity.
  const bool authority = json_text_equals(*conversation, "journeyId", at.journey_id) &&
                         json_text_equals(*conversation, "id", at.thread_id) &&
                         json_text_equals(*live, "journeyId", at.journey_id) &&
                         json_text_equals(*live, "harnessConversationId", at.thread_id) &&
                         json_non_negative_integer(json_member(*live, "generation")) == at.generation &&
                         json_text_equals(*live, "piSessionId", at.session_id);
  if (!authority) return refuse(kSegmentPayloadAuthorityMismatch);
  return checked;
}

}  // namespace

bool published_chapter_is_empty(std::string_view bytes) {
  Result<ordered_json> document = parse_strict_json(bytes);
  // Text that does not parse counts as not empty, so the caller keeps such a stored chapter
  // instead of overwriting it.
  if (!document) return false;
  const ordered_json* messages = value_at(*document, "/conversation/messages");
  return messages != nullptr && messages->is_array() && messages->empty();
}

uint64_t published_closed_message_count(const fs::path& folder, const ordered_json& segments,
                                        const std::set<std::string, std::less<>>& excluded) {
  // This is a recount from disk for when no earlier count is recorded. A file that is absent, not
  // regular, unreadable or malformed adds nothing and does not stop the count; passing the byte
  // limit ends it with what was counted so far.
  uint64_t count = 0;
  uint64_t bytes = 0;
  if (!segments.is_array()) return count;
  for (const ordered_json& segment : segments) {
    const std::string* id = json_text_member(segment, "segmentId");
    // The excluded ids are chapters whose messages the caller has already added, so counting them
    // here would double them.
    if (id == nullptr || !json_text_equals(segment, "status", "closed") || excluded.contains(*id)) continue;
    if (!is_segment_file_id(*id)) continue;
    const fs::path file = segment_projection_file(folder, *id);
    struct stat st;
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    bytes = saturating_add(bytes, static_cast<uint64_t>(st.st_size));
    if (bytes > kSegmentBundleMaxBytes) break;
    Result<std::string> text = read_bounded_file(file, kSegmentBundleMaxBytes);
    if (!text) continue;
    Result<ordered_json> document = parse_strict_json(*text);
    if (!document) continue;
    const ordered_json* messages = value_at(*document, "/conversation/messages");
    if (messages != nullptr && messages->is_array()) count = saturating_add(count, messages->size());
  }
  return count;
}

Result<uint64_t> publish_conversation_segment_projections(JourneyProjectionPersistenceState& persistence,
                                                          BoundHome& home, const SegmentCoordinates& at,
                                                          std::string_view session_file,
                                                          const std::vector<SegmentProjectionItem>& items) {
  if (Status authority = validate_conversation_session_authority(home, at.journey_id, at.thread_id, at.generation,
                                                                 at.session_id, session_file);
      !authority) {
    return authority.failure();
  }
  uint64_t bundle_bytes = 0;
  for (const SegmentProjectionItem& item : items) bundle_bytes = saturating_add(bundle_bytes, item.payload.size());
  // The byte sum saturates, so an oversized bundle cannot wrap below the limit. The whole bundle
  // is measured before the folder is made or a file is written.
  if (items.empty() || items.size() > kSegmentBundleItemLimit || bundle_bytes > kSegmentBundleMaxBytes) {
    return refuse(kSegmentBundleBound);
  }

  Result<fs::path> manifest_path = conversation_segment_manifest_path(home, at.journey_id, at.thread_id, at.generation);
  if (!manifest_path) return manifest_path.failure();
  Result<std::string> manifest_bytes = read_manifest(*manifest_path);
  if (!manifest_bytes) return manifest_bytes.failure();
  Result<ordered_json> manifest = parse_strict_json(*manifest_bytes);
  if (!manifest) return refuse(kSegmentManifestMalformed);
  const ordered_json* segments = json_member(*manifest, "segments");
  if (segments == nullptr || !segments->is_array()) return refuse(kSegmentManifestMalformed);

  Result<fs::path> folder = conversation_segment_projection_dir(home, at.journey_id, at.thread_id, at.generation);
  if (!folder) return folder.failure();
  if (Status made = create_folder(*folder, 0777); !made) return refuse(kSegmentFolderUncreatable);

  const fs::path receipt_path = *folder / kSegmentReceiptFile;
  std::optional<ordered_json> previous;
  // A receipt that is absent, unreadable or malformed is treated as no earlier publication: the
  // hash list starts empty and the historical count may have to be taken from the files.
  if (Result<std::string> text = read_whole_file(receipt_path); text) {
    if (Result<ordered_json> parsed = parse_strict_json(*text); parsed) previous = std::move(*parsed);
  }
  ordered_json hashes = ordered_json::array();
  if (previous) {
    if (const ordered_json* earlier = json_member(*previous, "projectionHashes"); earlier && earlier->is_array()) {
      // The list is copied, not moved, because `previous` is still read below for its current
      // segment and its message count. It starts with the old hashes so that segments outside this
      // bundle keep theirs.
      hashes = *earlier;
    }
  }
  // This points into `previous`, which must stay unchanged until the loop ends.
  const std::string* previous_current = previous ? json_text_member(*previous, "currentSegmentId") : nullptr;

  uint64_t historical = 0;
  std::set<std::string, std::less<>> closed_written;
  bool current_seen = false;
  bool closed_kept = false;
  uint64_t current_messages = 0;
  std::optional<std::string> current_last_turn;
  for (const SegmentProjectionItem& item : items) {
    const ordered_json* declared = find_segment(*segments, item.segment_id);
    if (declared == nullptr) return refuse(kSegmentUndeclared);
    const bool known_status = item.status == "closed" || item.status == "current";
    // The item's status must agree with the manifest's, so a caller holding an older view cannot
    // store a segment as current after it has closed.
    if (!json_text_equals(*declared, "status", item.status) || !known_status ||
        item.payload.size() > kSegmentPayloadMaxBytes || !is_segment_file_id(item.segment_id)) {
      return refuse(kSegmentMetadataInvalid);
    }
    Result<CheckedPayload> checked = check_payload(item, at, current_seen);
    if (!checked) return checked.failure();
    const bool is_current = item.status == "current";
    if (is_current) {
      current_messages = checked->messages;
      current_last_turn = checked->last_turn;
    }

    const fs::path target = segment_projection_file(*folder, item.segment_id);
    const bool was_current = previous_current != nullptr && *previous_current == item.segment_id;
    bool write = true;
    bool healing = false;
    // A closed chapter already on disk is replaced in two cases: it was the current segment at the
    // last publication, or its stored form has no messages. Say segment-2 was current and has now
    // closed with 40 messages: it is rewritten once. The next receipt names segment-3 as current,
    // so later bundles leave segment-2 alone. An empty payload does not replace a stored file.
    if (!is_current && exists_through_links(target)) {
      if (checked->messages == 0) {
        write = false;
      } else if (!was_current) {
        Result<std::string> stored = read_whole_file(target);
        // If the stored chapter cannot be read, there is no telling whether it is empty, so
        // publishing stops instead of guessing.
        if (!stored) return refuse(kSegmentPublishedUnreadable);
        healing = published_chapter_is_empty(*stored);
        write = healing;
      }
    }
    if (!write) {
      // The messages of a kept chapter are not added to `historical` here. The flag makes the code
      // after the loop fetch them from the earlier receipt or the files.
      closed_kept = true;
      continue;
    }
    // The hash is recorded after the write succeeds, so the list built here does not describe
    // bytes that failed to reach the file.
    if (Status written = write_durable_projection_at(target, item.payload, persistence.next_sequence()); !written) {
      return refuse(healing ? kSegmentHealFailed : kSegmentProjectionUnpublished);
    }
    if (!is_current) {
      historical = saturating_add(historical, checked->messages);
      closed_written.insert(item.segment_id);
    }
    // The segment's old entry is dropped before the new one is appended. The loaders take the
    // first entry for an id, so a leftover would make them compare the new file with the old hash.
    ordered_json kept_hashes = ordered_json::array();
    for (ordered_json& entry : hashes) {
      if (!json_text_equals(entry, "segmentId", item.segment_id)) kept_hashes.push_back(std::move(entry));
    }
    kept_hashes.push_back(hash_entry(item.segment_id, item.payload));
    hashes = std::move(kept_hashes);
  }
  if (!current_seen) return refuse(kSegmentNoCurrent);

  // A bundle that covers the whole manifest with nothing kept has counted its closed messages
  // itself. Otherwise the earlier count is added. With 120 recorded before, a bundle of two out of
  // five segments that writes a newly closed chapter of 30 messages and a current one of 5 gives
  // 150 historical and 155 in total.
  if (items.size() != segments->size() || closed_kept) {
    const std::optional<uint64_t> earlier =
        previous ? json_non_negative_integer(json_member(*previous, "historicalMessageCount")) : std::nullopt;
    historical = saturating_add(
        historical, earlier ? *earlier : published_closed_message_count(*folder, *segments, closed_written));
  }
  const uint64_t total = saturating_add(historical, current_messages);

  ordered_json receipt = ordered_json::object();
  // The null is meaningful: the current-segment loader reads it as no last turn and compares that
  // with the stored conversation.
  receipt["currentLastTurnId"] = current_last_turn ? ordered_json(*current_last_turn) : ordered_json(nullptr);
  // The id comes from the manifest's last segment and becomes `previous_current` at the next
  // publication.
  const ordered_json* last_id = segments->empty() ? nullptr : json_member(segments->back(), "segmentId");
  receipt["currentSegmentId"] = last_id != nullptr ? *last_id : ordered_json(nullptr);
  receipt["generation"] = at.generation;
  receipt["historicalMessageCount"] = historical;
  receipt["journeyId"] = at.journey_id;
  // These are the bytes read at the start, the same ones the items were checked against; reading
  // the manifest again here could seal a different one.
  receipt["manifestSha256"] = sha256_hex(*manifest_bytes);
  receipt["piSessionId"] = at.session_id;
  receipt["projectionHashes"] = std::move(hashes);
  receipt["schemaVersion"] = "1.0.0";
  receipt["threadId"] = at.thread_id;
  receipt["totalMessageCount"] = total;
  std::string receipt_bytes;
  // An exception from serializing becomes an ordinary refusal, raised before the earlier receipt
  // has been replaced.
  try {
    receipt_bytes = write_pretty(receipt);
  } catch (const std::exception&) {
    return refuse(kSegmentReceiptUnserializable);
  }
  // The receipt goes last because it vouches for the files already written. If publishing stops
  // earlier, the previous receipt stays, and a file rewritten since then fails its hash check in
  // the loaders instead of passing as published.
  if (Status written = write_durable_projection_at(receipt_path, receipt_bytes, persistence.next_sequence());
      !written) {
    return refuse(kSegmentReceiptUnpublished);
  }
  return total;
}

}  // namespace quillmar
