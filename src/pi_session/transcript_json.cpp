#include "pi_session/transcript_json.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <sys/stat.h>

#include "conversation_projection/summary_head.h"
#include "pi_session/active_branch.h"
#include "pi_session/branch_walk.h"
#include "pi_session/prompt_envelope.h"
#include "pi_session/session_line_scan.h"
#include "pi_session/session_tail.h"
#include "pi_session/transcript_reads.h"
#include "support/bulk_memory.h"
#include "support/fault_injection.h"
#include "support/files.h"
#include "support/hash.h"
#include "support/json_text.h"
#include "support/kept_reads.h"
#include "support/line_parts.h"
#include "support/unicode.h"
#include "support/utf8.h"

namespace quillmar {
namespace {

// One writer of the turns' text per this many branch entries.
constexpr uint64_t kTurnWriterEntries = 16 * 1024;

enum EntryFlag : uint8_t {
  kHasParent = 1,
  kHasRole = 2,
  kUser = 4,
  kAssistant = 8,
  kCompletes = 16,   // stop reason "stop" or "length"
  kCompaction = 32,  // entry type "compaction"
  kBoundary = 64,    // a compaction with a first kept entry id
  kHasSummary = 128,
};

// What the first read keeps of an entry: where its line is, and its small
// texts one after another in its part's texts, in the order of the sizes.
struct LeanEntry {
  uint64_t offset = 0;
  uint32_t length = 0;
  uint32_t id = 0, parent = 0, visible = 0, user_text = 0, timestamp = 0, first_kept = 0, summary_head = 0, persona = 0;
  uint64_t texts = 0;
  uint64_t hash = 0;     // EntryIdTable::hash of the id
  uint64_t record = 0;   // the size of its open record, when measured
  uint8_t envelope = 0;  // a user entry's envelope, its index in kEnvelopes
  uint8_t flags = 0;
  bool linked = false;  // its parent is the entry just before
};

struct EntryTexts {
  std::string_view id, parent, visible, user_text, timestamp, first_kept, summary_head, persona;
};

constexpr std::string_view kEnvelopes[] = {kEnvelopeQuillmar, kEnvelopeSolvanDesktop, kEnvelopeQuillmarHarness,
                                           kEnvelopeUnknown, kEnvelopeRaw};

uint8_t envelope_index(std::string_view envelope) {
  uint8_t i = 0;
  while (size_t{i} + 1 < std::size(kEnvelopes) && kEnvelopes[i] != envelope) ++i;
  return i;
}

// A member of a record being written: `lead` is what goes before its value
// (the comma or the record's opening brace, the quoted name, the colon).
void string_member(BulkText& out, std::string_view lead, std::string_view value) {
  out.append(lead);
  append_json_string(out, value);
}

void string_or_null_member(BulkText& out, std::string_view lead, std::optional<std::string_view> value) {
  out.append(lead);
  if (value) {
    append_json_string(out, *value);
  } else {
    out.append("null");
  }
}

void number_member(BulkText& out, std::string_view lead, uint64_t value) {
  out.append(lead);
  append_json_number(out, value);
}

// write_compact of an entry's record (to_ordered_json of
// dedicated_transcript_entry), without its closing brace, from its scanned
// line. The persona, which only a later entry tells, is added when the
// record is closed.
void write_entry(BulkText& out, const SessionLineFields& fields) {
  const SessionMessageFields& m = fields.message_members;
  const std::string role = scanned_string(m.role);
  const std::string visible = m.content.empty() ? std::string() : pi_visible_text(m.content);
  auto text_or_null = [&out](std::string_view value) {
    if (is_scanned_string(value)) {
      append_scanned_string(out, value);
    } else {
      out.append("null");
    }
  };
  out.append("{\"entryId\":");
  append_json_string(out, *fields.id);
  out.append(",\"parentEntryId\":");
  append_json_text_or_null(out, fields.parent_id);
  out.append(",\"role\":");
  append_json_string(out, role);
  out.append(",\"visibleText\":");
  if (role == "user") {
    const UserTextAndEnvelope split = project_dedicated_user_text_and_envelope(visible);
    append_json_string(out, split.user_text);
    out.append(",\"promptEnvelope\":");
    append_json_string(out, split.envelope);
  } else {
    append_valid_json_string(out, trim_white_space(visible));  // made of scanned strings
    out.append(",\"promptEnvelope\":null");
  }
  out.append(",\"stopReason\":");
  text_or_null(m.stop_reason);
  out.append(",\"errorMessage\":");
  text_or_null(m.error_message);
  out.append(",\"timestamp\":");
  if (is_scanned_string(fields.timestamp)) {
    append_scanned_string(out, fields.timestamp);
  } else {
    out.append("\"\"");
  }
  out.append(",\"nativeContent\":");
  if (m.content.empty()) {
    out.append("null");
  } else {
    append_scanned_json(out, m.content);
  }
  out.append(",\"toolCallId\":");
  text_or_null(m.tool_call_id);
  out.append(",\"toolName\":");
  text_or_null(m.tool_name);
  out.append(",\"isError\":");
  out.append(m.is_error == "true" || m.is_error == "false" ? m.is_error : std::string_view("null"));
  out.append(",\"provider\":");
  text_or_null(m.provider);
  out.append(",\"model\":");
  text_or_null(m.model);
}

bool has_role(const SessionLineFields& fields) { return is_scanned_string(fields.message_members.role); }

// A record's closing, with the persona a later entry named for a user entry.
void close_entry_record(BulkText& out, bool user, std::string_view persona) {
  if (user && !persona.empty()) {
    out.append(",\"solvanPersona\":");
    append_json_string(out, persona);
  }
  out.push_back('}');
}

struct TurnFields {
  std::string_view user_id, assistant_id, user_text, envelope, assistant_text;
  size_t entry_count;
  std::string_view started_at, committed_at;
};

// One turn of the result, after a comma unless it is the first in `out`.
void append_turn(BulkText& out, const TurnFields& turn) {
  if (out.size() > 0) out.push_back(',');
  string_member(out, "{\"userEntryId\":", turn.user_id);
  string_member(out, ",\"assistantEntryId\":", turn.assistant_id);
  string_member(out, ",\"userText\":", turn.user_text);
  string_member(out, ",\"userPromptEnvelope\":", turn.envelope);
  string_member(out, ",\"assistantText\":", turn.assistant_text);
  number_member(out, ",\"entryCount\":", turn.entry_count);
  string_member(out, ",\"startedAt\":", turn.started_at);
  string_member(out, ",\"committedAt\":", turn.committed_at);
  out.push_back('}');
}

struct HeadFields {
  std::optional<std::string_view> leaf;
  size_t active = 0;
  uint64_t compactions = 0;
  bool leaf_is_compaction = false;
  std::string_view closures;  // the chapter closures' items, written
  uint64_t unknown_envelopes = 0;
  std::optional<std::string_view> incomplete;
};

// The result up to its records.
void write_inspection_head(BulkText& json, const HeadFields& head) {
  string_member(json, "{\"schemaVersion\":", kInspectionSchemaVersion);
  string_or_null_member(json, ",\"leafEntryId\":", head.leaf);
  number_member(json, ",\"activeEntryCount\":", head.active);
  number_member(json, ",\"compactionCount\":", head.compactions);
  json.append(",\"leafIsCompaction\":");
  append_json_bool(json, head.leaf_is_compaction);
  json.append(",\"chapterClosures\":[");
  json.append(head.closures);
  number_member(json, "],\"unknownPromptEnvelopeCount\":", head.unknown_envelopes);
  string_or_null_member(json, ",\"incompleteUserEntryId\":", head.incomplete);
}

// What a whole inspection leaves for the next one of the same file, when
// the file has only grown: the result, where its parts are, and what the
// next lines are read against.
struct InspectionCarry {
  PiTranscriptScope scope = PiTranscriptScope::Complete;
  uint64_t device = 0, inode = 0;
  // The session read, [0, end): contiguous ranges and the SHA-256 of each.
  struct Range {
    uint64_t from = 0, until = 0;
    std::string digest;
  };
  std::vector<Range> ranges;
  uint64_t end = 0;
  // The entries in file order: how many, their ids' hashes sorted, the last
  // one's id (the branch's leaf).
  size_t total = 0;
  std::vector<uint64_t> id_hashes;
  std::string leaf_id;
  bool leaf_is_compaction = false;
  // The branch.
  size_t branch_size = 0;
  uint64_t compactions = 0;
  std::string closures;
  uint64_t unknown_envelopes = 0;
  size_t start = 0;
  // The last user entry, while no completing answer follows it: the turn
  // it opens, and the visible texts of the answers since.
  bool open = false;
  size_t open_index = 0;
  std::string open_id, open_user_text, open_timestamp;
  bool open_blank = true;
  uint8_t open_envelope = 0;
  std::vector<std::string> pieces;
  // The result and where its records and its turns are.
  std::shared_ptr<const std::string> text;
  size_t records_from = 0, records_until = 0, turns_from = 0, turns_until = 0;
};

// The ranges the bytes read are digested in, checked at once when the file
// has grown.
constexpr uint64_t kDigestRangeBytes = 1024 * 1024;

// One part of the first read.
struct alignas(kPartStateAlignment) InspectionPart {
  SessionLineScanner scanner;
  SessionLineFields fields;
  std::vector<LeanEntry> entries;
  std::string texts;
  bool invalid = false;  // stopped at a line that is not one JSON value
  bool measure = false;  // each open record written as the line is read, for its size
  // With `digest`, the SHA-256 of the bytes of this part's lines and their
  // line feeds in ranges of about kDigestRangeBytes, each range's lines
  // whole: the finished ranges, then the one being read, [from, until).
  bool digest = false;
  std::vector<InspectionCarry::Range> digested;
  Sha256 bytes_digest;
  uint64_t from = UINT64_MAX, until = 0;

  void finish_digests_so_far() {
    digested.push_back({from, until, bytes_digest.finish_hex()});
    from = UINT64_MAX;
  }

  // The ranges digested, the one being read finished too.
  std::vector<InspectionCarry::Range> finish_digests() {
    if (from != UINT64_MAX) digested.push_back({from, until, bytes_digest.finish_hex()});
    from = UINT64_MAX;
    return std::move(digested);
  }
  BulkText record;
  // Each entry's id's hash and index here, by the table of a
  // SplitEntryIdTable of by_table.size() tables its id goes in.
  std::vector<std::vector<std::pair<uint64_t, uint32_t>>> by_table;

  EntryTexts texts_of(const LeanEntry& e) const {
    std::string_view all(texts);
    size_t at = e.texts;
    auto next = [&](uint32_t size) {
      std::string_view piece = all.substr(at, size);
      at += size;
      return piece;
    };
    EntryTexts t;
    t.id = next(e.id);
    t.parent = next(e.parent);
    t.visible = next(e.visible);
    t.user_text = next(e.user_text);
    t.timestamp = next(e.timestamp);
    t.first_kept = next(e.first_kept);
    t.summary_head = next(e.summary_head);
    t.persona = next(e.persona);
    return t;
  }

  uint32_t keep(std::string_view text) {
    texts.append(text);
    return static_cast<uint32_t>(text.size());
  }

  bool visit(std::string_view line, uint64_t offset) {
    if (digest) {
      if (from != UINT64_MAX && until - from >= kDigestRangeBytes) finish_digests_so_far();
      bytes_digest.update(line);
      bytes_digest.update("\n");
      if (from == UINT64_MAX) from = offset;
      until = offset + line.size() + 1;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!scanner.scan(line, fields)) {
      invalid = true;
      return false;
    }
    if (fields.type == "session" || !fields.id) return true;
    if (entries.size() == entries.capacity()) reserve_bulk(entries, std::max<size_t>(256, entries.capacity() * 2));
    LeanEntry& e = entries.emplace_back();
    e.offset = offset;
    e.length = static_cast<uint32_t>(line.size());
    e.texts = texts.size();
    e.id = keep(*fields.id);
    e.hash = EntryIdTable::hash(*fields.id);
    by_table[SplitEntryIdTable::part_of(e.hash, by_table.size())].emplace_back(
        e.hash, static_cast<uint32_t>(entries.size() - 1));
    if (fields.parent_id) {
      e.flags |= kHasParent;
      e.parent = keep(*fields.parent_id);
      // The first entry of a part is linked once all parts are read.
      if (entries.size() > 1) {
        const LeanEntry& before = entries[entries.size() - 2];
        e.linked = std::string_view(texts).substr(before.texts, before.id) == *fields.parent_id;
      }
    }
    const SessionMessageFields& m = fields.message_members;
    const bool compaction = fields.type == "compaction";
    if (has_role(fields)) {
      e.flags |= kHasRole;
      if (scanned_string_equals(m.role, "user")) e.flags |= kUser;
      if (scanned_string_equals(m.role, "assistant")) e.flags |= kAssistant;
      if ((e.flags & (kUser | kAssistant)) != 0 && !m.content.empty()) e.visible = keep(pi_visible_text(m.content));
      if ((e.flags & kUser) != 0) {
        const std::string_view visible = std::string_view(texts).substr(texts.size() - e.visible);
        UserTextAndEnvelope split = project_dedicated_user_text_and_envelope(visible);
        e.envelope = envelope_index(split.envelope);
        e.user_text = keep(split.user_text);
      }
    }
    if (scanned_string_equals(m.stop_reason, "stop") || scanned_string_equals(m.stop_reason, "length")) {
      e.flags |= kCompletes;
    }
    if (is_scanned_string(fields.timestamp)) e.timestamp = keep(scanned_string(fields.timestamp));
    if (compaction) {
      e.flags |= kCompaction;
      if (is_scanned_string(fields.first_kept_entry_id)) {
        e.flags |= kBoundary;
        e.first_kept = keep(scanned_string(fields.first_kept_entry_id));
      }
      if (is_scanned_string(fields.summary)) {
        e.flags |= kHasSummary;
        e.summary_head = keep(bounded_summary_head(scanned_string(fields.summary)));
      }
    }
    if (measure && (e.flags & kHasRole) != 0) {
      record.clear();
      write_entry(record, fields);
      e.record = record.size();
    }
    if (fields.type == "custom_message" && scanned_string_equals(fields.custom_type, "solvan-context")) {
      const std::string text = fields.content.empty() ? std::string() : pi_visible_text(fields.content);
      if (std::optional<std::string> persona = solvan_persona_of_text(text)) e.persona = keep(*persona);
    }
    return true;
  }
};

// An entry of the branch: its part and its record there.
struct BranchEntry {
  const InspectionPart* part;
  const LeanEntry* entry;
  bool is(EntryFlag flag) const { return (entry->flags & flag) != 0; }
  EntryTexts texts() const { return part->texts_of(*entry); }
  std::string_view id() const { return std::string_view(part->texts).substr(entry->texts, entry->id); }
};

Error inspection_error(std::string_view text) { return fail(std::string(text)); }

// A read that failed: past the bound, or unavailable.
Error read_failure(const Error& error) {
  const bool bound = error.kind == ErrorKind::NotRegularFile || error.kind == ErrorKind::TooLarge;
  return inspection_error(bound ? kInspectedJsonlBound : kInspectedJsonlUnavailable);
}

// Whether the whole file is UTF-8; a read failure counts as not.
bool file_is_utf8(const OpenedFile& file, uint64_t end) {
  OpenedFile::Lines lines = file.lines(0, end);
  std::string_view line;
  uint64_t offset = 0;
  for (;;) {
    Result<bool> more = lines.next(line, offset);
    if (!more) return false;
    if (!*more) return true;
    if (!is_valid_utf8(line)) return false;
  }
}

// The text of one turn writer, apart from the others'.
struct alignas(kPartStateAlignment) TurnText {
  BulkText text;
};

// After the window's records: the turns, then the window.
constexpr std::string_view kTurnsOpen = "],\"turns\":[";

// One inspection of an open session file, run phase by phase in the order
// of the members below; each phase reads what the ones before it left.
class TranscriptInspection {
 public:
  TranscriptInspection(const std::filesystem::path& path, const OpenedFile& file, uint64_t session_end,
                       PiTranscriptScope scope, size_t parts)
      : path_(path), file_(file), session_end_(session_end), scope_(scope), asked_parts_(parts) {}
  TranscriptInspection(const TranscriptInspection&) = delete;
  TranscriptInspection& operator=(const TranscriptInspection&) = delete;

  // The first read also takes the digests of what it reads, for carry().
  void take_digests() { digests_ = true; }

  // The first read: every line checked, the little of each entry kept.
  Status read_lines() {
    parts_ = asked_parts_ != 0 ? asked_parts_ : line_part_count(file_.size(), kInspectionPartBytes, 8);
    read_ = std::vector<InspectionPart>(parts_);
    // The complete scope's window is the whole branch: when it may have
    // several writers (it is at most the file), its records are measured in
    // the first read, where each line is scanned already.
    measured_ = scope_ == PiTranscriptScope::Complete && writers_for(file_.size()) > 1;
    for (InspectionPart& part : read_) {
      part.by_table.resize(parts_);
      part.measure = measured_;
      part.digest = digests_;
    }
    Status visited = visit_line_parts(
        file_, parts_,
        [this](size_t part, std::string_view line, uint64_t offset) { return read_[part].visit(line, offset); },
        session_end_);
    if (!visited) return read_failure(visited.failure());
    return {};
  }

  // The entries in file order, their ids distinct, and the branch, root
  // first, with each entry's place on it.
  Status find_branch() {
    // In file order, as one reader would: the entry bound and repeated ids
    // up to the first line that is not JSON, then that line.
    bases_.assign(parts_ + 1, 0);
    size_t first_invalid = parts_;
    for (size_t p = 0; p < parts_; ++p) {
      bases_[p + 1] = bases_[p] + (p <= first_invalid ? read_[p].entries.size() : 0);
      if (read_[p].invalid && first_invalid == parts_) first_invalid = p;
    }
    total_ = bases_[std::min(first_invalid + 1, parts_)];
    for (size_t p = 1; p < parts_; ++p) {
      if (bases_[p] == bases_[p + 1] || bases_[p] == 0) continue;
      LeanEntry& first = read_[p].entries.front();
      first.linked = (first.flags & kHasParent) != 0 &&
                     at(static_cast<uint32_t>(bases_[p])).texts().parent == id_at(static_cast<uint32_t>(bases_[p] - 1));
    }
    auto id_of = [this](uint32_t position) { return id_at(position); };
    const auto placed = static_cast<uint32_t>(std::min(total_, kPiBranchEntryBound));
    positions_.emplace(placed, parts_);
    auto each_of = [&](size_t table, auto&& place) {
      for (size_t p = 0; p < parts_; ++p) {
        for (const auto& [hash, index] : read_[p].by_table[table]) {
          const uint64_t position = bases_[p] + index;
          if (position >= placed || !place(static_cast<uint32_t>(position), hash)) return;
        }
      }
    };
    if (!place_distinct_pi_entry_ids(*positions_, id_of, each_of)) return malformed(kPiSessionDuplicateEntry);
    if (total_ > kPiBranchEntryBound) return malformed(kPiSessionEntryBoundExceeded);
    if (first_invalid < parts_) {
      if (!file_is_utf8(file_, session_end_)) return inspection_error(kInspectedJsonlUnavailable);
      Result<std::optional<uint64_t>> line = first_invalid_pi_session_line(file_);
      if (line && *line) return fail(invalid_pi_session_line_text(**line, path_));
      return inspection_error(kPiSessionJsonlInvalid);
    }

    branch_index_.assign(total_, UINT32_MAX);
    if (total_ == 0) return {};
    auto parent_of = [this](uint32_t position) -> std::optional<std::string_view> {
      const BranchEntry entry = at(position);
      if (!entry.is(kHasParent)) return std::nullopt;
      return entry.texts().parent;
    };
    reserve_bulk(branch_, total_);
    auto linked = [this](uint32_t position, std::string_view) { return at(position).entry->linked; };
    Status walk = walk_linked_pi_branch(*positions_, static_cast<uint32_t>(total_), static_cast<uint32_t>(total_ - 1),
                                        parent_of, id_of, linked, BranchFault::Fail, [this](uint32_t position) {
                                          branch_index_[position] = static_cast<uint32_t>(branch_.size());
                                          branch_.push_back(at(position));
                                        });
    if (!walk) return malformed(walk.error());
    std::reverse(branch_.begin(), branch_.end());
    for (uint32_t& index : branch_index_) {
      if (index != UINT32_MAX) index = static_cast<uint32_t>(branch_.size() - 1 - index);
    }
    return {};
  }

  // What looks at the whole branch, as inspect_pi_transcript_branch does;
  // the window's start and entries with a role, and the personas their
  // children name.
  void find_window() {
    const size_t size = branch_.size();
    incomplete_ = size;
    for (size_t i = 0; i < size; ++i) {
      const BranchEntry& entry = branch_[i];
      if (entry.is(kUser)) {
        incomplete_ = i;
        if (kEnvelopes[entry.entry->envelope] == kEnvelopeUnknown) {
          ++unknown_envelopes_;
        }
      } else if (entry.is(kAssistant) && entry.is(kCompletes)) {
        incomplete_ = size;
      }
      if (entry.is(kCompaction)) ++compactions_;
      if (entry.is(kBoundary)) boundaries_.push_back(i);
    }
    if (scope_ == PiTranscriptScope::CurrentSegment && !boundaries_.empty()) {
      start_ = kept_index(boundaries_.back()).value_or(0);
    }
    for (size_t i = 0; i < start_; ++i) {
      if (branch_[i].is(kHasRole)) ++omitted_entries_;
      if (branch_[i].is(kBoundary)) ++omitted_chapters_;
    }

    for (size_t i = start_; i < size; ++i) {
      if (branch_[i].is(kHasRole)) window_.push_back(i);
    }
    for (size_t i = start_; i < size; ++i) {
      const BranchEntry& entry = branch_[i];
      if (!entry.is(kHasParent) || entry.texts().persona.empty()) continue;
      auto parent_at = [this](uint32_t k) { return personas_[k].first; };
      const std::string_view parent = entry.texts().parent;
      const int64_t earlier = persona_parents_.insert(parent, EntryIdTable::hash(parent),
                                                      static_cast<uint32_t>(personas_.size()), false, parent_at);
      if (earlier >= 0) {
        personas_[static_cast<size_t>(earlier)].second = entry.texts().persona;  // the later one counts
      } else {
        personas_.emplace_back(parent, entry.texts().persona);
      }
    }
  }

  // The turns, as project_complete_pi_transcript_from_branch cuts them,
  // written as JSON text by several writers at once. A user entry starts a
  // turn afresh, so each writer takes the turns from the first user entry in
  // its share of the branch up to the first one in the next share.
  void write_turns() {
    const size_t size = branch_.size();
    turn_writers_ = asked_parts_ != 0 ? asked_parts_ : line_part_count(size, kTurnWriterEntries, 8);
    std::vector<size_t> turn_starts(turn_writers_ + 1, size);
    for (size_t w = 0; w < turn_writers_; ++w) {
      size_t i = w == 0 ? 0 : size * w / turn_writers_;
      while (w > 0 && i < size && !branch_[i].is(kUser)) ++i;
      turn_starts[w] = i;
    }
    turn_texts_ = std::vector<TurnText>(turn_writers_);
    run_parts(turn_writers_,
              [&](size_t w) { write_turns_between(turn_starts[w], turn_starts[w + 1], turn_texts_[w].text); });
  }

  // The result, in the order of to_ordered_json: its head, the window's
  // records, the turns and the window, by one writer or by several.
  Result<std::string> write_result() {
    // Room for what the window's records usually take, unless they are
    // written apart; only what is written is touched.
    uint64_t window_bytes = 0;
    for (size_t i : window_) window_bytes += branch_[i].entry->length;
    const size_t writers = writers_for(window_bytes);
    BulkText json(writers <= 1 ? window_bytes * 3 + branch_.size() * 64 + 4096 : 64 * 1024);
    write_head(json);
    json.append(",\"entries\":[");
    head_bytes_ = json.size();
    if (writers <= 1) return write_alone(json);
    return write_in_parts(json, writers);
  }

  // What a later inspection of the file grown from this one carries on
  // from, given this one's result; null when the first read took no
  // digests or something in it would not carry (no entries, a chapter
  // closure that later lines could change).
  std::shared_ptr<InspectionCarry> carry(std::shared_ptr<const std::string> text) {
    if (!digests_ || total_ == 0 || branch_.empty()) return nullptr;
    auto c = std::make_shared<InspectionCarry>();
    bool settled = false;
    c->closures = closures_text(&settled);
    if (!settled) return nullptr;
    uint64_t at = 0;
    for (InspectionPart& part : read_) {
      for (InspectionCarry::Range& range : part.finish_digests()) {
        if (range.from != at) return nullptr;
        at = range.until;
        c->ranges.push_back(std::move(range));
      }
    }
    if (at != session_end_) return nullptr;
    c->scope = scope_;
    c->end = session_end_;
    c->total = total_;
    c->id_hashes.reserve(total_);
    for (size_t p = 0; p < parts_; ++p) {
      for (const LeanEntry& e : read_[p].entries) c->id_hashes.push_back(e.hash);
    }
    if (c->id_hashes.size() != total_) return nullptr;
    std::sort(c->id_hashes.begin(), c->id_hashes.end());
    const size_t size = branch_.size();
    c->leaf_id = std::string(branch_.back().id());
    if (c->leaf_id != id_at(static_cast<uint32_t>(total_ - 1))) return nullptr;
    c->leaf_is_compaction = branch_.back().is(kCompaction);
    c->branch_size = size;
    c->compactions = compactions_;
    c->unknown_envelopes = unknown_envelopes_;
    c->start = start_;
    if (incomplete_ < size) {
      const EntryTexts user = branch_[incomplete_].texts();
      c->open = true;
      c->open_index = incomplete_;
      c->open_id = std::string(branch_[incomplete_].id());
      c->open_user_text = std::string(user.user_text);
      c->open_timestamp = std::string(user.timestamp);
      c->open_blank = is_blank(user.visible);
      c->open_envelope = branch_[incomplete_].entry->envelope;
      for (size_t i = incomplete_ + 1; i < size; ++i) {
        if (!branch_[i].is(kAssistant)) continue;
        if (std::string_view piece = trim_white_space(branch_[i].texts().visible); !piece.empty()) {
          c->pieces.emplace_back(piece);
        }
      }
    }
    BulkText tail;
    write_window(tail);
    size_t turn_bytes = 0;
    for (const auto& [turns] : turn_texts_) {
      if (turns.size() == 0) continue;
      turn_bytes += turns.size() + (turn_bytes > 0 ? 1 : 0);
    }
    if (text->size() < head_bytes_ + kTurnsOpen.size() + turn_bytes + tail.size()) return nullptr;
    c->records_from = head_bytes_;
    c->turns_until = text->size() - tail.size();
    c->turns_from = c->turns_until - turn_bytes;
    c->records_until = c->turns_from - kTurnsOpen.size();
    if (c->records_until < c->records_from ||
        std::string_view(*text).substr(c->records_until, kTurnsOpen.size()) != kTurnsOpen) {
      return nullptr;
    }
    c->text = std::move(text);
    return c;
  }

 private:
  // How many writers write a window of `bytes` bytes.
  size_t writers_for(uint64_t bytes) const {
    return asked_parts_ != 0 ? asked_parts_ : line_part_count(bytes, 2 * kInspectionPartBytes, 8);
  }

  // The entry at a position in file order.
  BranchEntry at(uint32_t position) const {
    size_t p = 0;
    while (bases_[p + 1] <= position) ++p;
    return BranchEntry{&read_[p], &read_[p].entries[position - bases_[p]]};
  }
  std::string_view id_at(uint32_t position) const { return at(position).id(); }

  // A malformed session that is not UTF-8 is reported as unreadable.
  Error malformed(std::string_view error) const {
    return inspection_error(file_is_utf8(file_, session_end_) ? error : kInspectedJsonlUnavailable);
  }

  // The branch index of the entry a boundary names as its first kept one.
  std::optional<size_t> kept_index(size_t boundary) const {
    const int64_t position =
        positions_->position_of(branch_[boundary].texts().first_kept, [this](uint32_t p) { return id_at(p); });
    if (position < 0 || branch_index_[static_cast<size_t>(position)] == UINT32_MAX) return std::nullopt;
    return branch_index_[static_cast<size_t>(position)];
  }

  std::string_view persona_of(std::string_view id) const {
    if (personas_.empty()) return {};
    const int64_t k = persona_parents_.position_of(id, [this](uint32_t j) { return personas_[j].first; });
    return k < 0 ? std::string_view() : personas_[static_cast<size_t>(k)].second;
  }

  // Closes a record, with the persona a later entry named for a user entry.
  void close_record(BulkText& out, const BranchEntry& entry) const {
    close_entry_record(out, entry.is(kUser), entry.is(kUser) ? persona_of(entry.id()) : std::string_view());
  }

  // The turns of the branch from `from` up to `until`.
  void write_turns_between(size_t from, size_t until, BulkText& out) const {
    constexpr size_t kNoUser = SIZE_MAX;
    size_t user = kNoUser;
    std::vector<std::string_view> pieces;
    std::string assistant_text;
    for (size_t i = from; i < until; ++i) {
      const BranchEntry& entry = branch_[i];
      if (entry.is(kUser)) {
        user = i;
        pieces.clear();
        continue;
      }
      if (!entry.is(kAssistant) || user == kNoUser) continue;
      if (std::string_view text = trim_white_space(entry.texts().visible); !text.empty()) pieces.push_back(text);
      if (!entry.is(kCompletes)) continue;
      assistant_text.clear();
      for (std::string_view piece : pieces) {
        if (!assistant_text.empty()) assistant_text += "\n\n";
        assistant_text += piece;
      }
      const BranchEntry& asker = branch_[user];
      const EntryTexts user_texts = asker.texts();
      if (!is_blank(user_texts.visible) && !assistant_text.empty()) {
        append_turn(out, TurnFields{asker.id(), entry.id(), user_texts.user_text, kEnvelopes[asker.entry->envelope],
                                    assistant_text, i + 1, user_texts.timestamp, entry.texts().timestamp});
      }
      user = kNoUser;
      pieces.clear();
    }
  }

  // The chapter closures' items; `settled` when each names an entry with a
  // role that lines appended later cannot change.
  std::string closures_text(bool* settled) const {
    BulkText json(256);
    *settled = true;
    const size_t size = branch_.size();
    for (size_t b = 0; b < boundaries_.size(); ++b) {
      const BranchEntry& compaction = branch_[boundaries_[b]];
      std::string_view first_kept = compaction.texts().first_kept;
      bool found = false;
      if (std::optional<size_t> kept = kept_index(boundaries_[b])) {
        for (size_t i = *kept; i < size; ++i) {
          if (branch_[i].is(kHasRole)) {
            first_kept = branch_[i].id();
            found = true;
            break;
          }
        }
      }
      if (!found) *settled = false;
      if (b > 0) json.push_back(',');
      const EntryTexts texts = compaction.texts();
      string_member(json, "{\"firstKeptEntryId\":", first_kept);
      string_or_null_member(
          json, ",\"summaryHead\":", compaction.is(kHasSummary) ? std::optional(texts.summary_head) : std::nullopt);
      string_or_null_member(json,
                            ",\"closedAt\":", !texts.timestamp.empty() ? std::optional(texts.timestamp) : std::nullopt);
      json.push_back('}');
    }
    return json.take();
  }

  // The result up to its records.
  void write_head(BulkText& json) const {
    const size_t size = branch_.size();
    bool settled = false;
    const std::string closures = closures_text(&settled);
    HeadFields head;
    if (size > 0) head.leaf = branch_.back().id();
    head.active = size;
    head.compactions = compactions_;
    head.leaf_is_compaction = size > 0 && branch_.back().is(kCompaction);
    head.closures = closures;
    head.unknown_envelopes = unknown_envelopes_;
    if (incomplete_ < size && incomplete_ >= start_) head.incomplete = branch_[incomplete_].id();
    write_inspection_head(json, head);
  }

  // The result after the turns.
  void write_window(BulkText& out) const {
    string_member(out,
                  "],\"window\":{\"scope\":", scope_ == PiTranscriptScope::Complete ? "complete" : "current_segment");
    string_or_null_member(out, ",\"fromEntryId\":", start_ > 0 ? std::optional(branch_[start_].id()) : std::nullopt);
    number_member(out, ",\"omittedEntryCount\":", omitted_entries_);
    number_member(out, ",\"omittedChapterCount\":", omitted_chapters_);
    out.append("}}");
  }

  // The window's records from `from` up to `until`, each line read again
  // and checked to be what the first read found there, handed to `take` one
  // at a time.
  template <typename Take>
  bool each_record(size_t from, size_t until, Take&& take) const {
    OpenedFile::Blocks blocks(file_);
    SessionLineScanner scanner;
    SessionLineFields fields;
    BulkText record;
    for (size_t k = from; k < until; ++k) {
      const BranchEntry& entry = branch_[window_[k]];
      Result<std::string_view> line = blocks.at(entry.entry->offset, entry.entry->length);
      if (!line || !scanner.scan(*line, fields) || fields.id != entry.id() || !has_role(fields)) return false;
      record.clear();
      write_entry(record, fields);
      close_record(record, entry);
      if (!take(k, std::string_view(record.text()))) return false;
    }
    return true;
  }

  // The records, the turns and the window by one writer.
  Result<std::string> write_alone(BulkText& json) const {
    const bool written = each_record(0, window_.size(), [&json](size_t k, std::string_view record) {
      if (k > 0) json.push_back(',');
      json.append(record);
      return true;
    });
    if (!written) return inspection_error(kInspectedJsonlUnavailable);
    json.append(kTurnsOpen);
    bool any_turn = false;
    for (const auto& [text] : turn_texts_) {
      if (text.size() == 0) continue;
      if (any_turn) json.push_back(',');
      json.append(text.text());
      any_turn = true;
    }
    write_window(json);
    return json.take();
  }

  // A large window is written by several writers at once straight into the
  // result: each record is measured (in the first read, or else in a round
  // of its own), then written where it goes, beside the turns' texts copied
  // where they go; a record whose size has changed in between means the
  // file has.
  Result<std::string> write_in_parts(const BulkText& json, size_t writers) const {
    std::vector<uint64_t> ends(window_.size());  // after each record and its comma
    std::vector<char> done(writers, 0);
    auto range = [&](size_t w) { return std::pair{window_.size() * w / writers, window_.size() * (w + 1) / writers}; };
    run_parts(writers, [&](size_t w) {
      const auto [from, until] = range(w);
      if (!measured_) {
        done[w] = each_record(from, until, [&ends](size_t k, std::string_view record) {
          ends[k] = record.size() + 1;
          return true;
        });
        return;
      }
      BulkText closing;
      for (size_t k = from; k < until; ++k) {
        const BranchEntry& entry = branch_[window_[k]];
        closing.clear();
        close_record(closing, entry);
        ends[k] = entry.entry->record + closing.size() + 1;
      }
      done[w] = 1;
    });
    for (char written : done) {
      if (!written) return inspection_error(kInspectedJsonlUnavailable);
    }
    const size_t head = json.size();
    uint64_t next = head;
    for (uint64_t& end : ends) end = next += end;
    auto start_of = [&](size_t k) { return k == 0 ? head : ends[k - 1]; };
    const size_t records_end = window_.empty() ? head : next - 1;  // no comma after the last record
    // Each turn writer's text where it goes, a comma before all but the first.
    std::vector<size_t> turns_at(turn_writers_, 0);
    size_t tail_at = records_end + kTurnsOpen.size();
    bool any_turn = false;
    for (size_t w = 0; w < turn_writers_; ++w) {
      if (turn_texts_[w].text.size() == 0) continue;
      if (any_turn) ++tail_at;
      turns_at[w] = tail_at;
      tail_at += turn_texts_[w].text.size();
      any_turn = true;
    }
    BulkText tail;
    write_window(tail);
    const size_t whole = tail_at + tail.size();
    // Its huge pages are taken by the writers at once, in slices of whole
    // huge pages; setting the size then only zeroes them.
    std::string result;
    result.reserve(whole);
    advise_huge_pages(result.data(), result.capacity());
    {
      constexpr size_t kSlice = 2 * 1024 * 1024;
      const size_t slices = (whole + kSlice - 1) / kSlice;
      run_parts(writers, [&](size_t w) {
        const size_t from = slices * w / writers * kSlice;
        const size_t until = std::min(whole, slices * (w + 1) / writers * kSlice);
        if (until > from) populate_bulk_memory(result.data() + from, until - from);
      });
    }
    result.resize(whole);
    std::memcpy(result.data(), json.text().data(), head);
    std::memcpy(result.data() + records_end, kTurnsOpen.data(), kTurnsOpen.size());
    std::memcpy(result.data() + tail_at, tail.text().data(), tail.size());
    // The records' writers, then one part a turn writer's text.
    run_parts(writers + turn_writers_, [&](size_t w) {
      if (w >= writers) {
        const BulkText& text = turn_texts_[w - writers].text;
        if (text.size() == 0) return;
        const size_t to = turns_at[w - writers];
        if (to > records_end + kTurnsOpen.size()) result[to - 1] = ',';
        std::memcpy(result.data() + to, text.text().data(), text.size());
        return;
      }
      const auto [from, until] = range(w);
      done[w] = each_record(from, until, [&](size_t k, std::string_view record) {
        const uint64_t start = start_of(k);
        if (start + record.size() + 1 != ends[k]) return false;
        std::memcpy(result.data() + start, record.data(), record.size());
        if (k + 1 < window_.size()) result[start + record.size()] = ',';
        return true;
      });
    });
    for (char written : done) {
      if (!written) return inspection_error(kInspectedJsonlUnavailable);
    }
    return result;
  }

  bool digests_ = false;
  size_t head_bytes_ = 0;  // the result up to its records

  const std::filesystem::path& path_;
  const OpenedFile& file_;
  const uint64_t session_end_;  // before the torn tail, if the session has one
  const PiTranscriptScope scope_;
  const size_t asked_parts_;

  // The first read.
  size_t parts_ = 0;
  bool measured_ = false;  // the window's records measured in the first read
  std::vector<InspectionPart> read_;

  // The entries in file order and the branch.
  std::vector<size_t> bases_;  // the first position of each part's entries
  size_t total_ = 0;
  std::optional<SplitEntryIdTable> positions_;
  std::vector<BranchEntry> branch_;
  std::vector<uint32_t> branch_index_;  // by position; UINT32_MAX off the branch

  // The whole branch and the window.
  uint64_t unknown_envelopes_ = 0;
  uint64_t compactions_ = 0;
  size_t incomplete_ = 0;
  std::vector<size_t> boundaries_;
  size_t start_ = 0;
  uint64_t omitted_entries_ = 0;
  uint64_t omitted_chapters_ = 0;
  std::vector<size_t> window_;
  EntryIdTable persona_parents_{16};
  std::vector<std::pair<std::string_view, std::string_view>> personas_;  // parent id, persona

  // The turns' texts.
  size_t turn_writers_ = 0;
  std::vector<TurnText> turn_texts_;
};

}  // namespace

namespace {

// The whole inspection; with `carry`, also what a later one carries on from.
Result<std::string> inspect_whole(const std::filesystem::path& path, PiTranscriptScope scope, size_t parts,
                                  std::shared_ptr<InspectionCarry>* carry) {
  Result<OpenedFile> opened = OpenedFile::open(path, kInspectionMaxBytes);
  if (!opened) return read_failure(opened.failure());
  // The session ends before its torn tail, if it has one.
  Result<uint64_t> session_end = pi_session_length(*opened);
  if (!session_end) return read_failure(session_end.failure());
  TranscriptInspection inspection(path, *opened, *session_end, scope, parts);
  if (carry != nullptr) inspection.take_digests();
  if (Status read = inspection.read_lines(); !read) return read.failure();
  if (Status found = inspection.find_branch(); !found) return found.failure();
  inspection.find_window();
  inspection.write_turns();
  Result<std::string> result = inspection.write_result();
  if (result && carry != nullptr && result->size() <= kKeptInspectionMaxBytes) {
    *carry = inspection.carry(std::make_shared<const std::string>(*result));
  }
  return result;
}

// The SHA-256 of [from, until) of `file`; empty when it cannot be read.
std::string range_digest(const OpenedFile& file, uint64_t from, uint64_t until) {
  constexpr uint64_t kBlock = 1024 * 1024;
  Sha256 digest;
  std::string block;
  for (uint64_t at = from; at < until;) {
    const uint64_t length = std::min(kBlock, until - at);
    if (!file.read_at(at, static_cast<size_t>(length), block)) return {};
    digest.update(block);
    at += length;
  }
  return digest.finish_hex();
}

// Carried ranges beyond this many make the next inspection a whole one.
constexpr size_t kMostCarriedRanges = 1024;

// The inspection of the file at `path` carried on from `kept`, byte for byte
// what the whole inspection gives, when the file is the same one, its first
// kept.end bytes are still the ones read then, and the lines after them
// only carry the branch on: new entries, each the child of the one before
// the first the child of the kept leaf, no compaction among them, no id
// seen before, and no persona named for an entry read before. Otherwise
// (and on any read failure) none, and the whole inspection answers.
std::shared_ptr<InspectionCarry> extend_inspection(const InspectionCarry& kept, const std::filesystem::path& path) {
  auto same_file = [&kept, &path]() {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_dev) == kept.device &&
           static_cast<uint64_t>(st.st_ino) == kept.inode;
  };
  if (kept.ranges.size() >= kMostCarriedRanges || !same_file()) return nullptr;
  Result<OpenedFile> opened = OpenedFile::open(path, kInspectionMaxBytes);
  if (!opened || !same_file() || opened->size() < kept.end) return nullptr;
  Result<uint64_t> end = pi_session_length(*opened);
  if (!end || *end < kept.end) return nullptr;
  // The bytes read before, unchanged.
  std::vector<char> same(kept.ranges.size(), 0);
  run_parts(kept.ranges.size(), [&](size_t r) {
    const InspectionCarry::Range& range = kept.ranges[r];
    same[r] = range_digest(*opened, range.from, range.until) == range.digest ? 1 : 0;
  });
  if (std::find(same.begin(), same.end(), 0) != same.end()) return nullptr;

  // The lines after them, and the open records of the new entries with a role.
  InspectionPart part;
  part.digest = true;
  part.by_table.resize(1);
  BulkText opened_records(64 * 1024);
  struct Span {
    size_t entry, from, until;
  };
  std::vector<Span> spans;
  OpenedFile::Lines lines = opened->lines(kept.end, *end);
  std::string_view line;
  uint64_t offset = 0;
  for (;;) {
    Result<bool> more = lines.next(line, offset);
    if (!more) return nullptr;
    if (!*more) break;
    const size_t before = part.entries.size();
    if (!part.visit(line, offset)) return nullptr;
    if (part.entries.size() > before && (part.entries.back().flags & kHasRole) != 0) {
      const size_t from = opened_records.size();
      write_entry(opened_records, part.fields);
      spans.push_back({part.entries.size() - 1, from, opened_records.size()});
    }
  }
  std::vector<InspectionCarry::Range> appended = part.finish_digests();
  if (appended.empty() ? *end != kept.end : appended.front().from != kept.end || appended.back().until != *end) {
    return nullptr;
  }

  const std::vector<LeanEntry>& added = part.entries;
  if (kept.total + added.size() > kPiBranchEntryBound) return nullptr;
  std::unordered_set<uint64_t> new_hashes;
  std::unordered_map<std::string_view, std::string_view> personas;
  for (size_t k = 0; k < added.size(); ++k) {
    const LeanEntry& e = added[k];
    const EntryTexts texts = part.texts_of(e);
    if (std::binary_search(kept.id_hashes.begin(), kept.id_hashes.end(), e.hash) || !new_hashes.insert(e.hash).second) {
      return nullptr;  // perhaps a repeated id: the whole inspection tells
    }
    const std::string_view parent = k == 0 ? std::string_view(kept.leaf_id) : part.texts_of(added[k - 1]).id;
    if ((e.flags & kHasParent) == 0 || texts.parent != parent || (e.flags & kCompaction) != 0) return nullptr;
    if (!texts.persona.empty()) {
      if (k == 0) return nullptr;
      personas[parent] = texts.persona;  // the later one counts
    }
  }

  auto next = std::make_shared<InspectionCarry>(kept);
  // The turns, carried on from the open one.
  BulkText turns(4096);
  std::string assistant_text;
  for (size_t k = 0; k < added.size(); ++k) {
    const LeanEntry& e = added[k];
    const EntryTexts texts = part.texts_of(e);
    const size_t i = kept.branch_size + k;
    if ((e.flags & kUser) != 0) {
      if (kEnvelopes[e.envelope] == kEnvelopeUnknown) ++next->unknown_envelopes;
      next->open = true;
      next->open_index = i;
      next->open_id = std::string(texts.id);
      next->open_user_text = std::string(texts.user_text);
      next->open_timestamp = std::string(texts.timestamp);
      next->open_blank = is_blank(texts.visible);
      next->open_envelope = e.envelope;
      next->pieces.clear();
      continue;
    }
    if ((e.flags & kAssistant) == 0 || !next->open) continue;
    if (std::string_view piece = trim_white_space(texts.visible); !piece.empty()) next->pieces.emplace_back(piece);
    if ((e.flags & kCompletes) == 0) continue;
    assistant_text.clear();
    for (const std::string& piece : next->pieces) {
      if (!assistant_text.empty()) assistant_text += "\n\n";
      assistant_text += piece;
    }
    if (!next->open_blank && !assistant_text.empty()) {
      append_turn(turns, TurnFields{next->open_id, texts.id, next->open_user_text, kEnvelopes[next->open_envelope],
                                    assistant_text, i + 1, next->open_timestamp, texts.timestamp});
    }
    next->open = false;
    next->pieces.clear();
  }

  const std::string& text = *kept.text;
  const std::string_view old_records =
      std::string_view(text).substr(kept.records_from, kept.records_until - kept.records_from);
  const std::string_view old_turns = std::string_view(text).substr(kept.turns_from, kept.turns_until - kept.turns_from);
  const std::string_view tail = std::string_view(text).substr(kept.turns_until);
  const size_t size = kept.branch_size + added.size();
  HeadFields head;
  if (!added.empty()) next->leaf_id = std::string(part.texts_of(added.back()).id);
  head.leaf = next->leaf_id;
  head.active = size;
  head.compactions = kept.compactions;
  head.leaf_is_compaction = added.empty() && kept.leaf_is_compaction;
  next->leaf_is_compaction = head.leaf_is_compaction;
  head.closures = kept.closures;
  head.unknown_envelopes = next->unknown_envelopes;
  if (next->open && next->open_index >= kept.start) head.incomplete = next->open_id;
  BulkText json(text.size() + opened_records.size() + turns.size() + 4096);
  write_inspection_head(json, head);
  json.append(",\"entries\":[");
  next->records_from = json.size();
  json.append(old_records);
  for (size_t r = 0; r < spans.size(); ++r) {
    if (r > 0 || !old_records.empty()) json.push_back(',');
    json.append(std::string_view(opened_records.text()).substr(spans[r].from, spans[r].until - spans[r].from));
    const bool user = (added[spans[r].entry].flags & kUser) != 0;
    auto persona = personas.find(part.texts_of(added[spans[r].entry]).id);
    close_entry_record(json, user, user && persona != personas.end() ? persona->second : std::string_view());
  }
  next->records_until = json.size();
  json.append(kTurnsOpen);
  next->turns_from = json.size();
  json.append(old_turns);
  if (!old_turns.empty() && turns.size() > 0) json.push_back(',');
  json.append(turns.text());
  next->turns_until = json.size();
  json.append(tail);

  for (InspectionCarry::Range& range : appended) next->ranges.push_back(std::move(range));
  next->end = *end;
  next->total = kept.total + added.size();
  for (const LeanEntry& e : added) next->id_hashes.push_back(e.hash);
  std::sort(next->id_hashes.begin() + static_cast<std::ptrdiff_t>(kept.id_hashes.size()), next->id_hashes.end());
  std::inplace_merge(next->id_hashes.begin(),
                     next->id_hashes.begin() + static_cast<std::ptrdiff_t>(kept.id_hashes.size()),
                     next->id_hashes.end());
  next->branch_size = size;
  next->text = std::make_shared<const std::string>(json.take());
  return next;
}

}  // namespace

Result<std::string> read_inspected_pi_transcript_json(const std::filesystem::path& path, PiTranscriptScope scope,
                                                      size_t parts) {
  return inspect_whole(path, scope, parts, nullptr);
}

namespace {

struct KeptInspection {
  std::string path;
  PiTranscriptScope scope;
  FileIdentities identities;
  bool settled = false;  // the text is given again while the identities hold
  std::shared_ptr<const std::string> text;
  std::shared_ptr<const InspectionCarry> carry;  // may be null
};

constexpr size_t kKeptInspections = 2;

std::mutex& kept_inspections_mutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

std::vector<KeptInspection>& kept_inspections() {
  static auto* kept = new std::vector<KeptInspection>();
  return *kept;
}

void keep_inspection(KeptInspection&& inspection) {
  std::lock_guard<std::mutex> lock(kept_inspections_mutex());
  std::vector<KeptInspection>& kept = kept_inspections();
  std::erase_if(kept,
                [&](const KeptInspection& k) { return k.path == inspection.path && k.scope == inspection.scope; });
  kept.insert(kept.begin(), std::move(inspection));
  if (kept.size() > kKeptInspections) kept.erase(kept.begin() + kKeptInspections, kept.end());
}

void forget_inspection(const std::filesystem::path& path, PiTranscriptScope scope) {
  std::lock_guard<std::mutex> lock(kept_inspections_mutex());
  std::erase_if(kept_inspections(),
                [&](const KeptInspection& k) { return k.path == path.native() && k.scope == scope; });
}

std::atomic<uint64_t>& carried_count() {
  static std::atomic<uint64_t> count{0};
  return count;
}

// The device and inode `path` names now, as lstat sees them.
std::optional<std::pair<uint64_t, uint64_t>> file_place(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::pair{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace

Result<std::string> read_kept_inspected_pi_transcript_json(const std::filesystem::path& path, PiTranscriptScope scope) {
  std::shared_ptr<const InspectionCarry> carry;
  {
    std::lock_guard<std::mutex> lock(kept_inspections_mutex());
    for (const KeptInspection& k : kept_inspections()) {
      if (k.path != path.native() || k.scope != scope) continue;
      if (k.settled && k.identities.unchanged()) return std::string(*k.text);
      carry = k.carry;
      break;
    }
  }
  const bool faults = fault_detail::active_faults.load(std::memory_order_relaxed) > 0;
  FileIdentities seen;
  seen.note(path);
  if (carry && !faults) {
    if (std::shared_ptr<InspectionCarry> extended = extend_inspection(*carry, path)) {
      carried_count().fetch_add(1, std::memory_order_relaxed);
      std::string text = *extended->text;
      const bool settled = seen.unchanged() && seen.settled();
      std::shared_ptr<const std::string> kept_text = extended->text;
      keep_inspection(
          KeptInspection{path.native(), scope, std::move(seen), settled, std::move(kept_text), std::move(extended)});
      return text;
    }
  }
  const std::optional<std::pair<uint64_t, uint64_t>> place = file_place(path);
  std::shared_ptr<InspectionCarry> next;
  Result<std::string> text = inspect_whole(path, scope, 0, faults ? nullptr : &next);
  const bool unchanged = seen.unchanged();
  if (!text || text->size() > kKeptInspectionMaxBytes || !unchanged || !place || place != file_place(path)) {
    forget_inspection(path, scope);
    return text;
  }
  std::shared_ptr<const std::string> kept_text = next ? next->text : std::make_shared<const std::string>(*text);
  if (next) {
    next->device = place->first;
    next->inode = place->second;
  }
  const bool settled = seen.settled();
  keep_inspection(
      KeptInspection{path.native(), scope, std::move(seen), settled, std::move(kept_text), std::move(next)});
  return text;
}

uint64_t carried_inspections() { return carried_count().load(std::memory_order_relaxed); }

void forget_kept_inspections() {
  std::lock_guard<std::mutex> lock(kept_inspections_mutex());
  kept_inspections().clear();
}

}  // namespace quillmar
