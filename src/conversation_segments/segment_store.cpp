/*
 * Places, writes and loads the manifest that describes a thread generation's segments. A refresh
 * first has the thread authority confirm the coordinates, then reads the session file and the
 * stored projection, derives the manifest from both and replaces the file on disk. A load goes the
 * other way: it examines the file, reads it within a bound, parses it and accepts it only if it
 * names the same coordinates. Both get the file's location from one path builder, which checks the
 * ids before joining them. Failures come back as fixed sentences or as the failure of the step
 * that refused.
 */
#include "conversation_segments/segment_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "conversation_authority/thread_authority.h"
#include "conversation_projection/projection_paths.h"
#include "conversation_segments/segment_manifest.h"
#include "conversation_segments/segment_support.h"
#include "journey_ids/journey_ids.h"
#include "journey_persistence/durable_write.h"
#include "pi_session/session_tail.h"
#include "support/fault_injection.h"
#include "support/files.h"
#include "support/utf8.h"

namespace quillmar {
namespace {

using namespace segment_support;

namespace fs = std::filesystem;

// The turns of the stored projection that carry all three coordinates, in
// its order.
std::vector<SegmentTurnCoordinate> turn_coordinates(const ordered_json& projection) {
  // A missing or non-array "turns" gives an empty list rather than a failure, so a refresh goes on
  // with no coordinates. The strings are copied out, so the list does not depend on the parsed
  // projection.
  std::vector<SegmentTurnCoordinate> coordinates;
  const ordered_json* turns = value_at(projection, "/conversation/reconciliation/turns");
  if (turns == nullptr || !turns->is_array()) return coordinates;
  for (const ordered_json& turn : *turns) {
    const std::string* turn_id = json_text_member(turn, "turnId");
    const ordered_json* pi = json_member(turn, "pi");
    const std::string* user = pi != nullptr ? json_text_member(*pi, "userEntryId") : nullptr;
    const std::string* assistant = pi != nullptr ? json_text_member(*pi, "assistantEntryId") : nullptr;
    // A turn lacking one of the three ids is passed over, and the turns after it are still
    // collected.
    if (turn_id == nullptr || user == nullptr || assistant == nullptr) continue;
    coordinates.push_back({*turn_id, *user, *assistant});
  }
  return coordinates;
}

// The whole session file, through links, within kSegmentSourceMaxBytes.
Result<std::string> read_session_source(std::string_view session_file) {
  // The size is checked before the read so that an oversized file is refused without loading it.
  // The read carries the same bound because the file can grow in between.
  const fs::path path(session_file);
  struct stat st;
  if (fault_injected(FaultPoint::Examine) || ::stat(path.c_str(), &st) != 0) return refuse(kSegmentSourceUninspectable);
  if (static_cast<uint64_t>(st.st_size) > kSegmentSourceMaxBytes) return refuse(kSegmentSourceByteBound);
  std::error_code ec;
  // The bounded read gets the resolved path, so a session file reached through links is read at
  // its target.
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) return refuse(kSegmentSourceUnreadable);
  Result<std::string> text = read_bounded_file(resolved, kSegmentSourceMaxBytes);
  if (!text) {
    // Grown past the bound since it was examined.
    if (text.failure().kind == ErrorKind::TooLarge) return refuse(kSegmentSourceByteBound);
    return refuse(kSegmentSourceUnreadable);
  }
  // The cut comes before the UTF-8 check so that bytes in the torn tail, such as half of a
  // multibyte character, cannot make the whole session unreadable.
  text->resize(pi_session_length(*text));  // the session, without its torn tail
  if (!is_valid_utf8(*text)) return refuse(kSegmentSourceUnreadable);
  return text;
}

// A "generation" that is missing or not a non-negative integer leaves the optional empty, which
// equals no number, so such a manifest does not match.
bool manifest_names(const ordered_json& manifest, const SegmentCoordinates& at) {
  const std::optional<uint64_t> generation = json_non_negative_integer(json_member(manifest, "generation"));
  return json_text_equals(manifest, "journeyId", at.journey_id) &&
         json_text_equals(manifest, "threadId", at.thread_id) && generation == at.generation &&
         json_text_equals(manifest, "piSessionId", at.session_id);
}

}  // namespace

bool is_segment_file_id(std::string_view id) {
  constexpr std::string_view prefix = "segment-";
  if (!id.starts_with(prefix)) return false;
  const std::string_view digits = id.substr(prefix.size());
  // Three digits at most keep the number below 1000, so the sum cannot overflow. Refusing a
  // leading zero rules out "segment-0" as well as "segment-01", which leaves one spelling for each
  // number.
  if (digits.empty() || digits.size() > 3 || digits.front() == '0') return false;
  size_t number = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<size_t>(c - '0');
  }
  // For "segment-257" the loop gives 2, 25, then 257, which is over the limit of 256;
  // "segment-256" passes.
  return number <= kSegmentLimit;
}

fs::path segment_projection_file(const fs::path& folder, std::string_view id) {
  return folder / (std::string(id) + ".json");
}

Result<fs::path> conversation_segment_manifest_path_at(const fs::path& state, std::string_view journey_id,
                                                       std::string_view thread_id, uint64_t generation) {
  Result<std::string> journey = sanitize_journey_id(journey_id);
  if (!journey) return journey.failure();
  Result<std::string> thread = sanitize_session_id(thread_id);
  if (!thread) return thread.failure();
  if (generation == 0) return refuse(kSegmentGenerationNotPositive);
  // The folders are named by the sanitizers' results, not by the arguments as they came.
  return state / kSegmentsFolder / *journey / *thread / ("generation-" + std::to_string(generation) + ".json");
}

Result<fs::path> conversation_segment_manifest_path(BoundHome& home, std::string_view journey_id,
                                                    std::string_view thread_id, uint64_t generation) {
  // The ids are judged before the home is looked at.
  if (Result<fs::path> checked = conversation_segment_manifest_path_at(fs::path(), journey_id, thread_id, generation);
      !checked) {
    return checked.failure();
  }
  const Result<fs::path>& state = home.state_dir();
  if (!state) return state.failure();
  return conversation_segment_manifest_path_at(*state, journey_id, thread_id, generation);
}

Result<fs::path> conversation_segment_projection_dir(BoundHome& home, std::string_view journey_id,
                                                     std::string_view thread_id, uint64_t generation) {
  Result<fs::path> manifest = conversation_segment_manifest_path(home, journey_id, thread_id, generation);
  if (!manifest) return manifest.failure();
  // The extension is the only part that differs, so "generation-3.json" and
  // "generation-3.segments" sit side by side.
  fs::path folder = *manifest;
  folder.replace_extension("segments");
  return folder;
}

Status publish_conversation_segment_manifest_at(const fs::path& path, const ordered_json& manifest,
                                                JourneyProjectionPersistenceState& persistence) {
  std::string bytes;
  // The text is complete before the write starts, so a manifest that cannot be serialized uses no
  // sequence number and leaves the file at the path alone.
  try {
    bytes = write_pretty(manifest);
  } catch (const std::exception&) {
    return refuse(kSegmentManifestUnserializable);
  }
  if (Status written = write_durable_projection_at(path, bytes, persistence.next_sequence()); !written) {
    return refuse(kSegmentManifestUnpublished);
  }
  return {};
}

Result<ordered_json> refresh_conversation_segments(JourneyProjectionPersistenceState& persistence, BoundHome& home,
                                                   const SegmentCoordinates& at, std::string_view session_file) {
  // The steps up to the publication only read, so a failure in them leaves the previous manifest
  // in place.
  if (Status authority = validate_conversation_session_authority(home, at.journey_id, at.thread_id, at.generation,
                                                                 at.session_id, session_file);
      !authority) {
    return authority.failure();
  }
  Result<std::string> source = read_session_source(session_file);
  if (!source) return source.failure();

  Result<fs::path> projection_path = conversation_projection_path(home, at.journey_id, at.thread_id, at.generation);
  if (!projection_path) return projection_path.failure();
  Result<std::string> stored = read_whole_file(*projection_path);
  if (!stored) return refuse(kSegmentTurnProjectionUnavailable);
  Result<ordered_json> projection = parse_strict_json(*stored);
  if (!projection) return refuse(kSegmentTurnProjectionInvalid);
  const std::vector<SegmentTurnCoordinate> turns = turn_coordinates(*projection);
  // The raw text is no longer needed once parsed, and releasing it keeps it out of memory while
  // the manifest is built from a source that may be large.
  stored = std::string();

  Result<ordered_json> manifest =
      project_conversation_segment_manifest(*source, at.journey_id, at.thread_id, at.generation, at.session_id, turns);
  if (!manifest) return manifest.failure();
  Result<fs::path> path = conversation_segment_manifest_path(home, at.journey_id, at.thread_id, at.generation);
  if (!path) return path.failure();
  if (Status published = publish_conversation_segment_manifest_at(*path, *manifest, persistence); !published) {
    return published.failure();
  }
  return manifest;
}

Result<std::optional<ordered_json>> load_conversation_segments(BoundHome& home, const SegmentCoordinates& at) {
  Result<fs::path> path = conversation_segment_manifest_path(home, at.journey_id, at.thread_id, at.generation);
  if (!path) return path.failure();
  struct stat st;
  if (fault_injected(FaultPoint::Examine) || ::stat(path->c_str(), &st) != 0) {
    // Only a manifest that is not there (a dangling link included) is none.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<ordered_json>();
    return refuse(kSegmentsUninspectable);
  }
  // The first examination followed links; this one looks at the path itself, so a link to a
  // regular file fails the regular-file test below.
  if (fault_injected(FaultPoint::Examine) || ::lstat(path->c_str(), &st) != 0) return refuse(kSegmentsUninspectable);
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kSegmentManifestMaxBytes) {
    return refuse(kSegmentManifestInvalid);
  }
  Result<std::string> bytes = read_bounded_file(*path, kSegmentManifestMaxBytes);
  if (!bytes) {
    const ErrorKind kind = bytes.failure().kind;
    // Replaced or grown since it was examined.
    if (kind == ErrorKind::NotRegularFile || kind == ErrorKind::TooLarge) return refuse(kSegmentManifestInvalid);
    return refuse(kSegmentsUnreadable);
  }
  Result<ordered_json> manifest = parse_strict_json(*bytes);
  if (!manifest) return refuse(kSegmentManifestMalformed);
  // Parsing proves only that the file is JSON; this check keeps a manifest written for other
  // coordinates from being returned for these.
  if (!manifest_names(*manifest, at)) return refuse(kSegmentManifestAuthorityMismatch);
  return std::optional<ordered_json>(std::move(*manifest));
}

}  // namespace quillmar
