/*
 * Fixes where a Pi session ends when its file stops in the middle of a line or in blank lines:
 * after the line feed of its last line that is not blank. One table of texts drives both the
 * length computation, from a string and from an opened file, and the cut that shortens the file to
 * that length. The last test then feeds torn files to the branch and transcript readers and
 * expects the session before the tear. A bad line with more lines after it remains an error that
 * names its place.
 */
#include "pi_session/session_tail.h"

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "common/temp_folder.h"
#include "gtest/gtest.h"
#include "pi_session/active_branch.h"
#include "pi_session/branch_file.h"
#include "pi_session/session_text.h"
#include "pi_session/transcript_inspection.h"
#include "pi_session/transcript_json.h"
#include "pi_session/transcript_reads.h"
#include "support/fault_injection.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::SessionBuilder;
using testing::write_file;

// A file's text and how many of its leading bytes belong to the session. The rest is the tail that
// the cut must remove.
struct TailCase {
  const char* name;
  std::string text;
  size_t session;  // the expected length
};

std::vector<TailCase> tail_cases() {
  // This line is 10 bytes, 11 with its line feed. So a final blank line makes a text of 12 bytes
  // with 11 kept, while a carriage return before the line feed makes 12 bytes that are all kept.
  const std::string a = R"({"id":"a"})";
  // It is not JSON, yet with a line feed after it the whole of it counts. The length depends on
  // line feeds and blank lines, not on whether a line parses.
  const std::string big(200'000, 'x');  // longer than the file reader's block
  return {
      {"empty", "", 0},
      {"whole lines", a + "\n" + a + "\n", 2 * a.size() + 2},
      {"a final line without its line feed", a + "\n" + R"({"id":"b","ty)", a.size() + 1},
      {"only a cut line", R"({"id":"b")", 0},
      {"a final blank line", a + "\n\n", a.size() + 1},
      {"final lines of blanks, tabs and carriage returns", a + "\n \t\r\n\r\n  \n", a.size() + 1},
      {"blank lines, then a cut line", a + "\n\n \n{\"i", a.size() + 1},
      {"a carriage return before the line feed stays", a + "\r\n", a.size() + 2},
      {"a blank line inside stays", a + "\n\n" + a + "\n", 2 * a.size() + 3},
      {"only blank lines", "\n \n\n", 0},
      {"a form feed is not blank", a + "\n\f\n", a.size() + 3},
      {"a long cut line", a + "\n" + big, a.size() + 1},
      {"a long last line", a + "\n" + big + "\n", a.size() + big.size() + 2},
      {"long blank lines", a + "\n" + std::string(100'000, ' ') + "\n" + std::string(100'000, ' '), a.size() + 1},
  };
}

TEST(PiSessionTail, TheSessionEndsAtItsLastCompleteLine) {
  testing::TempFolder temp;
  const fs::path path = temp / "session.jsonl";
  for (const TailCase& c : tail_cases()) {
    SCOPED_TRACE(c.name);
    // The string and file overloads must agree. The file one has to find the same end when the
    // tail is longer than one block it reads.
    EXPECT_EQ(pi_session_length(c.text), c.session);
    write_file(path, c.text);
    Result<OpenedFile> file = OpenedFile::open(path, UINT64_MAX);
    ASSERT_TRUE(file.ok());
    Result<uint64_t> length = pi_session_length(*file);
    ASSERT_TRUE(length.ok()) << length.error();
    EXPECT_EQ(*length, c.session);
  }
}

TEST(PiSessionTail, CutsTheTornTailOffDurably) {
  testing::TempFolder temp;
  const fs::path path = temp / "session.jsonl";
  for (const TailCase& c : tail_cases()) {
    SCOPED_TRACE(c.name);
    write_file(path, c.text);
    Result<uint64_t> cut = cut_pi_session_torn_tail(path, UINT64_MAX);
    ASSERT_TRUE(cut.ok()) << cut.error();
    // The return value is the number of bytes removed. For the line cut after "ty" the text is 24
    // bytes and the session 11, so 13 are cut; for whole lines it is 0.
    EXPECT_EQ(*cut, c.text.size() - c.session);
    EXPECT_EQ(read_text(path), c.text.substr(0, c.session));
  }
  // A cut or a flush that fails gives its reason; a failed cut leaves the
  // file as it was.
  const std::string torn = SessionBuilder().user("u1", "hello").text() + R"({"id":"a1","pa)";
  for (FaultPoint point : {FaultPoint::Write, FaultPoint::FsyncFile}) {
    // Written before the fault is armed, so the preparation cannot be what fails. The fault ends
    // with the loop body, which leaves the next pass free to write its own file.
    write_file(path, torn);
    ScopedFault failing(point, EIO);
    Result<uint64_t> cut = cut_pi_session_torn_tail(path, UINT64_MAX);
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.failure().os_error, EIO);
    // The content is compared only for the failed write. After a failed flush the test asks for
    // the error alone and leaves the file's length open.
    if (point == FaultPoint::Write) {
      EXPECT_EQ(read_text(path), torn);
    }
  }
  EXPECT_FALSE(cut_pi_session_torn_tail(temp / "missing.jsonl", UINT64_MAX).ok());
  // The link points at an existing regular file, so the refusal is for the link itself and not for
  // what it leads to.
  fs::create_symlink(path, temp / "link.jsonl");
  EXPECT_FALSE(cut_pi_session_torn_tail(temp / "link.jsonl", UINT64_MAX).ok());
}

// A session whose writer stopped mid-line (or whose disk filled) reads as
// the session before it through every reader, whole text or file; a bad line
// inside stays an error.
TEST(PiSessionTail, EveryReaderPassesOverTheTornTail) {
  testing::TempFolder temp;
  const fs::path path = temp / "session.jsonl";
  const std::string session = SessionBuilder().user("u1", "hello").assistant("a1", "hi").text();
  // C3 is the first byte of a two-byte character, so this text is not valid UTF-8 as a whole. A
  // reader has to drop the tail before it judges the encoding. The byte stands in its own literal
  // because a raw string would keep the escape as plain characters.
  const std::string cut_in_utf8 = R"({"type":"message","id":"u2","parentId":"a1","message":{"content":"caf)"
                                  "\xC3";
  for (const std::string& tail :
       {std::string(R"({"type":"message","id":"u2","par)"), std::string("\n"), std::string("\n\n  \n"), cut_in_utf8}) {
    SCOPED_TRACE(tail);
    const std::string text = session + tail;
    write_file(path, text);
    Result<std::vector<PiBranchEntry>> branch = project_active_pi_branch(text);
    ASSERT_TRUE(branch.ok()) << branch.error();
    ASSERT_EQ(branch->size(), 2u);
    // The leaf must stay a1. The cut line names u2, and that id must not reach the branch.
    EXPECT_EQ(branch->back().id, "a1");
    EXPECT_EQ(active_pi_session_entries(text).size(), 2u);
    Result<std::vector<PiBranchEntry>> from_file = read_active_pi_branch_texts(path, UINT64_MAX);
    ASSERT_TRUE(from_file.ok()) << from_file.error();
    EXPECT_EQ(from_file->back().id, "a1");
    Result<std::vector<PiBranchEntry>> dedicated = read_dedicated_pi_branch_texts(path);
    ASSERT_TRUE(dedicated.ok()) << dedicated.error();
    EXPECT_EQ(dedicated->back().id, "a1");
    Result<DedicatedPiTranscriptInspection> inspected = read_inspected_pi_transcript(path, PiTranscriptScope::Complete);
    ASSERT_TRUE(inspected.ok()) << inspected.error();
    const std::string want = write_compact(to_ordered_json(std::move(*inspected)));
    // Makes sure the reference text really holds the session, so that the comparisons below do not
    // pass on two empty answers.
    EXPECT_NE(want.find("\"a1\""), std::string::npos);
    for (size_t parts : {1, 3}) {
      Result<std::string> json = read_inspected_pi_transcript_json(path, PiTranscriptScope::Complete, parts);
      ASSERT_TRUE(json.ok()) << json.error();
      EXPECT_EQ(*json, want);
    }
  }
  // The same cut line followed by more lines is a bad line inside.
  const std::string inside = session + R"({"type":"message","id":"u2","par)" + "\n" +
                             SessionBuilder().user("u3", "again").text().substr(testing::session_header().size());
  // The added session loses its header, so the lines are the header, u1, a1, the cut line and u3.
  // Counting from one, the bad line is number 4.
  EXPECT_EQ(project_active_pi_branch(inside).error(), kPiSessionJsonlInvalid);
  EXPECT_EQ(first_invalid_pi_session_line(inside), 4u);
  EXPECT_EQ(first_invalid_pi_session_line(session), std::nullopt);
  // The readers of a file name the line and the file.
  write_file(path, inside);
  const std::string located = "Dedicated Pi session JSONL is invalid. Line 4 of " + path.string() + " is not JSON.";
  EXPECT_EQ(read_inspected_pi_branch(path).error(), located);
  for (PiTranscriptScope scope : {PiTranscriptScope::Complete, PiTranscriptScope::CurrentSegment}) {
    EXPECT_EQ(read_inspected_pi_transcript(path, scope).error(), located);
    for (size_t parts : {1, 3}) EXPECT_EQ(read_inspected_pi_transcript_json(path, scope, parts).error(), located);
  }
}

}  // namespace
}  // namespace quillmar
