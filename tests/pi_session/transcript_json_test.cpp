/*
 * Holds the direct JSON text of an inspection to the text obtained by building the tree and
 * writing it out. Each file is answered both ways and the strings compared, errors included, over
 * different scopes and numbers of parts. The kept reads add a state shared by the whole process: a
 * result remembered for a path, which a later read may carry on over appended lines. Tests of that
 * state clear it first and last, and use the carried_inspections() counter to tell a continued
 * read from a whole one. The last tests cover the JSON text writers and the buffer underneath.
 */
#include "pi_session/transcript_json.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_folder.h"
#include "gtest/gtest.h"
#include "pi_session/active_branch.h"
#include "pi_session/scanned_reading_checks.h"
#include "pi_session/session_line_scan.h"
#include "pi_session/session_text.h"
#include "pi_session/transcript_reads.h"
#include "support/json.h"
#include "support/json_text.h"
#include "support/kept_reads.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::SessionBuilder;

// The tree path's answer: its text, or its error.
std::string tree_answer(const fs::path& path, PiTranscriptScope scope) {
  // The "error: " prefix keeps a failure apart from a result, so one string comparison checks that
  // both paths succeed with the same text or fail with the same message.
  Result<DedicatedPiTranscriptInspection> tree = read_inspected_pi_transcript(path, scope);
  return tree ? write_compact(to_ordered_json(std::move(*tree))) : "error: " + tree.error();
}

// Takes the number of parts from the caller and marks errors as tree_answer does, so the two can
// be compared directly.
std::string text_answer(const fs::path& path, PiTranscriptScope scope, size_t parts) {
  Result<std::string> json = read_inspected_pi_transcript_json(path, scope, parts);
  return json ? *json : "error: " + json.error();
}

// The text path answers the file at `path` byte for byte as the tree path
// does, in both scopes, however many parts it is read in; the branch read
// line by line is the whole text's.
void expect_same_answers(const fs::path& path, const std::string& name) {
  testing::expect_file_branch_matches(path, name);
  for (PiTranscriptScope scope : {PiTranscriptScope::Complete, PiTranscriptScope::CurrentSegment}) {
    const std::string want = tree_answer(path, scope);
    // Seven parts are more than the smallest files have lines, so parts with nothing in them are
    // covered as well. The reference is computed once per scope because it does not depend on the
    // parts.
    for (size_t parts : {1, 2, 3, 7}) {
      EXPECT_EQ(text_answer(path, scope, parts), want)
          << name << ", scope " << static_cast<int>(scope) << ", " << parts << " parts";
    }
  }
}

// The id and parent are put between quotes without escaping, so they must not need any. The
// message is inserted as raw JSON, which lets a test choose its exact spelling where
// SessionBuilder would write it compactly. An empty parent becomes "" and not null.
std::string raw_line(const std::string& id, const std::string& parent, const std::string& message) {
  return R"({"type":"message","id":")" + id + R"(","parentId":")" + parent +
         R"(","timestamp":"2026-01-02T03:05:00.000Z","message":)" + message + "}\n";
}

TEST(TranscriptJson, AnswersAsTheTreeDoes) {
  testing::TempFolder temp;
  SessionBuilder chapters;
  // Puts the special cases on one branch: a tool result, compactions with and without a summary,
  // two persona messages after the same user, an isError that is not a boolean, and a last request
  // with no answer.
  chapters.user("u1", "[Quillmar Journey authority]\nJourney: j\n\nUser request:\nfirst")
      .assistant("a1", "  one  ", "toolUse")
      .message("t1", "toolResult", "out\n\"quoted\"\\", std::nullopt,
               {{"toolCallId", "call1"}, {"toolName", "bash"}, {"isError", false}})
      .assistant("a2", "done")
      .compaction("c1", "u1", "A summary.")
      .user("u2", "second")
      .entry("p1", "custom_message", {{"customType", "solvan-context"}, {"content", "x sign \u25C7 sage and more"}})
      .entry("p2", "custom_message", {{"customType", "solvan-context"}, {"content", "sign \u25C7 scribe"}})
      .assistant("a3", "two", "length")
      .compaction("c2", "a3", std::nullopt, std::nullopt)
      .message("t2", "toolResult", "late", std::nullopt, {{"isError", "yes"}})
      .user("u3", "pending");
  SessionBuilder missing_kept;
  missing_kept.user("u1", "q").assistant("a1", "a").compaction("c1", "gone").user("u2", "r");

  const std::string header = SessionBuilder().text();
  // Content the compact writer would write otherwise: white space, escapes
  // it does not make, numbers it writes another way.
  const std::string unusual =
      header + raw_line("u1", "", R"({"role":"user","content":[ {"type":"text","text":"sp aced"} ]})") +
      raw_line(
          "a1", "u1",
          R"({"role":"assistant","content":[{"type":"text","text":"\/ \u00E9 \u00e9 \u0001 \u001f \u0008 \b \ud83d\ude00 )"
          "\x7F"
          R"("},{"type":"toolCall","name":"x","arguments":{"f":1.5,"e":1e3,"z":-0,"n":-12,"big":123456789012345678901}}],"stopReason":"stop","provider":"p","model":"m"})") +
      raw_line("t1", "a1", R"({"role":"toolResult","content":"plain \" \\ \n \t \r \f","isError":true})") +
      raw_line("n1", "t1", R"({"role":"assistant"})") + raw_line("n2", "n1", R"("not an object")") +
      raw_line("n3", "n2", R"({"role":7,"content":"x"})");
  std::string unusual_first = unusual;
  // The searched text, "parentId" with an empty string, is 13 characters long. Its first
  // occurrence is in the line of u1, as the header has no such member. The null makes u1 the root
  // of the chain.
  unusual_first.replace(unusual_first.find(R"("parentId":"")"), 13, R"("parentId":null)");

  // Rows with two faults come in both orders, a repeated id before a bad line and after it. Which
  // error is reported must not depend on the parts in which the two lines fall. The row on line
  // endings has one line ended by a carriage return and line feed, and a last one with a carriage
  // return alone.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"an empty file", ""},
      {"the header alone", header},
      {"one exchange", SessionBuilder().user("u1", "hello").assistant("a1", "hi").text()},
      {"chapters, personas, envelopes and an incomplete turn", chapters.text()},
      {"a first kept entry that is not on the branch", missing_kept.text()},
      {"content written another way", unusual_first},
      {"a side branch and line endings",
       SessionBuilder().user("u1", "q").assistant("a1", "a").text() +
           R"({"type":"message","id":"x1","parentId":"u1","message":{"role":"assistant","content":"side"}})"
           "\r\n" +
           R"({"type":"message","id":"u2","parentId":"a1","message":{"role":"user","content":"last"}})"
           "\r"},
      {"a line that is not JSON", SessionBuilder().user("u1", "q").text() + "{\"id\":\n"},
      {"a blank line", SessionBuilder().user("u1", "q").text() + "\n" + SessionBuilder().text()},
      {"a repeated id before a bad line", SessionBuilder().user("u1", "q").user("u1", "r").text() + "nope\n"},
      {"a bad line before a repeated id",
       SessionBuilder().user("u1", "q").text() + "nope\n" + SessionBuilder().user("u1", "r").text()},
      {"a missing parent", header + raw_line("u1", "zz", R"({"role":"user","content":"q"})")},
      {"a cycle", header + raw_line("u1", "u2", R"({"role":"user","content":"q"})") +
                      raw_line("u2", "u1", R"({"role":"user","content":"r"})")},
      {"not UTF-8 and malformed", header + "{\"id\":\"u1\",\"x\":\"caf\xE9\"}\n"},
      {"not UTF-8 on a line without an id", SessionBuilder().user("u1", "q").text() + "\"caf\xE9\"\n"},
  };
  for (const auto& c : cases) {
    // The same path is written again for each row, so an error that names the file compares equal
    // on both sides.
    const fs::path path = temp / "session.jsonl";
    testing::write_file(path, c.text);
    expect_same_answers(path, c.name);
  }
}

TEST(TranscriptJson, LongSessionsInManyParts) {
  testing::TempFolder temp;
  SessionBuilder s;
  std::string parent;
  for (int turn = 0; turn < 400; ++turn) {
    const std::string n = std::to_string(turn);
    // The questions grow by 0 to 1800 characters in a cycle of seven, so lines differ in length
    // and the borders between parts do not fall at regular places. One answer in five stops at a
    // tool call and leaves its turn unfinished.
    s.user("u" + n, "question " + n + std::string(static_cast<size_t>(turn % 7) * 300, 'q'))
        .assistant("a" + n, "answer " + n, turn % 5 == 0 ? "toolUse" : "stop");
    // Adds compactions after turns 89, 179, 269 and 359, each keeping from the user message of its
    // own turn. The current segment therefore starts deep in the file, away from the first part.
    if (turn % 90 == 89) s.compaction("c" + n, "u" + n);
  }
  const fs::path path = temp / "long.jsonl";
  testing::write_file(path, s.text());
  expect_same_answers(path, "400 turns");
}

// The kept read gives what a fresh read gives: a settled file's result is
// kept, and an append or a rewrite of the same size behind its back is read
// again.
TEST(TranscriptJson, TheKeptReadFollowsTheFile) {
  // Kept results outlive a single test, so they are dropped here and again at the end. Without
  // this, an earlier test could decide what is read.
  forget_kept_inspections();
  testing::TempFolder temp;
  SessionBuilder s;
  s.user("u1", "first").assistant("a1", "one", "stop");
  const fs::path path = temp / "kept.jsonl";
  testing::write_file(path, s.text());
  // Old enough to be kept (a change within the clock's tick would not show).
  std::this_thread::sleep_for(kKeptReadSettle + std::chrono::milliseconds(100));
  for (PiTranscriptScope scope : {PiTranscriptScope::Complete, PiTranscriptScope::CurrentSegment}) {
    // The first call has to read the file and the next one may answer from what was kept. Both are
    // held to a fresh read, separately for each scope.
    EXPECT_EQ(*read_kept_inspected_pi_transcript_json(path, scope), text_answer(path, scope, 1));
    EXPECT_EQ(*read_kept_inspected_pi_transcript_json(path, scope), text_answer(path, scope, 1));
  }
  s.user("u2", "second").assistant("a2", "two", "stop");
  testing::write_file(path, s.text());
  const std::string appended = *read_kept_inspected_pi_transcript_json(path, PiTranscriptScope::Complete);
  EXPECT_EQ(appended, text_answer(path, PiTranscriptScope::Complete, 1));
  EXPECT_NE(appended.find("second"), std::string::npos);

  // Six letters replace six, so the file keeps its size and the size alone cannot give the change
  // away.
  std::string same_size = s.text();
  same_size.replace(same_size.find("second"), 6, "SECOND");
  testing::write_file(path, same_size);
  EXPECT_NE(read_kept_inspected_pi_transcript_json(path, PiTranscriptScope::Complete)->find("SECOND"),
            std::string::npos);
  fs::remove(path);
  // Once the file is gone the read must fail, even though a result for this path was given just
  // before.
  EXPECT_FALSE(read_kept_inspected_pi_transcript_json(path, PiTranscriptScope::Complete).ok());
  forget_kept_inspections();
}

// The kept read in the same form as text_answer, so that errors are compared along with results.
std::string kept_answer(const fs::path& path, PiTranscriptScope scope) {
  Result<std::string> json = read_kept_inspected_pi_transcript_json(path, scope);
  return json ? *json : "error: " + json.error();
}

// Opens in append mode, so the earlier bytes and the file itself stay as they are. The temporary
// stream closes at the end of the statement, and the bytes are in the file when the function
// returns.
void append_to(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// A kept inspection carried on over what was appended gives the whole
// inspection's text byte for byte (or its error); what is not only an
// append, or does not only carry the branch on, is read whole.
TEST(TranscriptJson, AGrownFileIsReadOnFromTheKeptResult) {
  testing::TempFolder temp;
  SessionBuilder base;
  base.user("u1", "first").assistant("a1", "one", "stop").user("u2", "second").assistant("a2", "two", "toolUse");
  base.message("t1", "toolResult", "out").assistant("a3", "two done", "stop");
  const std::string header = SessionBuilder().text();
  SessionBuilder chapters;
  chapters.user("u1", "q")
      .assistant("a1", "a")
      .compaction("c1", "u1", "A summary.")
      .user("u2", "r")
      .assistant("a2", "b");
  // Three ways in which a file comes to have new content. Append grows it in place, Rewrite writes
  // the whole text anew under the same path, and Replace renames a second file over it, so the
  // path then leads to a different file.
  enum class Change { Append, Rewrite, Replace };
  // One change and whether the read after it must continue from the kept result. With carried
  // false, the read has to start over.
  struct Step {
    Change change;
    std::string bytes;  // appended, or the whole new text
    bool carried;
  };
  // One finished exchange, u and a with the same number. The answer is the new leaf, so a turn
  // that follows turn 4 takes "a4" as its parent.
  auto turn = [](const std::string& n, const std::string& parent) {
    return raw_line("u" + n, parent, R"({"role":"user","content":"ask )" + n + R"("})") +
           raw_line(
               "a" + n, "u" + n,
               R"({"role":"assistant","content":[{"type":"text","text":"answer )" + n + R"("}],"stopReason":"stop"})");
  };
  // One line used in two pieces: the base ends with its first 20 bytes and the append brings the
  // rest. Until then the tail is not part of the session, and afterwards the line must be read
  // from its beginning.
  const std::string torn = raw_line("u9", "a3", R"({"role":"user","content":"torn"})");
  std::string same_size = base.text();
  same_size.replace(same_size.find("first"), 5, "FIRST");
  const std::string other =
      SessionBuilder().user("x1", "other").assistant("y1", std::string(300, 'o')).user("x2", "more").text();
  // A read is carried on when the new lines hang from the kept leaf and leave what was already
  // read unchanged. A turn on a1 leaves the branch, and a compaction adds a chapter boundary. A
  // persona for u4 is fine when u4 arrives in the same append, but not when u4 was read before,
  // since it alters an entry already in the text. Blank lines that were a tail become lines inside
  // the session once a turn follows them.
  const struct {
    const char* name;
    std::string base;
    std::vector<Step> steps;
  } cases[] = {
      {"one turn appended", base.text(), {{Change::Append, turn("4", "a3"), true}}},
      {"several turns at once, then more",
       base.text(),
       {{Change::Append, turn("4", "a3") + turn("5", "a4") + turn("6", "a5"), true},
        {Change::Append, turn("7", "a6"), true}}},
      {"a turn appended line by line",
       base.text(),
       {{Change::Append, raw_line("u4", "a3", R"({"role":"user","content":"step"})"), true},
        {Change::Append, raw_line("a4", "u4", R"({"role":"assistant","content":"thinking","stopReason":"toolUse"})"),
         true},
        {Change::Append, raw_line("t4", "a4", R"({"role":"toolResult","content":"x","toolCallId":"c"})"), true},
        {Change::Append, raw_line("a5", "t4", R"({"role":"assistant","content":"said","stopReason":"stop"})"), true}}},
      {"nothing appended, the file touched", base.text(), {{Change::Append, "", true}}},
      {"a torn tail completed",
       base.text() + torn.substr(0, 20),
       {{Change::Append, torn.substr(20) + raw_line("a9", "u9", R"({"role":"assistant","content":"ok"})"), true}}},
      {"blank lines at the end, then a turn", base.text() + "\n\n", {{Change::Append, turn("4", "a3"), false}}},
      {"a compaction appended",
       base.text(),
       {{Change::Append,
         R"({"type":"compaction","id":"c9","parentId":"a3","firstKeptEntryId":"u2","summary":"s"})"
         "\n" +
             turn("4", "c9"),
         false}}},
      {"a branch switch", base.text(), {{Change::Append, turn("4", "a1"), false}}},
      {"a turn after a branch switch", base.text() + turn("4", "a1"), {{Change::Append, turn("5", "a4"), true}}},
      {"a repeated id", base.text(), {{Change::Append, turn("1", "a3"), false}}},
      {"a line that is not JSON", base.text(), {{Change::Append, "{\"id\":\n", false}}},
      {"a persona for a new user entry",
       base.text(),
       {{Change::Append,
         raw_line("u4", "a3", R"({"role":"user","content":"who"})") +
             R"({"type":"custom_message","id":"p4","parentId":"u4","customType":"solvan-context","content":"sign \u25C7 sage"})"
             "\n" +
             raw_line("a4", "p4", R"({"role":"assistant","content":"me","stopReason":"stop"})"),
         true}}},
      {"a persona for an entry read before",
       base.text() + raw_line("u4", "a3", R"({"role":"user","content":"who"})"),
       {{Change::Append,
         R"({"type":"custom_message","id":"p4","parentId":"u4","customType":"solvan-context","content":"sign \u25C7 sage"})"
         "\n",
         false}}},
      {"the current segment after a compaction", chapters.text(), {{Change::Append, turn("4", "a2"), true}}},
      {"rewritten with the same size", base.text(), {{Change::Rewrite, same_size, false}}},
      {"an earlier line changed, then grown", base.text(), {{Change::Rewrite, same_size + turn("4", "a3"), false}}},
      {"truncated, then regrown with other lines",
       base.text(),
       {{Change::Rewrite, "", false}, {Change::Append, other, false}}},
      {"truncated and regrown at once", base.text(), {{Change::Rewrite, other, false}}},
      {"replaced by another file with the same start",
       base.text(),
       {{Change::Replace, base.text() + turn("4", "a3"), false}}},
  };
  for (const auto& c : cases) {
    for (PiTranscriptScope scope : {PiTranscriptScope::Complete, PiTranscriptScope::CurrentSegment}) {
      // Each case starts with nothing kept in each scope, so the first read below is a whole one
      // and the steps continue from that read alone.
      forget_kept_inspections();
      const fs::path path = temp / "grown.jsonl";
      // Removed before writing, so that a file left by the previous case is not reused.
      fs::remove(path);
      testing::write_file(path, c.base);
      // Besides being checked, this read puts in place the kept result on which the first step
      // builds.
      EXPECT_EQ(kept_answer(path, scope), text_answer(path, scope, 1)) << c.name;
      // Steps add up: each starts from the file and the kept result that the step before left
      // behind.
      for (size_t k = 0; k < c.steps.size(); ++k) {
        const Step& step = c.steps[k];
        switch (step.change) {
          case Change::Append:
            append_to(path, step.bytes);
            break;
          case Change::Rewrite:
            testing::write_file(path, step.bytes);
            break;
          case Change::Replace:
            // The new content begins with the very bytes of the old file and only adds a turn. It
            // is still expected to be read whole, because the rename puts another file at the
            // path.
            testing::write_file(temp / "other.jsonl", step.bytes);
            fs::rename(temp / "other.jsonl", path);
            break;
        }
        // Taken after the change and before the read. The counter runs for the whole process, so
        // only its difference says what this read did.
        const uint64_t carried = carried_inspections();
        EXPECT_EQ(kept_answer(path, scope), text_answer(path, scope, 1))
            << c.name << ", step " << k << ", scope " << static_cast<int>(scope);
        // A right text alone would not show how it was made. The counter must rise by exactly one
        // for a continued read, including the step that appended nothing, and stay put for a whole
        // one.
        EXPECT_EQ(carried_inspections() - carried, step.carried ? 1U : 0U)
            << c.name << ", step " << k << ", scope " << static_cast<int>(scope);
      }
    }
  }
  forget_kept_inspections();
}

// A session read whole in several parts, each with its own digest, is
// carried on as one read in a single part is.
TEST(TranscriptJson, ASessionReadInPartsIsCarriedOn) {
  forget_kept_inspections();
  testing::TempFolder temp;
  const fs::path path = temp / "parts.jsonl";
  std::string text = SessionBuilder().user("u", "start").text();
  std::string parent = "u";
  const std::string filler(2000, 'w');
  // Grows the session past two full parts, with 4096 bytes to spare, so that a whole read cannot
  // fit it into one part.
  for (int n = 0; text.size() < 2 * kInspectionPartBytes + 4096; ++n) {
    const std::string id = std::to_string(n);
    text += raw_line("u" + id, parent, R"({"role":"user","content":"ask )" + id + R"("})");
    text += raw_line("a" + id, "u" + id, R"({"role":"assistant","content":"said )" + id + R"(","stopReason":"stop"})");
    // Bulk that stays out of the result, which is kept only up to a bound.
    text += R"({"type":"custom","id":"f)" + id + R"(","parentId":"a)" + id + R"(","data":")" + filler + "\"}\n";
    // The bulk entry is a link of the chain too, so the next user message has to hang from it.
    // With the answer as its parent, the bulk entries would lie off the branch.
    parent = "f" + id;
  }
  testing::write_file(path, text);
  for (PiTranscriptScope scope : {PiTranscriptScope::Complete, PiTranscriptScope::CurrentSegment}) {
    forget_kept_inspections();
    // The 16 characters are the opening of a good result, so an error cannot slip through as an
    // equal pair of errors. This call also makes the result that is kept.
    EXPECT_EQ(kept_answer(path, scope).substr(0, 16), R"({"schemaVersion")");
    EXPECT_EQ(kept_answer(path, scope), text_answer(path, scope, 0));
    // The file is written once and grows in both passes, so each scope needs ids of its own. The
    // same number twice would be a repeated id, which is not carried on.
    const std::string next = std::to_string(scope == PiTranscriptScope::Complete ? 100000 : 100001);
    append_to(path,
              raw_line("u" + next, parent, R"({"role":"user","content":"more"})") +
                  raw_line("a" + next, "u" + next, R"({"role":"assistant","content":"yes","stopReason":"stop"})"));
    // The second pass appends behind what the first one added, so its parent must be the new leaf.
    parent = "a" + next;
    const uint64_t carried = carried_inspections();
    EXPECT_EQ(kept_answer(path, scope), text_answer(path, scope, 0));
    // One continued read is expected although the kept result came from several parts.
    EXPECT_EQ(carried_inspections() - carried, 1U);
  }
  forget_kept_inspections();
}

TEST(TranscriptJson, RefusesWhatTheTreeRefuses) {
  testing::TempFolder temp;
  const fs::path good = temp / "good.jsonl";
  testing::write_file(good, SessionBuilder().user("u1", "q").text());
  const fs::path link = temp / "link.jsonl";
  fs::create_symlink(good, link);
  const fs::path folder = temp / "folder.jsonl";
  fs::create_directory(folder);
  const fs::path sparse = temp / "sparse.jsonl";
  testing::write_file(sparse, "");
  // Extends the empty file to one byte over the limit without writing 256 MiB of content.
  fs::resize_file(sparse, kInspectionMaxBytes + 1);
  for (const fs::path& path : {link, folder, sparse, temp / "missing.jsonl"}) {
    for (PiTranscriptScope scope : {PiTranscriptScope::Complete, PiTranscriptScope::CurrentSegment}) {
      // Compares the two refusals with each other and not with a fixed text; the wording itself is
      // checked in the inspection tests.
      EXPECT_EQ(text_answer(path, scope, 0), tree_answer(path, scope)) << path;
    }
    if (path != sparse) testing::expect_file_branch_matches(path, path.string());
  }
}

TEST(TranscriptJson, RefusesTheEntryPastTheBound) {
  testing::TempFolder temp;
  std::string text;
  // A line takes 10 bytes besides its digits, so 16 bytes for each leaves room for numbers of six
  // digits.
  text.reserve((kPiBranchEntryBound + 1) * 16);
  // The loop includes the bound itself, so the file has exactly one entry more than is allowed.
  for (size_t i = 0; i <= kPiBranchEntryBound; ++i) text += "{\"id\":\"" + std::to_string(i) + "\"}\n";
  const fs::path path = temp / "many.jsonl";
  testing::write_file(path, text);
  // Read in three parts, so the entries have to be counted across the parts; one part may well
  // hold fewer than the bound.
  EXPECT_EQ(text_answer(path, PiTranscriptScope::Complete, 3), "error: " + std::string(kPiSessionEntryBoundExceeded));
}

// The writers of JSON text agree with write_compact.
TEST(JsonText, WritesWhatTheCompactWriterWrites) {
  // The string with a zero byte is given its length, as it would otherwise end at that byte and be
  // empty. Two entries are not valid UTF-8: a lone E9 and an encoded surrogate. The last one puts
  // a run of plain letters, a quote and a run of control characters in a row.
  const std::vector<std::string> strings = {
      "",        "plain",        "\"",
      "\\",      "\b\f\n\r\t",   std::string("\0\x01\x1f", 3),
      "\x7F",    "caf\xC3\xA9",  "\xF0\x9F\x93\x9A",
      "caf\xE9", "\xED\xA0\x80", std::string(40, 'a') + "\"" + std::string(40, '\x02'),
  };
  for (const std::string& text : strings) {
    BulkText out;
    append_json_string(out, text);
    EXPECT_EQ(out.text(), write_compact(ordered_json(text))) << text;
  }
  // Values whose source spelling may differ from what the compact writer makes of them: inner
  // white space, escapes for characters that need none, capital hex digits, fractions, exponents,
  // negative zero and integers at or past 64 bits.
  const std::vector<std::string> values = {
      R"({"a":[1,-2,0,true,false,null,"x"],"b":{}})",
      R"( {"a" : 1} )",
      R"("\/")",
      R"("\u00E9")",
      R"("\u00e9")",
      R"("\u0041")",
      R"("\u0001\u001f")",
      R"("\u0008")",
      R"("\u000a")",
      R"("\ud83d\ude00")",
      R"("\"\\\b\f\n\r\t")",
      "1.5",
      "1e3",
      "-0",
      "-0.0",
      "123456789012345678",
      "1234567890123456789",
      "-9223372036854775808",
      "18446744073709551616",
      "[]",
      "[ ]",
  };
  for (const std::string& value : values) {
    // append_scanned_json is given text that has already passed the strict parser, and this keeps
    // the table to such values.
    ASSERT_TRUE(parse_strict_json(value).ok()) << value;
    BulkText out;
    append_scanned_json(out, value);
    const std::string want = write_compact(*parse_strict_json(value));
    EXPECT_EQ(out.text(), want) << value;
    // Checked in one direction only. If the text is called compact it must equal the writer's
    // output, since it could then be copied as it is. Saying no to a text that is compact is
    // allowed.
    if (is_compact_scanned_json(value)) {
      EXPECT_EQ(value, want) << value;
    }
  }
}

// An answer that is already JSON text comes out of the envelope as a tree's
// answer of the same value does, and reads back as that value.
TEST(JsonText, TextAnswersReadAsTheirValue) {
  const ordered_json value = {{"a", {1, "two", nullptr}}, {"b", "caf\xC3\xA9"}};
  // Wraps text that is already written, so the checks below show that the wrapper can be opened
  // both as the same text and as the value it stands for.
  const ordered_json answer = json_text_answer(write_compact(value));
  ASSERT_NE(json_text_of_answer(answer), nullptr);
  EXPECT_EQ(*json_text_of_answer(answer), write_compact(value));
  EXPECT_EQ(answer_value(answer), value);
  // An ordinary tree has no ready text and gives null, while answer_value returns it unchanged. A
  // caller can therefore pass either kind of answer to both functions.
  EXPECT_EQ(json_text_of_answer(value), nullptr);
  EXPECT_EQ(answer_value(value), value);
}

// A text written past several prepared steps is the text appended.
TEST(BulkText, GrowsPastItsPreparedRoom) {
  // The announced sizes are nothing, far too little and 40 MiB. All are below the 50 MiB written,
  // so the buffer has to grow past its first room each time.
  for (size_t expected : {size_t{0}, size_t{1000}, size_t{40} << 20}) {
    BulkText out(expected);
    std::string want;
    for (int i = 0; out.size() < (size_t{50} << 20); ++i) {
      // Pieces run from 1 to 5000 characters and change their letter, so a piece lost, doubled or
      // moved at a growth step would show in the comparison.
      const std::string piece(static_cast<size_t>(i % 5000) + 1, static_cast<char>('a' + i % 26));
      out.append(piece);
      out.push_back('|');
      want += piece;
      want += '|';
    }
    // Compared with == inside EXPECT_TRUE, so a failure prints the announced size and not two
    // texts of 50 MiB.
    EXPECT_TRUE(out.text() == want) << expected;
    // More room keeps what is written; cleared, the room is kept.
    out.reserve(out.size() + (size_t{8} << 20));
    EXPECT_TRUE(out.text() == want) << expected;
    out.append("tail");
    EXPECT_TRUE(out.text() == want + "tail") << expected;
    // Noted before clear(), which must empty the text but hold on to its room for the next use.
    const size_t room = out.text().capacity();
    out.clear();
    EXPECT_EQ(out.size(), 0u);
    EXPECT_EQ(out.text().capacity(), room);
    out.append(want);
    // Written again after clearing, the text must equal `want` alone, with nothing left of the
    // earlier "tail". take() hands the finished text out of the buffer.
    EXPECT_TRUE(out.take() == want) << expected;
  }
}

}  // namespace
}  // namespace quillmar
