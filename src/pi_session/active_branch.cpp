/*
 * Finds the last entry with an id in a session's text, follows parent ids up to the root, and
 * gives that path root first as lines, typed entries or JSON values. The strict route,
 * active_pi_branch_lines, fails on a bad line, a repeated id or broken ancestry, and
 * project_branch turns its lines into entries. The lenient route, active_pi_session_lines, skips
 * bad lines, lets later ids win and keeps what the walk reached. Both place every id before
 * walking, since a parent may stand later in the text than its child. Returned lines are views, so
 * the caller's text must outlive them.
 */
#include "pi_session/active_branch.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "pi_session/branch_walk.h"
#include "pi_session/session_line_scan.h"
#include "pi_session/session_tail.h"
#include "support/json.h"
#include "support/unicode.h"

namespace quillmar {
namespace {

// The trailing space is part of the match, so a first line that ends right after the diamond names
// no persona.
constexpr std::string_view kPersonaSeparator = "sign \u25C7 ";

// Calls `visit` with each line of `text`: split at line feeds, a carriage
// return before a line feed dropped, a final line feed opening no line.
template <typename Visit>
bool for_each_line(std::string_view text, Visit&& visit) {
  // The loop ends once `start` reaches the size: "a\n" gives one line, "a\n\n" gives two, the
  // second one empty, and an empty text gives none.
  size_t start = 0;
  while (start < text.size()) {
    const size_t lf = text.find('\n', start);
    std::string_view line;
    if (lf == std::string_view::npos) {
      line = text.substr(start);
      start = text.size();
    } else {
      line = text.substr(start, lf - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      start = lf + 1;
    }
    // A false from `visit` stops the split at once, and the false result tells the caller that
    // lines may be left unread.
    if (!visit(line)) return false;
  }
  return true;
}

// The number of line feeds, for sizing the per-line records. memchr finds
// the few line feeds of a session of long lines many times faster than a
// byte count.
size_t line_feeds(std::string_view text) {
  // Counts line feeds, not lines: "a\nb" has one line feed but two lines, which is why callers add
  // 1 before reserving.
  size_t count = 0;
  const char* at = text.data();
  const char* const end = at + text.size();
  while (at < end) {
    const void* lf = std::memchr(at, '\n', static_cast<size_t>(end - at));
    if (lf == nullptr) break;
    ++count;
    at = static_cast<const char*>(lf) + 1;
  }
  return count;
}

bool is_persona_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// The persona named on the first content line of a delivered Solvan context
// entry, after the first "sign ◇ ".
std::optional<std::string> solvan_persona(const ScannedObject& entry) {
  const std::optional<std::string_view> type = entry.find("type");
  const std::optional<std::string_view> custom_type = entry.find("customType");
  if (!type || !scanned_string_equals(*type, "custom_message") || !custom_type ||
      !scanned_string_equals(*custom_type, "solvan-context")) {
    return std::nullopt;
  }
  // An entry without "content" is read as an empty text, which holds no separator and so gives no
  // persona.
  return solvan_persona_of_text(pi_visible_text(entry.find("content").value_or(std::string_view())));
}

}  // namespace

// Only the first line counts. In "sign ◇ ada-2 writes" the text after the separator splits into
// "ada-2" and "writes", and "ada-2" is returned; "sign ◇ Ada" gives none, because one character
// outside the set rejects the whole word.
std::optional<std::string> solvan_persona_of_text(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.size() < text.size() && line.ends_with('\r')) line.remove_suffix(1);
  const size_t separator = line.find(kPersonaSeparator);
  if (separator == std::string_view::npos) return std::nullopt;
  // JSON strings parsed strictly are well-formed UTF-8.
  const auto words = split_white_space(line.substr(separator + kPersonaSeparator.size()));
  // The empty test has to come first, since front() of an empty list is undefined.
  if (words.empty() || !std::all_of(words.front().begin(), words.front().end(), is_persona_char)) {
    return std::nullopt;
  }
  return std::string(words.front());
}

std::string extract_pi_visible_text(const ordered_json& value) {
  const ordered_json* content = json_member(value, "content");
  if (content == nullptr) return {};
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return {};
  std::string out;
  // `first` records whether a text part was taken, which an empty `out` could not tell: the texts
  // "" and "b" join to "\nb".
  bool first = true;
  for (const ordered_json& part : *content) {
    const std::string* type = json_text_member(part, "type");
    const std::string* text = json_text_member(part, "text");
    if (type == nullptr || *type != "text" || text == nullptr) continue;
    if (!first) out += '\n';
    out += *text;
    first = false;
  }
  return out;
}

// Works on raw JSON text. An array holding the text "a", an image and the text "b" gives "a", one
// line feed and "b"; the skipped image leaves no gap.
std::string pi_visible_text(std::string_view content) {
  if (is_scanned_string(content)) return scanned_string(content);
  std::string out;
  bool first = true;
  visit_scanned_objects(content, [&](const ScannedObject& members) {
    const std::optional<std::string_view> type = members.find("type");
    if (!type || !scanned_string_equals(*type, "text")) return;
    const std::optional<std::string> text = members.string("text");
    if (!text) return;
    if (!first) out += '\n';
    out += *text;
    first = false;
  });
  return out;
}

PiBranchEntry pi_branch_entry_fields(std::string_view line, std::string_view& message_content) {
  const ScannedObject entry(line);
  PiBranchEntry out;
  // Dereferenced without a test, so the line must hold a string id. The strict walk meets this,
  // because it records only lines whose id was scanned.
  out.id = *entry.string("id");
  out.parent_id = entry.string("parentId");
  out.entry_type = entry.string("type").value_or("unknown");
  const ScannedObject message(entry.find("message").value_or(std::string_view()));
  out.role = message.string("role");
  out.stop_reason = message.string("stopReason");
  out.error_message = message.string("errorMessage");
  out.timestamp = entry.string("timestamp").value_or(std::string());
  message_content = message.find("content").value_or(std::string_view());
  out.tool_call_id = message.string("toolCallId");
  out.tool_name = message.string("toolName");
  if (const std::optional<std::string_view> is_error = message.find("isError")) {
    // Compares raw JSON text, so only the bare literals count: a recorded string "true" still
    // carries its quotes and leaves `is_error` unset.
    if (*is_error == "true" || *is_error == "false") out.is_error = *is_error == "true";
  }
  out.provider = message.string("provider");
  out.model = message.string("model");
  out.first_kept_entry_id = entry.string("firstKeptEntryId");
  out.summary = entry.string("summary");
  out.solvan_persona = solvan_persona(entry);
  return out;
}

// Checks and collects the whole text first, then walks. A bad line or a repeated id therefore
// fails the call even when it lies off the branch.
Result<std::vector<std::string_view>> active_pi_branch_lines(std::string_view session_text) {
  session_text = session_text.substr(0, pi_session_length(session_text));
  // One record per entry with an id, in file order. Every line is checked by
  // the scanner, which builds nothing.
  struct Collected {
    std::string_view line;
    std::string id;
    std::optional<std::string> parent_id;
    uint64_t hash;
  };
  std::vector<Collected> collected;
  // Resolves a position to its id at the moment of the call, so it stays right when `collected`
  // grows and moves its strings.
  auto id_at = [&collected](uint32_t position) { return std::string_view(collected[position].id); };
  std::string_view error;
  SessionLineScanner scanner;
  SessionLineFields fields;
  const size_t line_count = line_feeds(session_text) + 1;
  // Capped at the bound, so a text of very many short lines does not reserve more records than
  // could be accepted.
  collected.reserve(std::min(line_count, kPiBranchEntryBound));
  EntryIdTable positions(collected.capacity());

  const bool read_all = for_each_line(session_text, [&](std::string_view line) {
    if (!scanner.scan(line, fields)) {
      error = kPiSessionJsonlInvalid;
      return false;
    }
    // The header is passed over before the id test, so its id can neither be found as a parent nor
    // clash with an entry's.
    if (fields.type && *fields.type == "session") return true;
    if (!fields.id) return true;
    // Tested before the push: the 1,000,000th entry is still accepted and the next one fails.
    if (collected.size() >= kPiBranchEntryBound) {
      error = kPiSessionEntryBoundExceeded;
      return false;
    }
    // Hashed here because the next statement moves the id out of `fields`.
    const uint64_t hash = EntryIdTable::hash(*fields.id);
    collected.push_back({line, std::move(*fields.id), std::move(fields.parent_id), hash});
    // A result of 0 or more is the position of an earlier entry with the same id; a negative one
    // means the id is new.
    if (positions.insert(collected.back().id, hash, static_cast<uint32_t>(collected.size() - 1), false, id_at) >= 0) {
      error = kPiSessionDuplicateEntry;
      return false;
    }
    return true;
  });
  if (!read_all) return fail(std::string(error));
  // The walk starts at count - 1, which would wrap around with no entries.
  if (collected.empty()) return std::vector<std::string_view>{};

  auto parent_of = [&collected](uint32_t position) -> std::optional<std::string_view> {
    const std::optional<std::string>& parent = collected[position].parent_id;
    if (!parent) return std::nullopt;
    return std::string_view(*parent);
  };
  const auto count = static_cast<uint32_t>(collected.size());
  std::vector<std::string_view> lines;
  lines.reserve(collected.size());
  // The leaf is the last entry collected, not the last line: later lines without an id do not move
  // it. Ids are distinct by now, so there are no replaced flags to pass.
  Status walk = walk_pi_branch(positions, count, count - 1, parent_of, id_at, nullptr, BranchFault::Fail,
                               [&](uint32_t at) { lines.push_back(collected[at].line); });
  if (!walk) return walk.failure();
  std::reverse(lines.begin(), lines.end());
  return lines;
}

namespace {

Result<std::vector<PiBranchEntry>> project_branch(std::string_view session_text, bool with_content) {
  Result<std::vector<std::string_view>> lines = active_pi_branch_lines(session_text);
  if (!lines) return lines.failure();
  std::vector<PiBranchEntry> branch;
  branch.reserve(lines->size());
  for (std::string_view line : *lines) {
    std::string_view content;
    PiBranchEntry& entry = branch.emplace_back(pi_branch_entry_fields(line, content));
    // Without message content the visible text stays empty and `content` stays null.
    if (content.empty()) continue;
    entry.visible_text = pi_visible_text(content);
    if (with_content) entry.content = build_scanned_json(content);
  }
  return branch;
}

}  // namespace

Result<std::vector<PiBranchEntry>> project_active_pi_branch(std::string_view session_text) {
  return project_branch(session_text, true);
}

Result<std::vector<PiBranchEntry>> project_active_pi_branch_texts(std::string_view session_text) {
  return project_branch(session_text, false);
}

std::vector<PiSessionBranchLine> active_pi_session_lines(std::string_view session_text) {
  session_text = session_text.substr(0, pi_session_length(session_text));
  // Every line that is one JSON value and not the header, in file order.
  struct Kept {
    std::string_view line;
    std::optional<std::string> id, type, parent_id;
  };
  std::vector<Kept> kept;
  kept.reserve(line_feeds(session_text) + 1);
  SessionLineScanner scanner;
  SessionLineFields fields;
  for_each_line(session_text, [&](std::string_view line) {
    if (scanner.scan(line, fields) && !(fields.type && *fields.type == "session")) {
      kept.push_back({line, std::move(fields.id), std::move(fields.type), std::move(fields.parent_id)});
    }
    return true;
  });

  // A later entry replaces an earlier one of the same id; the leaf is the
  // last entry with an id.
  std::vector<uint32_t> with_id;  // positions in `kept` of the entries with an id
  // Runs parallel to `with_id`. With ids on kept[0] and kept[2], position 1 in the table means
  // kept[with_id[1]], which is kept[2].
  std::vector<uint64_t> hashes;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (!kept[i].id) continue;
    with_id.push_back(static_cast<uint32_t>(i));
    hashes.push_back(EntryIdTable::hash(*kept[i].id));
  }
  std::vector<PiSessionBranchLine> branch;
  if (with_id.empty()) return branch;
  auto id_at = [&](uint32_t position) { return std::string_view(*kept[with_id[position]].id); };
  const auto count = static_cast<uint32_t>(with_id.size());
  EntryIdTable positions(count);
  // Keeps the walk from taking the entry just before as a parent when its id has passed to a later
  // one. Given a, b (parent a), a, c (parent b), the walk from c reaches b; the first a is marked,
  // so the parent is looked up and the second a is found.
  std::vector<char> replaced(count, 0);
  place_pi_entry_ids(
      positions, count, id_at, [&hashes](uint32_t position) { return hashes[position]; }, &replaced);
  auto parent_of = [&](uint32_t position) -> std::optional<std::string_view> {
    const std::optional<std::string>& parent = kept[with_id[position]].parent_id;
    if (!parent) return std::nullopt;
    return std::string_view(*parent);
  };
  branch.reserve(count);
  (void)walk_pi_branch(positions, count, count - 1, parent_of, id_at, &replaced, BranchFault::End, [&](uint32_t at) {
    Kept& entry = kept[with_id[at]];
    // The type can be moved, as each entry is visited at most once and the walk does not read
    // types. The id is copied, because `id_at` still reads the ids while the walk goes on.
    branch.push_back({entry.line, *entry.id, std::move(entry.type)});
  });
  std::reverse(branch.begin(), branch.end());
  return branch;
}

std::vector<ordered_json> active_pi_session_entries(std::string_view session_text) {
  std::vector<ordered_json> branch;
  for (const PiSessionBranchLine& line : active_pi_session_lines(session_text)) {
    branch.push_back(build_scanned_json(line.line));
  }
  return branch;
}

}  // namespace quillmar
