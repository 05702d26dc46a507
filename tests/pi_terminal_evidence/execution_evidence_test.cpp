/*
 * Checks how the entries of a Pi session become evidence of one finished turn: which user entry
 * opens it, which assistant entry closes it, and how the answer is trimmed, joined and bounded.
 * Tests describe a conversation as short records, session_text renders them as JSON lines, and
 * branch_of projects that text to the active branch the functions under test take. The file-based
 * test goes through a session file on disk and a RunAuthority instead, so it also covers finding
 * the leaf.
 */
#include "pi_terminal_evidence/execution_evidence.h"

#include <string>
#include <vector>

#include "common/temp_folder.h"
#include "gtest/gtest.h"
#include "support/json.h"

namespace quillmar {
namespace {

// One session line: a message entry with a role, text and stop reason.
struct Line {
  std::string id;
  std::string parent;  // empty: a root
  std::string role;
  std::string text;
  std::string stop;  // empty: none
};

// The seconds digit of a timestamp is the length of the text so far modulo 10. It is repeatable
// but neither ordered nor unique, so tests compare with the branch's own timestamps.
std::string session_text(const std::vector<Line>& lines) {
  std::string out = R"({"type":"session","id":"s","cwd":"/tmp"})"
                    "\n";
  for (const Line& l : lines) {
    ordered_json message = {{"role", l.role}, {"content", ordered_json::array({{{"type", "text"}, {"text", l.text}}})}};
    if (!l.stop.empty()) message["stopReason"] = l.stop;
    ordered_json entry = {{"type", "message"}, {"id", l.id}};
    entry["parentId"] = l.parent.empty() ? ordered_json(nullptr) : ordered_json(l.parent);
    entry["timestamp"] = "2026-01-01T00:00:0" + std::to_string(out.size() % 10) + ".000Z";
    entry["message"] = message;
    out += write_compact(entry) + "\n";
  }
  return out;
}

// gtest's ASSERT macros need a void function, so a failed projection is recorded with EXPECT and
// yields an empty branch.
std::vector<PiBranchEntry> branch_of(const std::vector<Line>& lines) {
  Result<std::vector<PiBranchEntry>> branch = project_active_pi_branch(session_text(lines));
  EXPECT_TRUE(branch.ok()) << (branch.ok() ? "" : branch.error());
  return branch.ok() ? std::move(branch).value() : std::vector<PiBranchEntry>{};
}

const std::vector<Line> kEarlierTurn = {
    {"u1", "", "user", "first question", ""},
    {"a1", "u1", "assistant", "first answer", "stop"},
};

// Takes the lines by value, so extending kEarlierTurn leaves the shared constant as it was.
std::vector<Line> with_turn(std::vector<Line> lines, const std::vector<Line>& more) {
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

TEST(PiExecutionEvidence, FindsTheTurnAfterThePreTurnLeaf) {
  auto branch = branch_of(with_turn(kEarlierTurn, {{"u2", "a1", "user", "second", ""},
                                                   {"t2", "u2", "assistant", "", "toolUse"},
                                                   {"a2", "t2", "assistant", "  answer two ", "stop"}}));
  auto evidence = pi_execution_evidence_in(branch, std::string("a1"));
  ASSERT_TRUE(evidence);
  EXPECT_EQ(evidence->user_entry_id, "u2");
  EXPECT_EQ(evidence->assistant_entry_id, "a2");
  EXPECT_EQ(evidence->leaf_entry_id, "a2");
  // Counts from the start of the branch: u1, a1, u2, t2 and a2 make 5, though the turn itself has
  // only 3 entries.
  EXPECT_EQ(evidence->entry_count, 5u);
  // Surrounding blanks are trimmed, and the empty text of t2 adds no separator.
  EXPECT_EQ(evidence->assistant_text, "answer two");
  EXPECT_FALSE(evidence->assistant_text_truncated);
  EXPECT_EQ(evidence->started_at, branch[2].timestamp);
  EXPECT_EQ(evidence->committed_at, branch[4].timestamp);
}

TEST(PiExecutionEvidence, WhichTurnIsTaken) {
  struct Case {
    const char* name;
    std::vector<Line> lines;
    std::optional<std::string> leaf;
    std::optional<std::string> assistant;  // none: no evidence
  };
  // With a1 as the leaf the search starts behind it; with no leaf it starts at the first entry; an
  // id that is not on the branch falls back to the last user entry, here u2. In the "length" case
  // a3 comes later but ended in an error, so a2 stays the closing answer.
  const std::vector<Case> cases = {
      {"nothing gained since the leaf", kEarlierTurn, "a1", std::nullopt},
      {"a fresh session takes its first user entry", kEarlierTurn, std::nullopt, "a1"},
      {"a leaf that left the branch takes the last user entry",
       with_turn(kEarlierTurn, {{"u2", "a1", "user", "again", ""}, {"a2", "u2", "assistant", "two", "stop"}}), "gone",
       "a2"},
      {"only stop or length close a turn",
       with_turn(kEarlierTurn, {{"u2", "a1", "user", "q", ""},
                                {"a2", "u2", "assistant", "partial", "length"},
                                {"a3", "a2", "assistant", "broken", "error"}}),
       "a1", "a2"},
      {"no closing answer yet",
       with_turn(kEarlierTurn, {{"u2", "a1", "user", "q", ""}, {"a2", "u2", "assistant", "t", "toolUse"}}), "a1",
       std::nullopt},
      {"a blank user entry is no user entry",
       with_turn(kEarlierTurn, {{"u2", "a1", "user", "  ", ""}, {"a2", "u2", "assistant", "t", "stop"}}), "a1",
       std::nullopt},
      {"the user entry is the last", with_turn(kEarlierTurn, {{"u2", "a1", "user", "q", ""}}), "a1", std::nullopt},
  };
  for (const Case& c : cases) {
    auto evidence = pi_execution_evidence_in(branch_of(c.lines), c.leaf);
    // Once this holds, evidence implies an expected id, so c.assistant can be dereferenced below.
    ASSERT_EQ(evidence.has_value(), c.assistant.has_value()) << c.name;
    if (evidence) {
      EXPECT_EQ(evidence->assistant_entry_id, *c.assistant) << c.name;
    }
  }
}

TEST(PiExecutionEvidence, TheAnswerIsBoundedOnACharacterBoundary) {
  std::string exact(65536, 'a');
  auto whole = pi_execution_evidence_in(branch_of({{"u", "", "user", "q", ""}, {"a", "u", "assistant", exact, "stop"}}),
                                        std::nullopt);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->assistant_text.size(), 65536u);
  EXPECT_FALSE(whole->assistant_text_truncated);

  // The two bytes of the accented letter sit at offsets 65535 and 65536, so a cut at the limit of
  // 65,536 bytes would keep half of it. The cut moves back to 65,535 bytes instead.
  std::string longer = std::string(65535, 'a') + "\xC3\xA9" + std::string(4463, 'b');  // 70,000 bytes
  auto cut = pi_execution_evidence_in(branch_of({{"u", "", "user", "q", ""}, {"a", "u", "assistant", longer, "stop"}}),
                                      std::nullopt);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->assistant_text, std::string(65535, 'a'));
  EXPECT_TRUE(cut->assistant_text_truncated);
}

TEST(PiTurnBetween, JoinsAssistantTextsAndChecksPositions) {
  auto branch = branch_of({{"u", "", "user", "q", ""},
                           {"a1", "u", "assistant", "one", ""},
                           {"t", "a1", "toolResult", "tool out", ""},
                           {"a2", "t", "assistant", "  two  ", "stop"}});
  // Both positions are indexes and both are inclusive. The tool result is left out of the text,
  // while a1 counts although it has no stop reason.
  auto turn = pi_turn_between(branch, 0, 3);
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->assistant_text, "one\n\ntwo");
  EXPECT_EQ(turn->entry_count, 4u);
  EXPECT_EQ(turn->user_text, "q");
  // The end must lie behind the start and within the branch, whose last index is 3.
  EXPECT_FALSE(pi_turn_between(branch, 0, 0));
  EXPECT_FALSE(pi_turn_between(branch, 3, 0));
  EXPECT_FALSE(pi_turn_between(branch, 0, 4));
  EXPECT_FALSE(pi_turn_between(branch, 0, 2));  // not an assistant entry
}

TEST(PiExecutionEvidence, ReadsTheSessionFileAndItsLeaf) {
  testing::TempFolder temp;
  std::filesystem::path file = temp / "s.jsonl";
  testing::write_file(file, session_text(kEarlierTurn));
  EXPECT_EQ(read_pre_turn_leaf(file), "a1");
  EXPECT_FALSE(read_pre_turn_leaf(temp / "missing.jsonl"));
  // A final blank line or a cut last line is a torn tail: the leaf is the
  // one before it. A bad line inside leaves no leaf.
  testing::write_file(file, session_text(kEarlierTurn) + "\n");
  EXPECT_EQ(read_pre_turn_leaf(file), "a1");
  testing::write_file(file, session_text(kEarlierTurn) + R"({"type":"message","id":"u2","pa)");
  EXPECT_EQ(read_pre_turn_leaf(file), "a1");
  // The blank line that was accepted at the end above now has lines after it, so it is no longer a
  // tail.
  testing::write_file(file, session_text(kEarlierTurn) + "\n" + session_text(kEarlierTurn));
  EXPECT_FALSE(read_pre_turn_leaf(file));

  RunAuthority authority;
  authority.pi_session_file = file.string();
  testing::write_file(file, session_text(kEarlierTurn));
  auto evidence = terminal_pi_execution_evidence(authority, std::nullopt);
  ASSERT_TRUE(evidence);
  EXPECT_EQ(evidence->assistant_text, "first answer");
  EXPECT_FALSE(terminal_pi_execution_evidence(authority, std::string("a1")));
}

TEST(PiExecutionEvidence, EmptyEvidenceIsStampedNow) {
  TurnTerminalEvidence evidence = empty_terminal_evidence();
  EXPECT_TRUE(evidence.stdout_text.empty());
  EXPECT_FALSE(evidence.pi_execution);
  EXPECT_FALSE(evidence.provider_failure);
  // A stamp such as 2026-01-01T00:00:00.000Z has 24 characters. The size is asserted first because
  // back() on an empty string is undefined.
  ASSERT_EQ(evidence.captured_at.size(), 24u);
  EXPECT_EQ(evidence.captured_at.back(), 'Z');
  EXPECT_TRUE(valid_terminal_evidence(evidence));
}

}  // namespace
}  // namespace quillmar
