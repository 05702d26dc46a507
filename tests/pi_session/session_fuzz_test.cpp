// Seeded random mutations of small valid session files through the line
// scanner, both branch projections and the inspection: no crash, and the
// invariants those promise.
#include <algorithm>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/temp_folder.h"
#include "gtest/gtest.h"
#include "pi_session/active_branch.h"
#include "pi_session/scanned_reading_checks.h"
#include "pi_session/session_line_scan.h"
#include "pi_session/session_tail.h"
#include "pi_session/session_text.h"
#include "pi_session/transcript_inspection.h"
#include "pi_session/transcript_json.h"
#include "pi_session/transcript_reads.h"

namespace quillmar {
namespace {

using testing::SessionBuilder;

// Splits at line feeds into views of `text`, so the text must outlive the result and stay
// unchanged. A final line feed opens no further line: "a\n\nb\r\n" gives "a", "" and "b", and
// empty text gives no lines.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    // Only a line closed by a line feed loses a carriage return, and just one. An unterminated
    // "a\r" keeps its last byte, so the readers compared on it see it as written.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = lf == std::string_view::npos ? text.size() : lf + 1;
  }
  return lines;
}

// A missing key, a value that is not a string and a value that is not an object all read as
// nullopt. Both `{}` and `{"id":null}` therefore have no id, which is how the scanner's fields are
// compared.
std::optional<std::string> top_string(const ordered_json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The scanner accepts what parse_written_json accepts and reads the same
// top-level strings.
void expect_scanner_agrees(SessionLineScanner& scanner, std::string_view line) {
  SessionLineFields fields;
  const bool scanned = scanner.scan(line, fields);
  Result<ordered_json> parsed = parse_written_json(line);
  ASSERT_EQ(scanned, parsed.ok()) << "line: " << line << (parsed.ok() ? "" : " / " + parsed.error());
  // Past the assertion both readers gave the same verdict, so a refused line has no parsed value
  // to read below.
  if (!scanned) return;
  EXPECT_EQ(fields.type, top_string(*parsed, "type")) << line;
  EXPECT_EQ(fields.id, top_string(*parsed, "id")) << line;
  EXPECT_EQ(fields.parent_id, top_string(*parsed, "parentId")) << line;
}

// The table states no verdicts: the strict reader decides each line and the scanner must follow. A
// line can be added without saying whether it is valid.
TEST(SessionLineScanner, AgreesWithTheWrittenJsonReader) {
  // The pair differs by one level of nesting, 512 against 513, so a depth limit between the two
  // has to fall at the same level in both readers.
  const std::string deep_ok = std::string(512, '[') + std::string(512, ']');
  const std::string deep_bad = std::string(513, '[') + std::string(513, ']');
  std::string many_keys = "{";
  // Each member ends in a comma, so both endings below must add one more, the 41st.
  for (int i = 0; i < 40; ++i) many_keys += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  const std::string many_unique = many_keys + "\"last\":0}";
  const std::string many_repeated = many_keys + "\"k\\u0033\":0}";  // "k3" again
  const std::vector<std::string> lines = {
      "",
      " ",
      "{}",
      "[]",
      "0",
      "-0",
      "01",
      "1.",
      ".5",
      "-",
      "1e",
      "1e+",
      "1E-2",
      "2.50",
      "true",
      "tru",
      "nulls",
      "\"\"",
      "\"a",
      "\"\\x\"",
      "\"\\u12\"",
      "\"\\uD800\"",
      "\"\\uDC00\"",
      "\"\\uD800\\u0041\"",
      "\"\\uD83D\\uDE00\"",
      "\"\\u0000\"",
      "\"tab\there\"",
      "\"\x7F\"",
      "\"\xC3\xA9\"",
      "\"\xC3\"",
      "\"\xE0\x80\x80\"",
      "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"",
      "\xC3\xA9",
      "\xEF\xBB\xBF{}",
      "{} ",
      " {}\r",
      "{}\x0B",
      "{} {}",
      "[1,]",
      "[,1]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{\"a\":1 \"b\":2}",
      "{\"a\":1,\"a\":2}",
      "{\"a\":1,\"\\u0061\":2}",
      "{\"a\":{\"b\":1},\"b\":{\"b\":2}}",
      "[{\"a\":1},{\"a\":1}]",
      "{\"a\":{\"x\":1,\"x\":2}}",
      "1e308",
      "1e309",
      "-1e309",
      "1e-400",
      "0.0000e99999",
      "123456789012345678901234567890",
      std::string(309, '9'),
      std::string(310, '9'),
      "0." + std::string(400, '0') + "1",
      "1" + std::string(400, '0'),
      deep_ok,
      deep_bad,
      many_unique,
      many_repeated,
      R"({"type":"session","id":"s"})",
      R"({"id":"e\"1","parentId":"p\u00e9","type":7})",
      R"({"message":{"id":"inner"},"id":"outer"})",
      R"(["id","x"])",
      R"({"id":null,"parentId":["p"]})",
  };
  // One scanner serves the whole table, so anything a refused line left behind in it would show as
  // a disagreement on a later line.
  SessionLineScanner scanner;
  for (const std::string& line : lines) expect_scanner_agrees(scanner, line);
  // A key repeated, and one differing from another only in a middle byte,
  // at every length the duplicate check reads differently.
  for (size_t n = 0; n < 20; ++n) {
    std::string key;
    for (size_t i = 0; i < n; ++i) key += static_cast<char>('a' + i);
    std::string near = key;
    // The keys are lowercase, so 'Z' always makes a difference: at n = 5, "abcde" becomes "abZde".
    // At n = 0 there is no byte to change, both keys are empty, and the line meant for differing
    // keys holds a repeat as well.
    if (n > 0) near[n / 2] = 'Z';
    expect_scanner_agrees(scanner, "{\"" + key + "\":1,\"" + key + "\":2}");
    expect_scanner_agrees(scanner, "{\"" + key + "\":1,\"" + near + "\":2}");
    // Here the repeated key is in a nested object and has its near twin between the two
    // occurrences, so comparing neighbours alone would not find it.
    expect_scanner_agrees(scanner, "{\"x\":{\"" + near + "\":0,\"" + key + "\":1,\"" + near + "\":2}}");
  }
}

// Holds single tokens, broken halves such as a lone surrogate escape or a cut UTF-8 sequence, and
// whole fragments with keys and ids from the seed sessions. Pieces are picked by index, so adding
// or reordering them changes the corpus a given seed produces.
const std::vector<std::string>& alphabet() {
  static const std::vector<std::string> pieces = {
      "{",
      "}",
      "[",
      "]",
      "\"",
      ":",
      ",",
      "\\",
      "\\u",
      "\\uD800",
      "\\uDC00",
      "0",
      "1",
      "9",
      "-",
      "+",
      ".",
      "e",
      " ",
      "\t",
      "\r",
      "\n",
      "\r\n",
      "a",
      "null",
      "true",
      "\xC3\xA9",
      "\xC3",
      "\xED\xA0\x80",
      "\xF0\x9F\x93\x9A",
      "\x01",
      "\"id\":",
      "\"parentId\":",
      "\"type\":\"compaction\"",
      "\"firstKeptEntryId\":\"u1\"",
      "\"role\":\"user\"",
      "\"stopReason\":\"stop\"",
      "\"u1\"",
      "\"a1\"",
      "\"c1\"",
      "{\"type\":\"session\",\"id\":\"s\"}",
  };
  return pieces;
}

// Rounds go through three shapes in turn: a plain exchange, a longer one with a tool result and a
// compaction, and one with two compactions and a reply that stopped at "length". The ids here are
// also the ones the mutations insert and point references at.
std::string seed_session(size_t which) {
  SessionBuilder s;
  switch (which % 3) {
    case 0:
      s.user("u1", "hello").assistant("a1", "hi");
      break;
    case 1:
      s.entry("m0", "model_change", {{"provider", "fake"}})
          .message("s0", "system", "")
          .user("u1", "[Quillmar Journey authority]\nJourney: j\n\nUser request:\nfix it")
          .assistant("a1", "running", "toolUse")
          .message("t1", "toolResult", "out")
          .assistant("a2", "done")
          .compaction("c1", "u1", "sum")
          .user("u2", "next");
      break;
    default:
      s.user("u1", "one")
          .assistant("a1", "1", "length")
          .compaction("c1", "a1")
          .entry("p1", "custom_message", {{"customType", "solvan-context"}, {"content", "x sign \u25C7 sage"}})
          .user("u2", "two")
          .compaction("c2", "u2", std::nullopt, std::nullopt);
  }
  return s.text();
}

// Applies one to four steps, each to the result of the one before, so any step after the first may
// meet an empty text. Every choice comes from `rng`, and an added or dropped draw shifts all later
// rounds.
std::string mutate(std::string text, std::mt19937_64& rng) {
  // Gives an index from 0 to n - 1, and 0 when n is 0, where the remainder would be undefined.
  // Index 0 does not exist in an empty container, so callers must allow for that.
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    switch (rng() % 6) {
      case 0:  // insert a piece
        text.insert(pick(text.size() + 1), alphabet()[pick(alphabet().size())]);
        break;
      case 1: {  // erase a few bytes
        // On empty text this is position 0, which erase accepts because it equals the size. Near
        // the end, erase removes only the bytes that are left.
        const size_t at = pick(text.size());
        text.erase(at, 1 + pick(8));
        break;
      }
      case 2:  // overwrite one byte
        if (!text.empty()) text[pick(text.size())] = static_cast<char>(rng() & 0xFF);
        break;
      case 3: {  // repeat or move a line
        std::vector<std::string_view> lines = lines_of(text);
        if (lines.empty()) break;
        // The chosen line and the full list are copied because the views point into `text`, which
        // is cleared and rebuilt below.
        std::string line(lines[pick(lines.size())]);
        std::vector<std::string> all(lines.begin(), lines.end());
        all.insert(all.begin() + static_cast<long>(pick(all.size() + 1)), line);
        // Half the time a line is then dropped. If it is the original of the copy, the line has
        // moved; if it is the copy itself, the order is as before.
        if (rng() % 2 == 0) all.erase(all.begin() + static_cast<long>(pick(all.size())));
        text.clear();
        // Rebuilding ends each line with a plain line feed, so this step also turns "\r\n" into
        // "\n" and closes a torn last line.
        for (const std::string& l : all) text += l + "\n";
        break;
      }
      case 4: {  // point a reference at another id
        static const std::vector<std::string> ids = {"\"u1\"", "\"a1\"", "\"c1\"", "\"u2\"", "\"zz\"", "null"};
        // The search starts at a random offset and takes the first reference from there on; when
        // none follows, the step changes nothing.
        const size_t at = text.find("\"parentId\":", pick(text.size()));
        if (at == std::string::npos) break;
        // The key with its quotes and colon is 11 bytes long, so `value` is the first byte after
        // the colon. In `"parentId":"a1",` the four bytes of "a1" with its quotes are replaced.
        // The new id may be the entry's own or a later one, which can close a cycle, or "zz",
        // which no seed session defines.
        const size_t value = at + 11;
        const size_t end = text.find_first_of(",}", value);
        if (end != std::string::npos) text.replace(value, end - value, ids[pick(ids.size())]);
        break;
      }
      default:  // truncate
        // The added 1 lets the whole text survive; a result of 0 leaves an empty session.
        text.resize(pick(text.size() + 1));
    }
  }
  return text;
}

// Holds a strict branch to a single chain from root to leaf: no id twice, no parent on the first
// entry, and each later entry naming the one right before it. It then finds the leaf again from
// the text, without using the projection.
void check_strict_branch(const std::string& text, const std::vector<PiBranchEntry>& branch) {
  ASSERT_LE(branch.size(), kPiBranchEntryBound);
  std::set<std::string> ids;
  for (size_t i = 0; i < branch.size(); ++i) {
    ASSERT_TRUE(ids.insert(branch[i].id).second) << "repeated id " << branch[i].id;
    if (i == 0) {
      EXPECT_FALSE(branch[i].parent_id.has_value());
    } else {
      ASSERT_TRUE(branch[i].parent_id.has_value());
      EXPECT_EQ(*branch[i].parent_id, branch[i - 1].id);
    }
  }
  // The leaf is the last entry with an id that is not the header, in the
  // session before its torn tail.
  std::optional<std::string> last;
  for (std::string_view line : lines_of(std::string_view(text).substr(0, pi_session_length(text)))) {
    Result<ordered_json> value = parse_written_json(line);
    ASSERT_TRUE(value.ok()) << "a projected branch had an invalid line";
    if (top_string(*value, "type") == "session") continue;
    // A line without a string id leaves `last` alone, so a trailing line of that kind does not
    // displace the leaf.
    if (std::optional<std::string> id = top_string(*value, "id")) last = id;
  }
  if (!branch.empty()) {
    EXPECT_EQ(branch.back().id, last);
  }
  if (branch.empty()) {
    EXPECT_FALSE(last.has_value());
  }
}

// Takes the branch by value because the inspection consumes it; the size, the number of roles and
// the ids are therefore gathered first.
void check_inspection(std::vector<PiBranchEntry> branch, PiTranscriptScope scope) {
  const size_t size = branch.size();
  uint64_t roles = 0;
  std::set<std::string> ids_with_role;
  for (const PiBranchEntry& e : branch) {
    if (e.role) ++roles, ids_with_role.insert(e.id);
  }
  ordered_json got = to_ordered_json(inspect_pi_transcript_branch(std::move(branch), scope));
  EXPECT_EQ(got["activeEntryCount"], size);
  EXPECT_LE(got["compactionCount"].get<uint64_t>(), size);
  EXPECT_EQ(got["leafEntryId"].is_null(), size == 0);
  const ordered_json& window = got["window"];
  // An entry with a role is either listed or counted as omitted: with five such entries and two
  // omitted, three must be listed. Entries without a role appear in neither.
  EXPECT_EQ(got["entries"].size() + window["omittedEntryCount"].get<uint64_t>(), roles);
  EXPECT_LE(window["omittedChapterCount"].get<uint64_t>(), got["chapterClosures"].size());
  if (scope == PiTranscriptScope::Complete) {
    EXPECT_TRUE(window["fromEntryId"].is_null());
  }
  // Without a starting entry the window covers the whole branch, so nothing may be left out,
  // whichever scope was asked for.
  if (window["fromEntryId"].is_null()) {
    EXPECT_EQ(window["omittedEntryCount"], 0);
  }
  for (const ordered_json& e : got["entries"]) {
    EXPECT_TRUE(ids_with_role.count(e["entryId"].get<std::string>()));
    // The envelope is present exactly on user entries; an absent one there and a present one
    // elsewhere both fail.
    EXPECT_EQ(e["promptEnvelope"].is_null(), e["role"] != "user");
  }
  // A user entry reported as incomplete must itself be listed, so the window may not hide it.
  if (!got["incompleteUserEntryId"].is_null()) {
    bool in_window = false;
    for (const ordered_json& e : got["entries"]) in_window |= e["entryId"] == got["incompleteUserEntryId"];
    EXPECT_TRUE(in_window);
  }
  // Entry counts of the turns rise strictly and stay within the branch: 2 then 5 passes on five
  // entries, while 2 then 2, or a first count of 0, fails.
  uint64_t previous = 0;
  for (const ordered_json& turn : got["turns"]) {
    const uint64_t count = turn["entryCount"];
    EXPECT_GT(count, previous);
    EXPECT_LE(count, size);
    previous = count;
  }
  for (const ordered_json& c : got["chapterClosures"]) {
    if (c["summaryHead"].is_string()) {
      // The bound is in bytes: 1600 holds 400 code points at four bytes each, the longest UTF-8
      // form.
      EXPECT_LE(c["summaryHead"].get<std::string>().size(), 4 * 400u);
    }
  }
  (void)write_compact(got);
}

TEST(SessionFuzz, MutatedSessionsKeepTheProjectionInvariants) {
  // The strict projection may refuse a session only with one of these errors; a new error has to
  // be added here.
  const std::set<std::string> strict_errors = {
      std::string(kPiSessionJsonlInvalid), std::string(kPiSessionEntryBoundExceeded),
      std::string(kPiSessionDuplicateEntry), std::string(kPiAncestryCycle), std::string(kPiAncestryMissingParent)};
  // The other corpus tests use the same seed and the same calls, which gives them the same texts.
  // The generator runs on from round to round, so a single round cannot be replayed without the
  // rounds before it.
  std::mt19937_64 rng(0x5155494C4Cull);
  SessionLineScanner scanner;
  for (int round = 0; round < 3000; ++round) {
    const std::string text = mutate(seed_session(static_cast<size_t>(round)), rng);
    SCOPED_TRACE("round " + std::to_string(round) + ": " + text);
    for (std::string_view line : lines_of(text)) expect_scanner_agrees(scanner, line);

    // The lenient projection returns no error, so its promises are checked even for sessions the
    // strict one refuses. Only links inside the result are compared; the first entry may still
    // name a parent.
    std::vector<ordered_json> lenient = active_pi_session_entries(text);
    std::set<std::string> lenient_ids;
    for (size_t i = 0; i < lenient.size(); ++i) {
      std::optional<std::string> id = top_string(lenient[i], "id");
      ASSERT_TRUE(id.has_value());
      EXPECT_TRUE(lenient_ids.insert(*id).second);
      if (i > 0) {
        EXPECT_EQ(top_string(lenient[i], "parentId"), top_string(lenient[i - 1], "id"));
      }
    }

    Result<std::vector<PiBranchEntry>> strict = project_active_pi_branch(text);
    // The branch without contents fails alike, or holds the same entries
    // with every content null.
    Result<std::vector<PiBranchEntry>> texts = project_active_pi_branch_texts(text);
    ASSERT_EQ(texts.ok(), strict.ok());
    if (!strict) {
      EXPECT_EQ(texts.error(), strict.error());
      EXPECT_TRUE(strict_errors.count(strict.error())) << strict.error();
      // A refusal ends the round, as the comparisons below need a branch from both projections.
      continue;
    }
    ASSERT_EQ(texts->size(), strict->size());
    for (size_t i = 0; i < strict->size(); ++i) {
      EXPECT_EQ((*texts)[i].id, (*strict)[i].id);
      EXPECT_EQ((*texts)[i].visible_text, (*strict)[i].visible_text);
      EXPECT_EQ((*texts)[i].stop_reason, (*strict)[i].stop_reason);
      EXPECT_TRUE((*texts)[i].content.is_null());
    }
    check_strict_branch(text, *strict);
    ASSERT_EQ(lenient.size(), strict->size()) << "a valid session reads the same both ways";
    for (size_t i = 0; i < lenient.size(); ++i) EXPECT_EQ(top_string(lenient[i], "id"), (*strict)[i].id);
    check_inspection(*strict, PiTranscriptScope::Complete);
    // The branch is moved away here, so this call has to stay last; the one above works on a copy.
    check_inspection(std::move(*strict), PiTranscriptScope::CurrentSegment);
  }
}

// The same corpus read from a file: the branch line by line against the
// whole text's, and the inspection written as JSON text, in one part and in
// three, against the tree's text byte for byte, or their errors.
TEST(SessionFuzz, FileReadsMatchTheTextReads) {
  std::mt19937_64 rng(0x5155494C4Cull);
  testing::TempFolder temp;
  const std::filesystem::path path = temp / "session.jsonl";
  for (int round = 0; round < 3000; ++round) {
    const std::string text = mutate(seed_session(static_cast<size_t>(round)), rng);
    SCOPED_TRACE("round " + std::to_string(round) + ": " + text);
    testing::write_file(path, text);
    testing::expect_file_branch_matches(path, "the branch");
    for (PiTranscriptScope scope : {PiTranscriptScope::Complete, PiTranscriptScope::CurrentSegment}) {
      Result<DedicatedPiTranscriptInspection> tree = read_inspected_pi_transcript(path, scope);
      // Success and failure become one string each, so a single comparison covers both the text
      // and the error. The prefix keeps an error from passing as output.
      const std::string want = tree ? write_compact(to_ordered_json(std::move(*tree))) : "error: " + tree.error();
      for (size_t parts : {1, 3}) {
        Result<std::string> json = read_inspected_pi_transcript_json(path, scope, parts);
        ASSERT_EQ(json ? *json : "error: " + json.error(), want) << parts << " parts";
      }
    }
  }
}

// The same corpus through the readers of scanned text: every valid line
// builds what the strict parser builds, and the branch and the inspection
// read straight from the text match those of the parsed lines.
TEST(SessionFuzz, ScannedReadingMatchesTheWrittenJsonReader) {
  std::mt19937_64 rng(0x5155494C4Cull);
  SessionLineScanner scanner;
  SessionLineFields fields;
  for (int round = 0; round < 3000; ++round) {
    const std::string text = mutate(seed_session(static_cast<size_t>(round)), rng);
    SCOPED_TRACE("round " + std::to_string(round) + ": " + text);
    for (std::string_view line : lines_of(text)) {
      // Refused lines are skipped, since the strict reader has no value for them to dereference.
      // That both accept the same lines is checked on this corpus by the mutation test above.
      if (!scanner.scan(line, fields)) continue;
      testing::expect_same_json(build_scanned_json(line), *parse_written_json(line));
    }
    testing::expect_branch_matches_parsed_lines(text);
    testing::expect_text_inspection_matches(text);
  }
}

}  // namespace
}  // namespace quillmar
