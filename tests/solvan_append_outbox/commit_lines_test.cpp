// The durable Solvan commit lines of a turn in Pi's own session log: the
// folder, the log chosen, and the entries replayed.
#include "solvan_append_outbox/commit_lines.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "common/temp_folder.h"
#include "gtest/gtest.h"
#include "runtime_channel/runtime_profile.h"
#include "solvan_append_outbox/outbox_app_fixture.h"
#include "support/json.h"

namespace quillmar::testing {
namespace {

namespace fs = std::filesystem;

// The turn the tests ask for. commit_data and context_data carry the same turn and run ids, so a
// line built from them belongs to this turn until a test changes a member.
TurnCorrelation correlation() {
  TurnCorrelation c;
  c.journey_id = "journey-1";
  c.turn_id = "turn-1";
  c.run_id = "run-1";
  c.pi_session_id = "session-1";
  return c;
}

// The returned lookup owns its map, so it stays usable after the caller's map is gone. A name that
// is not in the map gives nullopt, which is not the same as a variable set to empty text.
EnvironmentLookup environment(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto found = values.find(std::string(name));
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

// A commit entry that is replayed as it stands. Tests copy it and change a member, so a refusal
// can be traced to that change.
ordered_json commit_data() {
  return {{"schemaVersion", "0.1.0"}, {"turnId", "turn-1"}, {"runId", "run-1"},
          {"type", "solvan_commit"},  {"phase", "user"},    {"status", "committed"}};
}
// Wraps `data` the way the log holds it. The compact form has no line breaks, which the log tests
// rely on when they join entries with "\n" or "\r\n".
std::string custom(const std::string& kind, const ordered_json& data) {
  return write_compact(ordered_json{{"type", "custom"}, {"customType", kind}, {"data", data}});
}
std::string commit_line(const ordered_json& data = commit_data()) { return custom("quillmar_solvan_commit", data); }
ordered_json context_data(const std::string& persona = "coach") {
  return {{"schemaVersion", "0.1.0"}, {"turnId", "turn-1"}, {"runId", "run-1"},  {"type", "solvan_context"},
          {"journeyId", "journey-1"}, {"mode", "solvan"},   {"persona", persona}};
}

TEST(CommitLines, EntriesOfTheTurnAreReplayedWithTheirMembersByTheirRules) {
  ordered_json full = commit_data();
  full["phase"] = "assistant";
  full["status"] = "failed";
  full["reasonCode"] = "";  // empty: dropped
  // The longest text that is kept. 4096 characters come through whole, while the next member, one
  // character longer, is left out rather than cut.
  full["solvanMessageId"] = std::string(4096, 'm');
  full["solvanConversationId"] = std::string(4097, 'c');  // too long: dropped
  full["solvanMessageCount"] = 3;
  full["piUserEntryId"] = 7;  // not a string: dropped
  full["extra"] = "dropped";
  // The nested object is filtered by the same kind of rules: the user entry id and the whole count
  // stay, the empty leaf id and the unknown member go.
  full["piEvidence"] = {{"userEntryId", "u"}, {"entryCount", 4}, {"leafEntryId", ""}, {"other", 1}};
  std::optional<std::string> event = project_solvan_commit_event(commit_line(full), correlation());
  ASSERT_TRUE(event);
  // The members are expected in alphabetical order, not in the order `full` was filled.
  // ordered_json keeps the order written here and the comparison is of texts, so a change of order
  // fails as well.
  EXPECT_EQ(*event, write_compact(ordered_json{{"phase", "assistant"},
                                               {"piEvidence", {{"entryCount", 4}, {"userEntryId", "u"}}},
                                               {"runId", "run-1"},
                                               {"schemaVersion", "0.1.0"},
                                               {"solvanMessageCount", 3},
                                               {"solvanMessageId", std::string(4096, 'm')},
                                               {"status", "failed"},
                                               {"turnId", "turn-1"},
                                               {"type", "solvan_commit"}}));
  ordered_json bare_evidence = commit_data();
  // 1.5 is not a whole count, so it is dropped. The evidence object stays although nothing is left
  // in it, and is replayed as {}.
  bare_evidence["piEvidence"] = {{"entryCount", 1.5}};
  EXPECT_EQ(project_solvan_commit_event(commit_line(bare_evidence), correlation()).value_or(""),
            write_compact(ordered_json{{"phase", "user"},
                                       {"piEvidence", ordered_json::object()},
                                       {"runId", "run-1"},
                                       {"schemaVersion", "0.1.0"},
                                       {"status", "committed"},
                                       {"turnId", "turn-1"},
                                       {"type", "solvan_commit"}}));

  ordered_json context = context_data();
  context["turnId"] = "turn-1";
  // A context entry follows the same ordering, with the Journey, mode and persona in place of the
  // phase and status.
  EXPECT_EQ(
      project_solvan_commit_event(custom("quillmar_solvan_context", context), correlation()).value_or(""),
      R"({"journeyId":"journey-1","mode":"solvan","persona":"coach","runId":"run-1","schemaVersion":"0.1.0","turnId":"turn-1","type":"solvan_context"})");
}

TEST(CommitLines, LinesThatAreNotEntriesOfTheTurnAreSkipped) {
  // Takes the data by value, so a case changes its own copy and the next one starts from an
  // unchanged entry.
  auto with = [](ordered_json data, const char* key, ordered_json value) {
    data[key] = std::move(value);
    return data;
  };
  // Apart from the unfinished JSON, each line differs from an accepted entry in one point only. A
  // line that gets through therefore names the check that let it.
  const std::vector<std::pair<const char*, std::string>> lines = {
      {"not JSON", "{\"type\":"},
      {"another run", commit_line(with(commit_data(), "runId", "run-2"))},
      {"another turn", commit_line(with(commit_data(), "turnId", "turn-2"))},
      {"another schema", commit_line(with(commit_data(), "schemaVersion", "0.2.0"))},
      {"another status", commit_line(with(commit_data(), "status", "pending"))},
      {"another phase", commit_line(with(commit_data(), "phase", "system"))},
      {"another kind", custom("quillmar_other", commit_data())},
      {"not custom", write_compact(ordered_json{
                         {"type", "message"}, {"customType", "quillmar_solvan_commit"}, {"data", commit_data()}})},
      {"persona Coach", custom("quillmar_solvan_context", context_data("Coach"))},
      {"persona of 129", custom("quillmar_solvan_context", context_data(std::string(129, 'a')))},
      {"another Journey", custom("quillmar_solvan_context", with(context_data(), "journeyId", "journey-2"))},
      {"another mode", custom("quillmar_solvan_context", with(context_data(), "mode", "plain"))},
  };
  for (const auto& [what, line] : lines) {
    EXPECT_FALSE(project_solvan_commit_event(line, correlation())) << what;
  }
  // The counterpart of the 129-letter case above: 128 letters is the longest persona accepted, so
  // the limit is tested from both sides.
  EXPECT_TRUE(project_solvan_commit_event(custom("quillmar_solvan_context", context_data(std::string(128, 'a'))),
                                          correlation()));
}

TEST(CommitLines, TheSessionFolderComesFromTheVariablesInTheirOrder) {
  // The leading separator is dropped, the others become "-", and the result stands between "--"
  // marks: Volumes/Data/home turns into Volumes-Data-home.
  EXPECT_EQ(pi_session_folder_name("/Volumes/Data/home"), "--Volumes-Data-home--");
  // Both leading backslashes go. The colon and the backslash after it become one dash each, which
  // gives the double dash between C and Users.
  EXPECT_EQ(pi_session_folder_name("\\\\C:\\Users\\ada"), "--C--Users-ada--");
  const fs::path root = "/srv/solvan";
  struct Case {
    std::map<std::string, std::string> env;
    std::string folder;  // or the error text
  };
  // The session variable wins and is used as the whole folder. Next comes the agent folder, then
  // HOME, and these two get "sessions" and the name made from the root. "~" alone and "~/" stand
  // for HOME, a repeated "~/" is dropped too, and "~s" is left as a plain name. Without HOME a "~"
  // has its own error text, distinct from the one for no variable at all.
  const std::vector<Case> cases = {
      {{{"PI_CODING_AGENT_SESSION_DIR", "/s"}, {"PI_CODING_AGENT_DIR", "/a"}, {"HOME", "/h"}}, "/s"},
      {{{"PI_CODING_AGENT_SESSION_DIR", "~/s"}, {"HOME", "/h"}}, "/h/s"},
      {{{"PI_CODING_AGENT_SESSION_DIR", "~/~/s"}, {"HOME", "/h"}}, "/h/s"},
      {{{"PI_CODING_AGENT_SESSION_DIR", "~"}, {"HOME", "/h"}}, "/h"},
      {{{"PI_CODING_AGENT_SESSION_DIR", "~s"}, {"HOME", "/h"}}, "~s"},
      {{{"PI_CODING_AGENT_DIR", "/a"}, {"HOME", "/h"}}, "/a/sessions/--srv-solvan--"},
      {{{"PI_CODING_AGENT_DIR", "~/a"}, {"HOME", "/h"}}, "/h/a/sessions/--srv-solvan--"},
      {{{"HOME", "/h"}}, "/h/.pi/agent/sessions/--srv-solvan--"},
      {{{"PI_CODING_AGENT_SESSION_DIR", "~/s"}}, std::string(kPiSessionsHomeUnexpandable)},
      {{{"PI_CODING_AGENT_DIR", "~"}}, std::string(kPiSessionsHomeUnexpandable)},
      {{}, std::string(kPiSessionsHomeUnresolved)},
  };
  for (const Case& c : cases) {
    Result<fs::path> folder = pi_solvan_session_folder(root, environment(c.env));
    EXPECT_EQ(folder ? folder->string() : folder.error(), c.folder);
  }
}

// Gives each test a temporary folder to fill with logs, which read() then searches for session-1.
// The folder is passed in directly, so these tests depend on no variables and no bound home.
class CommitLog : public ::testing::Test {
 protected:
  // The modification time is set by hand because the choice between logs rests on it; files
  // written one after another could otherwise be too close to tell apart. The check is an EXPECT
  // because a fatal assertion cannot be used in a function that returns a value.
  fs::path log(const std::string& name, const std::string& text, time_t mtime) {
    fs::path path = folder.path() / name;
    write_file(path, text);
    struct timeval times[2] = {{mtime, 0}, {mtime, 0}};
    EXPECT_EQ(::utimes(path.c_str(), times), 0);
    return path;
  }
  Result<std::vector<std::string>> read() {
    return read_solvan_commit_events_in(folder.path(), "session-1", correlation());
  }
  TempFolder folder;
};

TEST_F(CommitLog, TheLaterModifiedLogOfTheSessionIsReadLineByLine) {
  EXPECT_TRUE(read()->empty());  // no log: nothing, no error
  ordered_json assistant = commit_data();
  assistant["phase"] = "assistant";
  log("2026-01-01_session-1.jsonl", commit_line() + "\n", 1000);
  // This log wins by its time, 2000 against 1000, although its name carries the earlier date. Of
  // its three lines the first is no entry of the turn, so two events are expected, in the order of
  // the lines.
  log("2025-12-31_session-1.jsonl", "{\"not\":1}\r\n" + commit_line() + "\r\n" + commit_line(assistant) + "\r\n", 2000);
  // This log and the next are newer than the right one, but one has a further suffix and the other
  // belongs to another session. Each holds a single entry, so picking either would give one event
  // instead of two.
  log("2026-01-02_session-1.jsonl.bak", commit_line() + "\n", 3000);
  log("2026-01-02_session-2.jsonl", commit_line() + "\n", 3000);
  Result<std::vector<std::string>> events = read();
  ASSERT_TRUE(events.ok()) << events.error();
  ASSERT_EQ(events->size(), 2u);
  EXPECT_NE((*events)[0].find("\"phase\":\"user\""), std::string::npos);
  EXPECT_NE((*events)[1].find("\"phase\":\"assistant\""), std::string::npos);
  EXPECT_EQ((*events)[1].find('\r'), std::string::npos);
}

TEST_F(CommitLog, OfTwoLogsModifiedAtOnceTheOneListedLaterIsRead) {
  log("a_session-1.jsonl", commit_line() + "\n", 1000);
  // Left empty so that the number of events tells which log was read: one from a, none from b.
  log("b_session-1.jsonl", "", 1000);
  std::vector<fs::path> listed;
  // The order in which a folder is listed is not specified, so the test looks it up instead of
  // assuming that b comes after a.
  for (const auto& entry : fs::directory_iterator(folder.path())) listed.push_back(entry.path());
  Result<std::vector<std::string>> events = read();
  ASSERT_TRUE(events.ok());
  EXPECT_EQ(events->size(), listed.back().filename() == "a_session-1.jsonl" ? 1u : 0u);
}

TEST_F(CommitLog, AnUnreadableChoiceOrFolderIsNamedAndAFifoDoesNotHang) {
  // The name fits the session, so the FIFO is the log chosen. An ordinary open for reading would
  // wait for a writer, and none ever comes here.
  ASSERT_EQ(::mkfifo((folder.path() / "x_session-1.jsonl").c_str(), 0600), 0);
  Result<std::vector<std::string>> fifo = read();
  ASSERT_FALSE(fifo.ok());
  EXPECT_TRUE(fifo.error().starts_with("Could not read the mapped Pi session: ")) << fifo.error();

  // The FIFO has to go first, because the log written next takes its name.
  fs::remove(folder.path() / "x_session-1.jsonl");
  // The byte 0xff does not occur in UTF-8, so this log exists and can be opened but its content is
  // refused as a failed read.
  log("x_session-1.jsonl", "\xff\n", 1000);
  EXPECT_TRUE(read().error().starts_with("Could not read the mapped Pi session: "));

  // A folder Pi never made holds no evidence; one that cannot be listed is
  // named.
  Result<std::vector<std::string>> absent =
      read_solvan_commit_events_in(folder.path() / "absent", "session-1", correlation());
  ASSERT_TRUE(absent.ok()) << absent.error();
  EXPECT_TRUE(absent->empty());
  // A regular file stands where the folder should be. Listing it fails with the system's own text,
  // which ends the message checked below.
  Result<std::vector<std::string>> file =
      read_solvan_commit_events_in(folder.path() / "x_session-1.jsonl", "session-1", correlation());
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error(), "Could not read Pi session directory: Not a directory");
}

// With no home bound the runtime root's failure comes first.
using CommitLinesApp = OutboxAppTest;
TEST_F(CommitLinesApp, WithoutABoundHomeTheRuntimeRootsTextIsTheAnswer) {
  // The lookup itself succeeds and finds no home, which is a different case from a binding that
  // cannot be loaded.
  app->homes().load_binding = [](const fs::path&) -> Result<std::optional<MarkedHome>> {
    return std::optional<MarkedHome>();
  };
  BoundHome home = app->bound_home();
  // The session variable names a folder, so the answer cannot be put down to a missing variable.
  Result<std::vector<std::string>> events = read_latest_pi_solvan_commit_events(
      home, "session-1", correlation(), environment({{"PI_CODING_AGENT_SESSION_DIR", "/tmp"}}));
  ASSERT_FALSE(events.ok());
  BoundHome again = app->bound_home();
  // The expected text is taken from the runtime root's own failure, so the test holds no copy of
  // the wording to keep in step.
  EXPECT_EQ(events.error(), solvan_runtime_root(again).error());
}

}  // namespace
}  // namespace quillmar::testing
