/*
 * Tests how a session's active branch is cut into answered turns, listed as user entries and
 * turned into JSON, and how session text is read from disk. All but the last test build a session
 * in memory, let branch_of project its text into branch entries, and pass those entries to one
 * function under test. Results are mostly compared as flat strings or compact JSON, which pins key
 * order along with values. The last test uses real files in a temporary folder, one injected read
 * error and one badly encoded file.
 */
#include "pi_session/transcript.h"

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "common/temp_folder.h"
#include "gtest/gtest.h"
#include "pi_session/session_text.h"
#include "support/fault_injection.h"

namespace quillmar {
namespace {

using testing::SessionBuilder;

// A failed projection is recorded as a non-fatal failure and yields an empty branch, so a case
// that expects no turns still fails instead of passing by accident.
std::vector<PiBranchEntry> branch_of(const SessionBuilder& session) {
  Result<std::vector<PiBranchEntry>> branch = project_active_pi_branch(session.text());
  EXPECT_TRUE(branch.ok()) << branch.error();
  return branch ? *branch : std::vector<PiBranchEntry>{};
}

// "user>assistant@count:userText|assistantText" per turn.
std::vector<std::string> turns_of(const SessionBuilder& session) {
  std::vector<std::string> out;
  for (const DedicatedPiTranscriptTurn& t : project_complete_pi_transcript_from_branch(branch_of(session))) {
    // The count is the position of the completing answer in the whole branch, starting at 1, not
    // the size of the turn.
    out.push_back(t.user_entry_id + ">" + t.assistant_entry_id + "@" + std::to_string(t.entry_count) + ":" +
                  t.user_text + "|" + t.assistant_text);
  }
  return out;
}

// Ends exactly where the user section begins: text appended to it becomes the user's words, and on
// its own it stands for an envelope with an empty user section.
const std::string kEnvelope = "[Quillmar Journey authority]\nJourney: j\n\nUser request:\n";

// An empty turns list means that no turn completes in that session.
struct TurnCase {
  const char* name;
  SessionBuilder session;
  std::vector<std::string> turns;
};

TEST(DedicatedTranscriptTurns, CutsTheBranchIntoCompletedTurns) {
  // A user entry opens a turn, and an answer with stop or length closes it; toolUse, error or no
  // stop reason keep it open. In the second case "  first  " and "second\n" are trimmed and
  // joined, while the tool result adds no text but is counted, so a2 stands at 4. In the last case
  // m0, s0 and c1 count as well: a1 is entry 4 and a2 entry 7, and the unanswered u3 gives
  // nothing.
  const std::vector<TurnCase> cases = {
      {"empty branch", SessionBuilder(), {}},
      {"open answer, tool result and a stop answer join with two line feeds",
       SessionBuilder()
           .user("u1", "hello")
           .assistant("a1", "  first  ", "toolUse")
           .message("t1", "toolResult", "tool output")
           .assistant("a2", "second\n"),
       {"u1>a2@4:hello|first\n\nsecond"}},
      {"length completes like stop",
       SessionBuilder().user("u1", "q").assistant("a1", "cut", "length"),
       {"u1>a1@2:q|cut"}},
      {"an answer without a stop reason leaves the turn open; a new user drops it",
       SessionBuilder().user("u1", "q1").assistant("a1", "lost", std::nullopt).user("u2", "q2").assistant("a2", "kept"),
       {"u2>a2@4:q2|kept"}},
      {"error stop reason leaves the turn open to the end",
       SessionBuilder().user("u1", "q").assistant("a1", "broken", "error"),
       {}},
      {"two users in a row start at the second",
       SessionBuilder().user("u1", "first").user("u2", "second").assistant("a1", "answer"),
       {"u2>a1@3:second|answer"}},
      {"assistants before the first user are ignored",
       SessionBuilder().assistant("a0", "early").user("u1", "q").assistant("a1", "a"),
       {"u1>a1@3:q|a"}},
      {"an empty completing answer consumes the user entry",
       SessionBuilder().user("u1", "q").assistant("a1", "   ").assistant("a2", "late"),
       {}},
      {"a blank user entry yields no turn", SessionBuilder().user("u1", " \n\t").assistant("a1", "answer"), {}},
      {"an envelope with an empty user section still yields a turn",
       SessionBuilder().user("u1", kEnvelope).assistant("a1", "answer"),
       {"u1>a1@2:|answer"}},
      {"counts grow over the branch and include non-message entries",
       SessionBuilder()
           .entry("m0", "model_change", {{"provider", "fake"}})
           .message("s0", "system", "")
           .user("u1", "one")
           .assistant("a1", "1")
           .compaction("c1", "u1")
           .user("u2", "two")
           .assistant("a2", "2")
           .user("u3", "unanswered"),
       {"u1>a1@4:one|1", "u2>a2@7:two|2"}},
  };
  for (const TurnCase& c : cases) {
    // Names the case in any failure, since the comparison is shared by the whole table and the
    // loop goes on after a mismatch.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(turns_of(c.session), c.turns);
  }
}

TEST(DedicatedTranscriptTurns, TurnRecordCarriesEnvelopeAndTimes) {
  SessionBuilder session;
  // The entry is written raw to control its time. The spaces around "the words" must be trimmed
  // after the envelope is taken off.
  session.entry("u1", "message", {{"message", {{"role", "user"}, {"content", kEnvelope + "  the words  "}}}},
                "2026-01-02T03:05:00.000Z");
  // Without a timestamp on the answer, committedAt comes out as an empty string; startedAt is
  // taken from the user entry.
  session.entry("a1", "message", {{"message", {{"role", "assistant"}, {"content", "ok"}, {"stopReason", "stop"}}}},
                std::nullopt);
  std::vector<DedicatedPiTranscriptTurn> turns = project_complete_pi_transcript_from_branch(branch_of(session));
  // Must be fatal, because the next statement indexes the first turn.
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(write_compact(to_ordered_json(turns[0])),
            R"({"userEntryId":"u1","assistantEntryId":"a1","userText":"the words","userPromptEnvelope":"quillmar",)"
            R"("assistantText":"ok","entryCount":2,"startedAt":"2026-01-02T03:05:00.000Z","committedAt":""})");
}

TEST(DedicatedTranscriptUserEntries, ListsEveryUserEntryWithText) {
  SessionBuilder session;
  // Listing needs no answer, so u1 and u2 appear although other user entries follow them. The
  // blank u3 is left out, but u4 stays with empty text because its raw entry holds the envelope.
  session.user("u1", "first").user("u2", "second").user("u3", "  ").user("u4", kEnvelope).assistant("a1", "x");
  std::vector<std::string> listed;
  for (const DedicatedPiUserEntry& e : project_dedicated_pi_user_entries(branch_of(session))) {
    listed.push_back(write_compact(to_ordered_json(e)));
  }
  // Common tail of each expected object: the builder stamps these entries with the same time.
  const std::string at = R"(,"recordedAt":"2026-01-02T03:05:00.000Z"})";
  EXPECT_EQ(listed, (std::vector<std::string>{R"({"userEntryId":"u1","userText":"first")" + at,
                                              R"({"userEntryId":"u2","userText":"second")" + at,
                                              R"({"userEntryId":"u4","userText":"")" + at}));
}

TEST(DedicatedTranscriptEntry, UserAndOtherRolesDifferInTextAndEnvelope) {
  SessionBuilder session;
  // Three roles in a row: the user entry has an envelope, the answer has surrounding white space
  // and extra fields, and the tool result is written raw so that its content is a plain string.
  session.user("u1", kEnvelope + "hi")
      .message("a1", "assistant", "\n\n  answer \n", "stop",
               {{"provider", "fake"}, {"model", "m"}, {"errorMessage", "none"}})
      .entry("t1", "message",
             {{"message",
               {{"role", "toolResult"},
                {"toolCallId", "c1"},
                {"toolName", "bash"},
                {"isError", false},
                {"content", "out"}}}});
  std::vector<PiBranchEntry> branch = branch_of(session);
  ASSERT_EQ(branch.size(), 3u);
  // Each entry is moved out of the branch, so it can be used only once. The answer is given a
  // persona as well, to show that the key is written for the user entry and not for the assistant.
  ordered_json user = to_ordered_json(dedicated_transcript_entry(std::move(branch[0]), "sage"));
  ordered_json assistant = to_ordered_json(dedicated_transcript_entry(std::move(branch[1]), "ignored"));
  ordered_json tool = to_ordered_json(dedicated_transcript_entry(std::move(branch[2]), std::nullopt));

  EXPECT_EQ(user["visibleText"], "hi");
  EXPECT_EQ(user["promptEnvelope"], "quillmar");
  EXPECT_EQ(user["parentEntryId"], nullptr);
  EXPECT_EQ(user["solvanPersona"], "sage");
  // Native content keeps the envelope that visibleText drops.
  EXPECT_EQ(user["nativeContent"], ordered_json::array({{{"type", "text"}, {"text", kEnvelope + "hi"}}}));

  EXPECT_EQ(assistant["visibleText"], "answer");
  EXPECT_EQ(assistant["promptEnvelope"], nullptr);
  EXPECT_FALSE(assistant.contains("solvanPersona"));
  EXPECT_EQ(assistant["parentEntryId"], "u1");
  EXPECT_EQ(assistant["provider"], "fake");
  EXPECT_EQ(assistant["errorMessage"], "none");

  // The keys are collected before any lookup on this object, because operator[] on a non-const
  // JSON object inserts a missing key as null. ordered_json keeps insertion order, so the list
  // pins the order too, and shows that stopReason and provider are present without having been
  // given.
  std::vector<std::string> keys;
  for (auto& [key, value] : tool.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"entryId", "parentEntryId", "role", "visibleText", "promptEnvelope",
                                            "stopReason", "errorMessage", "timestamp", "nativeContent", "toolCallId",
                                            "toolName", "isError", "provider", "model"}));
  EXPECT_EQ(tool["isError"], false);
  EXPECT_EQ(tool["toolName"], "bash");
  EXPECT_EQ(tool["stopReason"], nullptr);
  EXPECT_EQ(tool["nativeContent"], "out");
}

// A failed read is the operating system's text alone; a link is followed.
TEST(DedicatedSessionText, ReadsThroughALinkAndGivesTheSystemsTextAlone) {
  testing::TempFolder temp;
  const std::filesystem::path file = temp / "session.jsonl";
  testing::write_file(file, "{\"type\":\"session\"}\n");
  std::filesystem::create_symlink(file, temp / "link.jsonl");
  Result<std::string> linked = read_dedicated_pi_session_text(temp / "link.jsonl");
  ASSERT_TRUE(linked.ok()) << linked.error();
  EXPECT_EQ(*linked, "{\"type\":\"session\"}\n");

  // The message carries no path, unlike the encoding error at the end of this test.
  EXPECT_EQ(read_dedicated_pi_session_text(temp / "missing.jsonl").error(), "No such file or directory");
  {
    // The file exists, so the error can come only from the injected fault; the inner block ends
    // the fault before the next read.
    ScopedFault fault(FaultPoint::Read, EIO);
    EXPECT_EQ(read_dedicated_pi_session_text(file).error(), "Input/output error");
  }
  // The byte E9 starts a multi-byte sequence in UTF-8, but a quote follows it, so the text cannot
  // be decoded.
  testing::write_file(file, "{\"id\":\"caf\xE9\"}\n");
  EXPECT_EQ(read_dedicated_pi_session_text(file).error(), file.string() + " is not valid UTF-8.");
}

}  // namespace
}  // namespace quillmar
