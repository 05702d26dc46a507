/*
 * Cuts a session's active branch at its compaction entries and describes the pieces as a manifest.
 * The text is first checked line by line, then the branch's ids are indexed by position, and the
 * later steps compare entries through those positions. One pass over the branch closes a segment
 * at each compaction and carries the retained entry forward as the next start, so neighbouring
 * segments can overlap. A second pass maps turns to the segments' ranges and writes the JSON. The
 * first broken rule ends the work with its own sentence, and no partial manifest is returned.
 */
#include "conversation_segments/segment_manifest.h"

#include <unordered_map>

#include "conversation_projection/summary_head.h"
#include "conversation_segments/segment_support.h"
#include "pi_session/active_branch.h"
#include "pi_session/session_line_scan.h"
#include "pi_session/session_tail.h"

namespace quillmar {
namespace {

using namespace segment_support;

// Every line of `text` (split at line feeds, a carriage return before one
// dropped, a final line feed opening no line) is one JSON value.
bool every_line_is_json(std::string_view text) {
  // The scanner and its fields are reused from line to line, so a long session does not set them
  // up again for each one.
  SessionLineScanner scanner;
  SessionLineFields fields;
  size_t start = 0;
  while (start < text.size()) {
    const size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!scanner.scan(line, fields)) return false;
    // After a final line feed, `start` equals the text's size and the loop ends, which is why no
    // empty last line is scanned.
    start = lf == std::string_view::npos ? text.size() : lf + 1;
  }
  return true;
}

const std::string* text_at(const ordered_json& entry, std::string_view member) {
  return json_text_member(entry, member);
}

// A retained tail Pi can resume from: a message that is not a tool result,
// a custom message or a branch summary.
bool is_retainable(const ordered_json& entry) {
  const std::string* type = text_at(entry, "type");
  if (type == nullptr) return false;
  if (*type == "custom_message" || *type == "branch_summary") return true;
  if (*type != "message") return false;
  const ordered_json* message = json_member(entry, "message");
  const std::string* role = message != nullptr ? text_at(*message, "role") : nullptr;
  // A message without a readable role is accepted; what rules a message out is the role
  // "toolResult".
  return role == nullptr || *role != "toolResult";
}

// One stretch of the branch, held as entry ids until the ranges are resolved to positions. An
// empty optional leaves its member out of the JSON, so the current segment simply lacks the
// closing fields.
struct Segment {
  std::optional<std::string> from;     // sourceFromEntryId
  std::optional<std::string> through;  // sourceThroughEntryId
  std::optional<std::string> opened_at;
  // Closed segments only.
  std::optional<std::string> compaction;
  std::optional<std::string> retained_tail;
  std::optional<std::string> closed_at;
  std::optional<std::string> summary_head;
};

}  // namespace

std::string segment_id_of(size_t number) { return "segment-" + std::to_string(number); }

void set_optional_entry_id(ordered_json& object, std::string_view member, const std::optional<std::string>& id) {
  if (id) object[std::string(member)] = *id;
}

Result<ordered_json> project_conversation_segment_manifest(std::string_view session_text, std::string_view journey_id,
                                                           std::string_view thread_id, uint64_t generation,
                                                           std::string_view pi_session_id,
                                                           const std::vector<SegmentTurnCoordinate>& turns) {
  // The torn tail must go before the line check, or a session whose last line was still being
  // written would be refused as invalid.
  session_text = session_text.substr(0, pi_session_length(session_text));  // without a torn tail
  if (!every_line_is_json(session_text)) return refuse(kSegmentSourceJsonlInvalid);
  // Only checkpoints and the entries they name are parsed whole.
  const std::vector<PiSessionBranchLine> branch = active_pi_session_lines(session_text);
  if (branch.size() > kSegmentSourceEntryLimit) return refuse(kSegmentSourceEntryBound);

  // The keys are views into the ids held by `branch`, which must stay unchanged while the map is
  // in use.
  std::unordered_map<std::string_view, size_t> position_of;
  position_of.reserve(branch.size());
  for (size_t i = 0; i < branch.size(); ++i) position_of.emplace(branch[i].id, i);
  // emplace keeps the first of two equal ids, so a repeated id leaves the map smaller than the
  // branch: three entries with ids a, b, a give a map of two.
  if (position_of.size() < branch.size()) return refuse(kSegmentSourceIdsInvalid);

  // The `timestamp` of the entry `id` names, when it is a string.
  auto timestamp_of = [&](const std::optional<std::string>& id) -> std::optional<std::string> {
    if (!id) return std::nullopt;
    const auto it = position_of.find(*id);
    if (it == position_of.end()) return std::nullopt;
    const ordered_json entry = build_scanned_json(branch[it->second].line);
    const std::string* stamp = text_at(entry, "timestamp");
    return stamp != nullptr ? std::optional<std::string>(*stamp) : std::nullopt;
  };

  std::vector<Segment> segments;
  std::optional<std::string> running_start;
  if (!branch.empty()) running_start = branch.front().id;
  for (size_t c = 0; c < branch.size(); ++c) {
    if (branch[c].type != "compaction") continue;
    // The limit is tested before a segment is added, so 255 checkpoints pass and the 256th is
    // refused. This leaves room for the current segment within the limit of 256.
    if (segments.size() >= kSegmentCheckpointLimit) return refuse(kSegmentCheckpointBound);
    const ordered_json entry = build_scanned_json(branch[c].line);
    const std::string* id = text_at(entry, "id");
    if (id == nullptr) return refuse(kCompactionNoId);
    const std::string* parent = text_at(entry, "parentId");
    if (parent == nullptr) return refuse(kCompactionNoParent);
    const std::string* kept = text_at(entry, "firstKeptEntryId");
    if (kept == nullptr) return refuse(kCompactionNoRetainedTail);
    const auto p = position_of.find(*parent);
    if (p == position_of.end()) return refuse(kCompactionParentUnresolved);
    const auto k = position_of.find(*kept);
    if (k == position_of.end()) return refuse(kCompactionTailUnresolved);
    // The order must be kept entry, then parent, then compaction, where kept entry and parent may
    // be the same. For a compaction at position 4 with its parent at 3 and its kept entry at 2,
    // the closed segment runs from 0 to 3 and the next one starts at 2, so positions 2 and 3
    // belong to both.
    if (!(p->second < c) || !(k->second <= p->second) || !is_retainable(build_scanned_json(branch[k->second].line))) {
      return refuse(kCompactionInvalid);
    }

    Segment closed;
    closed.from = running_start;
    closed.through = *parent;
    closed.compaction = *id;
    closed.retained_tail = *kept;
    if (const std::string* summary = text_at(entry, "summary")) closed.summary_head = bounded_summary_head(*summary);
    if (const std::string* stamp = text_at(entry, "timestamp")) closed.closed_at = *stamp;
    // This must run before `running_start` moves to the kept entry. As the next segment opens at
    // that earlier entry, its `openedAt` can come before this segment's `closedAt`.
    closed.opened_at = timestamp_of(running_start);
    segments.push_back(std::move(closed));
    running_start = *kept;
  }
  // The current segment is added even for an empty branch. It then has no source range, maps no
  // turns and is the manifest's one segment.
  Segment current;
  current.from = running_start;
  if (!branch.empty()) current.through = branch.back().id;
  current.opened_at = timestamp_of(running_start);
  segments.push_back(std::move(current));

  // Each turn's positions, looked up once.
  auto position = [&](const std::string& id) -> std::optional<size_t> {
    const auto it = position_of.find(id);
    return it == position_of.end() ? std::nullopt : std::optional<size_t>(it->second);
  };
  // Entries here run parallel to `turns`, so index i means the same turn in both. An id outside
  // the active branch gives no position and matches no range.
  std::vector<std::pair<std::optional<size_t>, std::optional<size_t>>> turn_positions;
  turn_positions.reserve(turns.size());
  for (const SegmentTurnCoordinate& turn : turns) {
    turn_positions.emplace_back(position(turn.user_entry_id), position(turn.assistant_entry_id));
  }

  ordered_json listed = ordered_json::array();
  for (size_t n = 0; n < segments.size(); ++n) {
    const Segment& segment = segments[n];
    const bool is_current = n + 1 == segments.size();
    std::vector<size_t> mapped;
    const std::optional<size_t> f = segment.from ? position(*segment.from) : std::nullopt;
    const std::optional<size_t> t = segment.through ? position(*segment.through) : std::nullopt;
    if (f && t) {
      // Both ends are inclusive, and the closing range ends at the compaction's parent, so the
      // compaction entry itself falls outside the segment it closes.
      auto within = [&](std::optional<size_t> at) { return at && *at >= *f && *at <= *t; };
      for (size_t i = 0; i < turns.size(); ++i) {
        if (within(turn_positions[i].first) || within(turn_positions[i].second)) mapped.push_back(i);
      }
    }

    // Members are set in ascending key order because ordered_json keeps insertion order. A new
    // member has to be inserted at its alphabetical place.
    ordered_json object = ordered_json::object();
    set_optional_entry_id(object, "closedAt", segment.closed_at);
    set_optional_entry_id(object, "compactionEntryId", segment.compaction);
    if (!mapped.empty()) {
      object["firstTurnId"] = turns[mapped.front()].turn_id;
      object["lastTurnId"] = turns[mapped.back()].turn_id;
    }
    set_optional_entry_id(object, "openedAt", segment.opened_at);
    set_optional_entry_id(object, "retainedTailFromEntryId", segment.retained_tail);
    object["segment"] = n + 1;
    object["segmentId"] = segment_id_of(n + 1);
    set_optional_entry_id(object, "sourceFromEntryId", segment.from);
    set_optional_entry_id(object, "sourceThroughEntryId", segment.through);
    object["status"] = is_current ? "current" : "closed";
    set_optional_entry_id(object, "summaryHead", segment.summary_head);
    // A turn in the overlap counts in both segments, so the counts of a manifest can add up to
    // more than the number of turns.
    object["turnCount"] = mapped.size();
    listed.push_back(std::move(object));
  }

  ordered_json manifest = ordered_json::object();
  manifest["generation"] = generation;
  manifest["journeyId"] = journey_id;
  manifest["piSessionId"] = pi_session_id;
  manifest["schemaVersion"] = kSegmentSchemaVersion;
  manifest["segments"] = std::move(listed);
  manifest["sourceEntryCount"] = branch.size();
  manifest["threadId"] = thread_id;
  return manifest;
}

}  // namespace quillmar
