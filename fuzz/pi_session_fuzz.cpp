// One input is one session file's text: every line through the scanner and
// the reader of what Pi writes (which must agree), then both branch projections and
// the inspection in both scopes. A disagreement or a broken invariant aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "pi_session/active_branch.h"
#include "pi_session/session_line_scan.h"
#include "pi_session/transcript_inspection.h"
#include "support/json.h"

namespace {

using quillmar::ordered_json;

// Aborting is what makes the fuzzer record the input as a failure.
void require(bool condition) {
  if (!condition) std::abort();
}

// Splits the text by itself and holds the scanner to the full parser's verdict on each line. The
// scanner and its fields are reused from line to line, so an id left over from an earlier line
// shows up as a disagreement.
void check_lines(std::string_view text) {
  quillmar::SessionLineScanner scanner;
  quillmar::SessionLineFields fields;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    // A carriage return is dropped only before a line feed: in "a\r\nb\r" the lines are "a" and
    // "b\r".
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    start = lf == std::string_view::npos ? text.size() : lf + 1;
    const bool scanned = scanner.scan(line, fields);
    // Pi writes these lines: its reader takes a lone surrogate as U+FFFD.
    quillmar::Result<ordered_json> parsed = quillmar::parse_written_json(line);
    require(scanned == parsed.ok());
    if (!scanned || !parsed->is_object()) continue;
    auto id = parsed->find("id");
    // A missing id and one that is not a string must both leave the field empty.
    require(fields.id.has_value() == (id != parsed->end() && id->is_string()));
    if (fields.id) require(*fields.id == id->get<std::string>());
  }
}

void check_inspection(std::vector<quillmar::PiBranchEntry> branch, quillmar::PiTranscriptScope scope) {
  // The size and the role count are taken first, because the branch is moved into the inspection
  // below.
  const size_t size = branch.size();
  size_t roles = 0;
  for (const quillmar::PiBranchEntry& e : branch) roles += e.role ? 1 : 0;
  ordered_json got = quillmar::to_ordered_json(quillmar::inspect_pi_transcript_branch(std::move(branch), scope));
  require(got["activeEntryCount"].get<uint64_t>() == size);
  // Entries with a role are either listed or counted as omitted: with 4 such entries and 3 listed,
  // 1 must be omitted.
  require(got["entries"].size() + got["window"]["omittedEntryCount"].get<uint64_t>() == roles);
  require(got["window"]["omittedChapterCount"].get<uint64_t>() <= got["chapterClosures"].size());
  uint64_t previous = 0;
  for (const ordered_json& turn : got["turns"]) {
    const uint64_t count = turn["entryCount"];
    // Counts must rise strictly from at least 1 up to the branch size: 2 then 5 passes in a branch
    // of 6, 2 then 2 aborts.
    require(count > previous && count <= size);
    previous = count;
  }
  (void)quillmar::write_compact(got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_lines(text);
  // The lenient reading runs on every input, even one the strict projection then refuses; the two
  // are compared only when the strict one succeeds.
  const std::vector<ordered_json> lenient = quillmar::active_pi_session_entries(text);
  quillmar::Result<std::vector<quillmar::PiBranchEntry>> strict = quillmar::project_active_pi_branch(text);
  if (!strict) return 0;
  require(lenient.size() == strict->size());
  std::set<std::string> ids;
  for (size_t i = 0; i < strict->size(); ++i) {
    require(ids.insert((*strict)[i].id).second);
    // The branch runs from the root down: the first entry has no parent and each later one names
    // the entry just before it.
    require(i == 0 ? !(*strict)[i].parent_id : (*strict)[i].parent_id == (*strict)[i - 1].id);
  }
  check_inspection(*strict, quillmar::PiTranscriptScope::Complete);
  // The second check may take the branch itself, as nothing reads it afterwards; the first needs a
  // copy.
  check_inspection(std::move(*strict), quillmar::PiTranscriptScope::CurrentSegment);
  return 0;
}
