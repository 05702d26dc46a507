/*
 * Checks how a Pi session's active branch is turned into an inspection: its entries, turns,
 * chapter closures and the window a scope selects. Most tests build a session as text, project its
 * branch, inspect it and compare the JSON. The complete scope shows the whole branch, while the
 * current segment starts at the entry kept by the latest compaction that names one; closures and
 * turns cover the whole branch either way. The remaining tests cover the names of scopes, the
 * cutting of summaries, and the size limit and refusals when a session is read from a file.
 */
#include "pi_session/transcript_inspection.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/temp_folder.h"
#include "conversation_projection/summary_head.h"
#include "gtest/gtest.h"
#include "pi_session/session_text.h"
#include "pi_session/transcript_reads.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::SessionBuilder;

// A failed projection is recorded as a test failure and gives null, so the caller goes on to
// compare against null and not against a missing branch. The branch is moved into the inspection
// and cannot be used afterwards.
ordered_json inspect(const SessionBuilder& session, PiTranscriptScope scope) {
  Result<std::vector<PiBranchEntry>> branch = project_active_pi_branch(session.text());
  EXPECT_TRUE(branch.ok()) << branch.error();
  if (!branch) return nullptr;
  return to_ordered_json(inspect_pi_transcript_branch(std::move(*branch), scope));
}

std::vector<std::string> entry_ids(const ordered_json& inspection) {
  std::vector<std::string> ids;
  for (const ordered_json& e : inspection["entries"]) ids.push_back(e["entryId"]);
  return ids;
}

// A null `from` means the window starts at the beginning of the branch, in which case both counts
// are 0. The members are in the order of the real output, which matters where the written text is
// compared.
ordered_json window(const char* scope, ordered_json from, uint64_t omitted_entries, uint64_t omitted_chapters) {
  return {{"scope", scope},
          {"fromEntryId", from},
          {"omittedEntryCount", omitted_entries},
          {"omittedChapterCount", omitted_chapters}};
}

// The defaults are the summary and timestamp that SessionBuilder::compaction writes when given
// none. A compaction built without them needs nullptr passed for both, as c2 does below.
ordered_json closure(const char* first_kept, ordered_json head = "Summary.",
                     ordered_json closed = "2026-01-02T04:00:00.000Z") {
  return {{"firstKeptEntryId", first_kept}, {"summaryHead", head}, {"closedAt", closed}};
}

TEST(TranscriptInspection, EmptyBranchInBothScopes) {
  for (PiTranscriptScope scope : {PiTranscriptScope::Complete, PiTranscriptScope::CurrentSegment}) {
    ordered_json got = inspect(SessionBuilder(), scope);
    const char* name = scope == PiTranscriptScope::Complete ? "complete" : "current_segment";
    // Comparing the written text and not the values pins the order of the members too, and shows
    // that absent ids are written as null and not left out.
    EXPECT_EQ(write_compact(got), write_compact(ordered_json{{"schemaVersion", "0.1.0"},
                                                             {"leafEntryId", nullptr},
                                                             {"activeEntryCount", 0},
                                                             {"compactionCount", 0},
                                                             {"leafIsCompaction", false},
                                                             {"chapterClosures", ordered_json::array()},
                                                             {"unknownPromptEnvelopeCount", 0},
                                                             {"incompleteUserEntryId", nullptr},
                                                             {"entries", ordered_json::array()},
                                                             {"turns", ordered_json::array()},
                                                             {"window", window(name, nullptr, 0, 0)}}));
  }
}

// Two chapters: the later compaction keeps u2, the earlier one u1's answer.
SessionBuilder two_chapters() {
  SessionBuilder s;
  // The branch has 11 entries in this order: m0, u0, a0, u1, a1, c1, u2, a2, c2, u3, a3. Eight of
  // them are messages. Here c1 keeps from a0 and c2 keeps from u2, and c2 has neither summary nor
  // timestamp.
  s.entry("m0", "model_change", {{"provider", "fake"}})
      .user("u0", "zero")
      .assistant("a0", "0")
      .user("u1", "one")
      .assistant("a1", "1")
      .compaction("c1", "a0")
      .user("u2", "two")
      .assistant("a2", "2")
      .compaction("c2", "u2", std::nullopt, std::nullopt)
      .user("u3", "[Other Journey authority]\nstill waiting")
      .assistant("a3", "partial", "aborted");
  return s;
}

TEST(TranscriptInspection, CurrentSegmentStartsAtTheLatestChapterBoundary) {
  ordered_json got = inspect(two_chapters(), PiTranscriptScope::CurrentSegment);
  // The latest compaction, c2, keeps from u2, so the window starts there. Before it lie four
  // messages, u0, a0, u1 and a1; m0 and c1 have no role and are not counted as entries. The
  // compaction c1 is the one omitted chapter, as c2 itself comes after u2.
  EXPECT_EQ(got["window"], window("current_segment", "u2", 4, 1));
  EXPECT_EQ(entry_ids(got), (std::vector<std::string>{"u2", "a2", "u3", "a3"}));
  // The closure of c1 is listed although c1 lies before the window. The missing summary and
  // timestamp of c2 appear as null.
  EXPECT_EQ(got["chapterClosures"], ordered_json::array({closure("a0"), closure("u2", nullptr, nullptr)}));
  EXPECT_EQ(got["leafEntryId"], "a3");
  // This count takes in entries without a role, so it is 11 where the complete scope lists only 8.
  EXPECT_EQ(got["activeEntryCount"], 11);
  EXPECT_EQ(got["compactionCount"], 2);
  EXPECT_EQ(got["leafIsCompaction"], false);
  // Comes from u3, whose text opens with a bracketed authority line; no other user text here has
  // one.
  EXPECT_EQ(got["unknownPromptEnvelopeCount"], 1);
  // The only answer to u3 was aborted, so the request is still open. That also explains why four
  // user messages give three turns.
  EXPECT_EQ(got["incompleteUserEntryId"], "u3");
  ASSERT_EQ(got["turns"].size(), 3u);  // the whole branch, not the window
  EXPECT_EQ(got["turns"][0]["userEntryId"], "u0");
  // The turn of u2 ends at a2, the eighth entry counted from m0 with all kinds included. The
  // number therefore runs from the start of the branch and is not the length of the turn.
  EXPECT_EQ(got["turns"][2]["entryCount"], 8);

  ordered_json complete = inspect(two_chapters(), PiTranscriptScope::Complete);
  EXPECT_EQ(complete["window"], window("complete", nullptr, 0, 0));
  EXPECT_EQ(complete["entries"].size(), 8u);
  // The scope narrows the entries and the window only. Closures and turns must be the same in
  // both.
  EXPECT_EQ(complete["chapterClosures"], got["chapterClosures"]);
  EXPECT_EQ(complete["turns"], got["turns"]);
}

// A session with the three parts of the inspection that depend on where the boundary falls. The
// incomplete member is an entry id or null.
struct WindowCase {
  const char* name;
  SessionBuilder session;
  ordered_json window;
  ordered_json closures;
  ordered_json incomplete;
};

TEST(TranscriptInspection, WindowAndClosuresFollowTheKeptEntries) {
  // In the row with x1, two messages precede it, so the window starts at x1 and omits 2. A closure
  // names a message, though, and the next one is u2. Where no message follows the kept entry, the
  // closure falls back to that entry's own id. A kept id that is on no entry sets no window but is
  // still reported as written.
  const std::vector<WindowCase> cases = {
      {"no chapter boundary: the whole branch, still current_segment",
       SessionBuilder().user("u1", "q").assistant("a1", "a").user("u2", "open"),
       window("current_segment", nullptr, 0, 0), ordered_json::array(), "u2"},
      {"kept id names no entry: the whole branch, the id unchanged",
       SessionBuilder().user("u1", "q").assistant("a1", "a").compaction("c1", "gone"),
       window("current_segment", nullptr, 0, 0), ordered_json::array({closure("gone")}), nullptr},
      {"kept entry is not a message: the window starts at it, the closure at the next message",
       SessionBuilder()
           .user("u1", "q")
           .assistant("a1", "a")
           .entry("x1", "thinking_level_change", {{"thinkingLevel", "off"}})
           .user("u2", "q2")
           .compaction("c1", "x1"),
       window("current_segment", "x1", 2, 0), ordered_json::array({closure("u2")}), "u2"},
      {"kept entry at the start: k is 0", SessionBuilder().user("u1", "q").compaction("c1", "u1"),
       window("current_segment", nullptr, 0, 0), ordered_json::array({closure("u1")}), "u1"},
      {"no message after the kept entry: the boundary's own id",
       SessionBuilder().user("u1", "q").assistant("a1", "a").entry("x1", "label", {}).compaction("c1", "x1"),
       window("current_segment", "x1", 2, 0), ordered_json::array({closure("x1")}), nullptr},
      {"compaction without a kept id is no boundary",
       SessionBuilder().user("u1", "q").assistant("a1", "a").compaction("c1", std::nullopt),
       window("current_segment", nullptr, 0, 0), ordered_json::array(), nullptr},
      {"incomplete user before the window is not reported",
       SessionBuilder()
           .user("u1", "q")
           .assistant("a1", "half", "toolUse")
           .entry("k1", "label", {})
           .compaction("c1", "k1"),
       window("current_segment", "k1", 2, 0), ordered_json::array({closure("k1")}), nullptr},
      {"a blank user answered with stop is not incomplete", SessionBuilder().user("u1", "  ").assistant("a1", "a"),
       window("current_segment", nullptr, 0, 0), ordered_json::array(), nullptr},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.name);
    ordered_json got = inspect(c.session, PiTranscriptScope::CurrentSegment);
    EXPECT_EQ(got["window"], c.window);
    EXPECT_EQ(got["chapterClosures"], c.closures);
    // An open request counts only inside the window. In the k1 row u1 was left at a tool call, but
    // it lies before k1, so null is expected.
    EXPECT_EQ(got["incompleteUserEntryId"], c.incomplete);
  }
}

TEST(TranscriptInspection, LeafCompactionAndPersona) {
  SessionBuilder s;
  // The persona comes from the custom message after u1 and is attached to the user entry u1. The
  // name ends at the next space, which gives "sage-2" without the words behind it. The summary is
  // one character over the limit of 400.
  s.user("u1", "hello")
      .entry("p1", "custom_message",
             {{"customType", "solvan-context"}, {"content", "Solvan sign \u25C7 sage-2 speaks\nmore"}})
      .assistant("a1", "hi")
      .compaction("c1", "u1", std::string(401, 'x'));
  ordered_json got = inspect(s, PiTranscriptScope::Complete);
  EXPECT_EQ(got["leafIsCompaction"], true);
  // The leaf may be an entry that the entries list leaves out: c1 is the leaf although only u1 and
  // a1 are listed.
  EXPECT_EQ(got["leafEntryId"], "c1");
  ASSERT_EQ(got["entries"].size(), 2u);  // the custom message and the compaction have no role
  EXPECT_EQ(got["entries"][0]["solvanPersona"], "sage-2");
  EXPECT_FALSE(got["entries"][1].contains("solvanPersona"));
  EXPECT_EQ(got["chapterClosures"][0]["summaryHead"], std::string(400, 'x'));
}

TEST(TranscriptInspection, ScopeNames) {
  // No scope at all means the complete one. An empty string is not the same as none and is refused
  // below.
  EXPECT_EQ(*parse_pi_transcript_scope(std::nullopt), PiTranscriptScope::Complete);
  EXPECT_EQ(*parse_pi_transcript_scope("complete"), PiTranscriptScope::Complete);
  EXPECT_EQ(*parse_pi_transcript_scope("current_segment"), PiTranscriptScope::CurrentSegment);
  // Names must match exactly: letter case, a hyphen for the underscore and a trailing space each
  // make a name unsupported.
  for (const char* bad : {"", "Complete", "current-segment", "current_segment ", "all"}) {
    Result<PiTranscriptScope> refused = parse_pi_transcript_scope(std::string(bad));
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error(), "Pi transcript scope is unsupported.");
  }
}

TEST(SummaryHead, CountsUtf16CodeUnits) {
  const std::string pile = "\xF0\x9F\x93\x9A";  // U+1F4DA, two units
  struct Case {
    std::string text;
    std::string head;
  };
  // The limit is 400 units and a character is never split. With 399 letters before it, the
  // two-unit character would reach 401, so it is dropped whole and 399 remain. With 398 letters it
  // fits exactly, and only the "b" after it goes.
  const std::vector<Case> cases = {
      {"", ""},
      {"  short  ", "  short  "},
      {std::string(401, 'a'), std::string(400, 'a')},
      {std::string(400, 'a'), std::string(400, 'a')},
      {std::string(399, 'a') + pile, std::string(399, 'a')},
      {std::string(398, 'a') + pile + "b", std::string(398, 'a') + pile},
  };
  for (const Case& c : cases) EXPECT_EQ(bounded_summary_head(c.text), c.head);
  std::string e_acute;
  for (int i = 0; i < 500; ++i) e_acute += "\xC3\xA9";
  EXPECT_EQ(bounded_summary_head(e_acute).size(), 800u);  // 400 characters of two bytes, one unit each
}

// Reads sessions from real files, where size, kind of file and encoding can be refused before
// there is a branch to inspect.
class InspectedFile : public ::testing::Test {
 protected:
  // A valid session of exactly `size` bytes: header, one exchange, and a
  // line without an id padded with a long string.
  fs::path sized_session(uint64_t size) const {
    SessionBuilder s;
    s.user("u1", "q").assistant("a1", "a");
    // The size must be at least that of the prefix and suffix together, because the padding is
    // what remains after both are subtracted, in unsigned arithmetic.
    const std::string prefix = s.text() + "{\"pad\":\"";
    const std::string suffix = "\"}\n";
    fs::path path = temp / "big.jsonl";
    std::ofstream out(path, std::ios::binary);
    out << prefix;
    // The padding is written in pieces of 1 MiB, so a file of 256 MiB is made without holding it
    // in memory. The last piece is shortened to meet the exact size.
    std::string chunk(1 << 20, 'p');
    for (uint64_t left = size - prefix.size() - suffix.size(); left > 0;) {
      const uint64_t n = std::min<uint64_t>(left, chunk.size());
      out.write(chunk.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    out << suffix;
    return path;
  }

  // Folds the result into one string: "ok" for a branch of any content, or the error text.
  std::string error_of(const fs::path& path) const {
    Result<std::vector<PiBranchEntry>> branch = read_inspected_pi_branch(path);
    return branch ? "ok" : branch.error();
  }

  testing::TempFolder temp;
};

TEST_F(InspectedFile, ReadsUpTo256MiBAndRefusesOneByteMore) {
  fs::path path = sized_session(kInspectionMaxBytes);
  // The number is 256 * 1024 * 1024. It is written out so that a change of the constant shows up
  // here, and it confirms that the helper hit the limit exactly.
  ASSERT_EQ(fs::file_size(path), 268435456u);
  Result<std::vector<PiBranchEntry>> branch = read_inspected_pi_branch(path);
  ASSERT_TRUE(branch.ok()) << branch.error();
  ordered_json got = to_ordered_json(inspect_pi_transcript_branch(std::move(*branch), PiTranscriptScope::Complete));
  // The padded line has no id and so is no entry; the leaf is still the answer before it.
  EXPECT_EQ(got["leafEntryId"], "a1");
  EXPECT_EQ(got["turns"].size(), 1u);

  // The temporary stream closes at the end of the statement, so the byte is in the file before its
  // size is checked. It would only be a blank tail, but the limit applies to the file's size.
  std::ofstream(path, std::ios::binary | std::ios::app) << " ";
  ASSERT_EQ(fs::file_size(path), 268435457u);
  EXPECT_EQ(error_of(path), "Dedicated Pi session JSONL exceeds its inspection bound.");
}

TEST_F(InspectedFile, RefusalsByKind) {
  const fs::path good = temp / "good.jsonl";
  testing::write_file(good, SessionBuilder().user("u1", "q").text());
  ASSERT_EQ(error_of(good), "ok");
  const fs::path link = temp / "link.jsonl";
  fs::create_symlink(good, link);
  const fs::path folder = temp / "folder.jsonl";
  fs::create_directory(folder);
  const fs::path latin1 = temp / "latin1.jsonl";
  testing::write_file(latin1, SessionBuilder().text() + "{\"id\":\"u1\",\"x\":\"caf\xE9\"}\n");
  const fs::path broken = temp / "broken.jsonl";
  // The cut object is followed by a line feed, so it is a complete bad line and not a torn tail
  // that would be passed over.
  testing::write_file(broken, SessionBuilder().text() + "{\"id\":\n");

  // A link is refused even though its target reads well, and with the same message as a folder or
  // a file that is too large. A missing file and one that is not UTF-8 share the other message.
  EXPECT_EQ(error_of(link), "Dedicated Pi session JSONL exceeds its inspection bound.");
  EXPECT_EQ(error_of(folder), "Dedicated Pi session JSONL exceeds its inspection bound.");
  EXPECT_EQ(error_of(temp / "missing.jsonl"), "Dedicated Pi session JSONL is unavailable.");
  EXPECT_EQ(error_of(latin1), "Dedicated Pi session JSONL is unavailable.");
  EXPECT_EQ(error_of(broken), "Dedicated Pi session JSONL is invalid. Line 2 of " + broken.string() + " is not JSON.");
}

}  // namespace
}  // namespace quillmar
