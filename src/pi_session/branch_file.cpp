/*
 * Reads a session's active branch in two passes over one open file, so memory grows with the ids
 * and the branch rather than with the file. The first pass scans every line and records where each
 * entry lies and what its ids are. walk_pi_branch then picks the branch out of those records, and
 * the second pass reads just the chosen lines by their recorded offsets and turns them into
 * entries. A caller that must tell an unreadable file from a malformed session gets a further
 * attempt over the whole text.
 */
#include "pi_session/branch_file.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "pi_session/branch_walk.h"
#include "pi_session/session_line_scan.h"
#include "pi_session/session_tail.h"
#include "support/files.h"
#include "support/utf8.h"

namespace quillmar {
namespace {

// An entry with an id: where its line is, and its ids in `ids`.
struct EntryLine {
  uint64_t offset = 0;
  uint32_t length = 0;
  uint32_t id_size = 0, parent_size = 0;
  bool has_parent = false;
  uint64_t ids = 0;  // its id, then its parent's, in `ids`
};

Error branch_error(std::string_view text) { return fail(std::string(text)); }

}  // namespace

Result<std::vector<PiBranchEntry>> read_active_pi_branch_texts(const std::filesystem::path& path, uint64_t max_bytes) {
  Result<OpenedFile> file = OpenedFile::open(path, max_bytes);
  if (!file) return file.failure();

  std::vector<EntryLine> entries;
  std::string ids;
  // Cuts the id out of `ids` on each call instead of storing views, because appending to the
  // string may move its bytes.
  auto id_of = [&](const EntryLine& e) { return std::string_view(ids).substr(e.ids, e.id_size); };
  auto id_at = [&](uint32_t position) { return id_of(entries[position]); };
  EntryIdTable positions(1024);
  SessionLineScanner scanner;
  SessionLineFields fields;
  // The session ends before its torn tail, if it has one.
  Result<uint64_t> session_end = pi_session_length(*file);
  if (!session_end) return session_end.failure();
  OpenedFile::Lines lines = file->lines(0, *session_end);
  std::string_view line;
  uint64_t offset = 0;
  for (;;) {
    Result<bool> more = lines.next(line, offset);
    if (!more) return more.failure();
    if (!*more) break;
    // Dropped before the length is recorded, so the second pass asks for exactly the bytes scanned
    // here.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!scanner.scan(line, fields)) return branch_error(kPiSessionJsonlInvalid);
    // An absent type compares unequal to "session", so an entry without a type is still recorded
    // when it has an id.
    if (fields.type == "session" || !fields.id) continue;
    if (entries.size() >= kPiBranchEntryBound) return branch_error(kPiSessionEntryBoundExceeded);
    EntryLine& e = entries.emplace_back();
    e.offset = offset;
    e.length = static_cast<uint32_t>(line.size());
    // For the id "b2" with the parent "a1", `ids` gains "b2a1": the id is the 2 bytes at e.ids,
    // the parent the 2 bytes at e.ids + e.id_size.
    e.ids = ids.size();
    e.id_size = static_cast<uint32_t>(fields.id->size());
    ids += *fields.id;
    if (fields.parent_id) {
      e.has_parent = true;
      e.parent_size = static_cast<uint32_t>(fields.parent_id->size());
      ids += *fields.parent_id;
    }
    // Taken after both appends, since either of them could move the bytes a view points to.
    const std::string_view id = id_of(e);
    if (positions.insert(id, EntryIdTable::hash(id), static_cast<uint32_t>(entries.size() - 1), false, id_at) >= 0) {
      return branch_error(kPiSessionDuplicateEntry);
    }
  }

  // The branch from the leaf, then root first.
  std::vector<uint32_t> walked;
  // With no entries, count - 1 would wrap around; skipping the walk gives an empty branch instead.
  if (!entries.empty()) {
    auto parent_of = [&](uint32_t position) -> std::optional<std::string_view> {
      const EntryLine& e = entries[position];
      if (!e.has_parent) return std::nullopt;
      return std::string_view(ids).substr(e.ids + e.id_size, e.parent_size);
    };
    const auto count = static_cast<uint32_t>(entries.size());
    Status walk = walk_pi_branch(positions, count, count - 1, parent_of, id_at, nullptr, BranchFault::Fail,
                                 [&walked](uint32_t at) { walked.push_back(at); });
    if (!walk) return walk.failure();
    std::reverse(walked.begin(), walked.end());
  }

  // The branch's lines read again, each checked to be the entry read first.
  std::vector<PiBranchEntry> branch;
  branch.reserve(walked.size());
  OpenedFile::Blocks blocks(*file);
  for (uint32_t position : walked) {
    const EntryLine& e = entries[position];
    Result<std::string_view> again = blocks.at(e.offset, e.length);
    if (!again) return again.failure();
    // An absent id compares unequal too, so past this test the line has the id that
    // pi_branch_entry_fields dereferences.
    if (!scanner.scan(*again, fields) || fields.id != id_of(e)) return branch_error(kPiSessionJsonlInvalid);
    std::string_view content;
    PiBranchEntry& entry = branch.emplace_back(pi_branch_entry_fields(*again, content));
    if (!content.empty()) entry.visible_text = pi_visible_text(content);
  }
  return branch;
}

std::optional<Result<std::vector<PiBranchEntry>>> read_pi_branch_texts_if_readable(const std::filesystem::path& path,
                                                                                   uint64_t max_bytes) {
  Result<std::vector<PiBranchEntry>> branch = read_active_pi_branch_texts(path, max_bytes);
  if (branch) return branch;
  Result<std::string> text = read_bounded_file(path, max_bytes);
  if (!text) return std::nullopt;
  // Cut before the UTF-8 test, so a character left half written in the torn tail does not make the
  // session count as unreadable.
  text->resize(pi_session_length(*text));
  if (!is_valid_utf8(*text)) return std::nullopt;
  return project_active_pi_branch_texts(*text);
}

}  // namespace quillmar
