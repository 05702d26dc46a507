/*
 * Checks two steps in taking over a Pi session: reading its id and file from Pi's output, and
 * making sure that file exists with a matching header. When the file is absent, a one-line header
 * is written; when it is there, it is checked and left as it is. The file must lie directly in the
 * sessions folder. Refusals come back as fixed sentences, with the system's error text added when
 * a file operation fails.
 */
#include "journey_provisioning/pi_session_provisioning.h"

#include <filesystem>
#include <string>

#include "common/temp_folder.h"
#include "gtest/gtest.h"
#include "support/fault_injection.h"
#include "support/json.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Returns the line without a newline, so each case picks its own line ending, or none at the end
// of the output.
std::string state_line(const std::string& id, const std::string& file, bool success = true) {
  return ordered_json{{"type", "response"},
                      {"command", "get_state"},
                      {"success", success},
                      {"data", {{"sessionId", id}, {"sessionFile", file}}}}
      .dump();
}

TEST(PiSessionState, TheLastSuccessfulStateResponseDecides) {
  const std::string none = "Pi did not return native session authority.";
  struct Case {
    std::string name;
    std::string output;
    std::string answer;  // "id file", or the sentence
  };
  // The last get_state line with success true wins; lines that are not JSON, belong to another
  // command or report a failure are passed over. The winner's data, id and file are then checked
  // in that order, so [1] as data is reported as a missing session id. A carriage return at the
  // line's end or invalid UTF-8 in an unrelated field does not spoil it.
  const Case cases[] = {
      {"one response", state_line("s1", "/f/s1.jsonl") + "\n", "s1 /f/s1.jsonl"},
      {"other lines around it", "{\"type\":\"ready\"}\nnot json\n" + state_line("s1", "/f/1") + "\r\n{\"x\":1}\n",
       "s1 /f/1"},
      {"the last of two", state_line("a", "/f/a") + "\n" + state_line("b", "/f/b"), "b /f/b"},
      {"a failure after a success", state_line("a", "/f/a") + "\n" + state_line("b", "/f/b", false) + "\n", "a /f/a"},
      {"another command", R"({"command":"prompt","success":true,"data":{"sessionId":"a","sessionFile":"/f"}})", none},
      {"success as a string", R"({"command":"get_state","success":"true","data":{}})", none},
      {"nothing", "", none},
      {"no data", R"({"command":"get_state","success":true})", "Pi state response has no data."},
      {"data not an object", R"({"command":"get_state","success":true,"data":[1]})",
       "Pi state response has no session id."},
      {"an empty id", R"({"command":"get_state","success":true,"data":{"sessionId":"","sessionFile":"/f"}})",
       "Pi state response has no session id."},
      {"no file", R"({"command":"get_state","success":true,"data":{"sessionId":"a","sessionFile":5}})",
       "Pi state response has no session file."},
      {"invalid UTF-8 elsewhere in the line",
       "{\"command\":\"get_state\",\"success\":true,\"note\":\"\xff\",\"data\":{\"sessionId\":\"a\",\"sessionFile\":\"/"
       "f\"}}",
       "a /f"},
  };
  for (const Case& c : cases) {
    Result<PiSessionAuthority> state = parse_pi_session_state(c.output);
    // Folds both outcomes into one string, such as s1 /f/s1.jsonl or the error sentence, so one
    // column of the table can hold either.
    EXPECT_EQ(state.ok() ? state->session_id + " " + state->session_file : state.error(), c.answer) << c.name;
  }
}

class EmptyPiSession : public ::testing::Test {
 protected:
  testing::TempFolder temp;
  fs::path sessions = temp / "pi-sessions";
  fs::path home = "/homes/ada";
  void SetUp() override { fs::create_directories(sessions / "sub"); }
};

TEST_F(EmptyPiSession, AMissingFileGetsTheHeaderOfAnEmptySession) {
  const fs::path file = sessions / "s1.jsonl";
  ASSERT_TRUE(materialize_empty_pi_session("s1", file.string(), sessions, home).ok());
  std::optional<std::string> text = read_file(file);
  ASSERT_TRUE(text);
  ASSERT_EQ(text->back(), '\n');
  ASSERT_EQ(std::count(text->begin(), text->end(), '\n'), 1);
  ordered_json header = ordered_json::parse(*text);
  std::vector<std::string> keys;
  // ordered_json keeps the order found in the file, so the comparison covers the written key order
  // and not just the set of keys.
  for (auto& [key, value] : header.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"cwd", "id", "timestamp", "type", "version"}));
  EXPECT_EQ(header["cwd"], "/homes/ada");
  EXPECT_EQ(header["id"], "s1");
  EXPECT_EQ(header["type"], "session");
  EXPECT_EQ(header["version"], 3);
  EXPECT_EQ(header["timestamp"].get<std::string>().size(), 24u);  // 2026-01-02T03:04:05.678Z
}

TEST_F(EmptyPiSession, FileFaultsAreReportedWithTheSystemsText) {
  struct Case {
    FaultPoint point;
    int error;
    std::string expected;
  };
  const Case cases[] = {
      {FaultPoint::CreateTemporary, EACCES, "Could not preserve empty Pi session authority: Permission denied"},
      {FaultPoint::Write, ENOSPC, "Could not preserve empty Pi session authority: No space left on device"},
      {FaultPoint::FsyncFile, EIO, "Could not preserve empty Pi session authority: Input/output error"},
      {FaultPoint::Close, EIO, "Could not preserve empty Pi session authority: Input/output error"},
  };
  const fs::path file = sessions / "s1.jsonl";
  for (const Case& c : cases) {
    // An existing file is checked but not written again, so one left by the previous case would
    // keep the fault point from being reached. The hits() check confirms that it was.
    fs::remove(file);
    ScopedFault fault(c.point, c.error);
    Status placed = materialize_empty_pi_session("s1", file.string(), sessions, home);
    ASSERT_FALSE(placed.ok()) << c.expected;
    EXPECT_EQ(placed.error(), c.expected);
    EXPECT_GT(fault.hits(), 0);
  }
}

TEST_F(EmptyPiSession, TheFileMustLieInTheFolderAndNameTheSession) {
  write_file(sessions / "pis.jsonl", R"({"type":"session","id":"pis","cwd":"/x"})"
                                     "\n{\"type\":\"message\"}\n");
  write_file(sessions / "other.jsonl", R"({"type":"session","id":"someone-else"})"
                                       "\n");
  write_file(sessions / "broken.jsonl", "not a header\n");
  // Leads back to temp, so sessions/up/s.jsonl really is temp/s.jsonl, although its text looks as
  // if it lay below sessions.
  fs::create_symlink(temp.path(), sessions / "up");
  struct Case {
    std::string name;
    std::string id;
    std::string file;
    std::string answer;
  };
  const std::string outside = "Pi returned a session file outside its dedicated directory.";
  // Lying somewhere below sessions is not enough, as the subfolder case shows. Pi's own file has
  // /x as its cwd, which differs from home, and is still accepted: the id has to match, not the
  // cwd.
  const Case cases[] = {
      {"Pi's own file", "pis", (sessions / "pis.jsonl").string(), "ok"},
      {"another session's header", "mine", (sessions / "other.jsonl").string(),
       "Pi session does not match native authority."},
      {"no header", "broken", (sessions / "broken.jsonl").string(), "Pi session header is invalid."},
      {"a subfolder", "s", (sessions / "sub" / "s.jsonl").string(), outside},
      {"another folder", "s", (temp / "s.jsonl").string(), outside},
      {"out through a link", "s", (sessions / "up" / "s.jsonl").string(), outside},
      {"a bare name", "s", "s.jsonl", "Pi session file has no parent directory."},
  };
  for (const Case& c : cases) {
    Status placed = materialize_empty_pi_session(c.id, c.file, sessions, home);
    EXPECT_EQ(placed.ok() ? "ok" : placed.error(), c.answer) << c.name;
  }
  // An accepted file keeps its bytes, including the message line after the header.
  EXPECT_EQ(read_file(sessions / "pis.jsonl"), R"({"type":"session","id":"pis","cwd":"/x"})"
                                               "\n{\"type\":\"message\"}\n");
  // A refused path must not leave a file behind; the check on temp/s.jsonl covers both the other
  // folder and the link.
  EXPECT_FALSE(fs::exists(sessions / "sub" / "s.jsonl"));
  EXPECT_FALSE(fs::exists(temp / "s.jsonl"));
}

}  // namespace
}  // namespace quillmar
