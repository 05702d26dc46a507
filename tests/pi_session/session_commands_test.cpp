// The Pi session commands as the dispatcher calls them: arguments decoded
// by the command table's row, a bound home, the build's own host runtime and
// an installed application Pi, so every authority check runs for real.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/fake_desktop.h"
#include "gtest/gtest.h"
#include "home_state/home_state.h"
#include "journey_ids/journey_ids.h"
#include "main/app.h"
#include "main/command_table.h"
#include "pi_session/session_text.h"
#include "pi_toolchain/app_pi.h"
#include "solvan_home/home_test_fixture.h"
#include "solvan_host_bridge/runtime_dir.h"
#include "support/json_text.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::SessionBuilder;

// Each test starts with a bound home, an installed Pi and one thread of two generations, each with
// its own session file. The tests then call commands by name and change the files or the arguments
// to see which check answers.
class SessionCommands : public testing::HomeFixture {
 protected:
  // A failed ASSERT here ends SetUp and GoogleTest then skips the test body, so the bodies can
  // rely on the paths being set.
  void SetUp() override {
    HomeFixture::SetUp();
    write_binding(make_home("solvan", "home-0001"));
    Result<fs::path> host = current_runtime_dir();
    ASSERT_TRUE(host.ok()) << host.error();
    // Package, version and lockfile hash are taken from the build's own pins and never spelled out
    // here, so a change of the pins needs no change in this fixture.
    Result<PinnedPi> pins = pinned_pi(*host);
    ASSERT_TRUE(pins.ok()) << pins.error();
    const fs::path pi = install_dir(app_data(), *pins);
    const fs::path script = pi / "node_modules" / pins->package / "dist" / "cli.js";
    fs::create_directories(script.parent_path());
    // The receipt repeats the pinned values, and its "bin" is relative to the package's directory:
    // "dist/cli.js" names the script created at the path above.
    testing::write_file(pi / kInstallReceiptFile, write_compact(ordered_json{{"package", pins->package},
                                                                             {"version", pins->version},
                                                                             {"lockfileSha256", pins->lockfile_sha256},
                                                                             {"bin", "dist/cli.js"}}));
    testing::write_file(script, "#!/usr/bin/env node\n");
    ::chmod(script.c_str(), 0755);

    // The directory is asked from the app's own homes, so the files written below and the commands
    // under test refer to the same place.
    Result<fs::path> made = home_state_dir(app.homes());
    ASSERT_TRUE(made.ok()) << made.error();
    state = *made;
    // Both paths are kept as strings because they are written into the thread record and passed as
    // arguments, and the two uses must agree.
    session_file = (state / "pi-sessions" / "session-1.jsonl").string();
    older_file = (state / "pi-sessions" / "session-0.jsonl").string();
    fs::create_directories(state / "pi-sessions");
    // The provider, model and total of 610 tokens come back in the context statistics test, so
    // these values and the expectations there change together.
    put_session(session_file, SessionBuilder("session-1")
                                  .user("u1", "hello")
                                  .message("a1", "assistant", "hi", "stop",
                                           {{"provider", "fake"}, {"model", "m"}, {"usage", {{"totalTokens", 610}}}}));
    put_session(older_file, SessionBuilder("session-0").user("o1", "old").assistant("o2", "answer"));
    // Comes last because the thread record embeds the two session paths set above.
    save_thread("ready");
  }

  static void put_session(const std::string& path, const SessionBuilder& session) {
    testing::write_file(path, session.text());
  }

  // Generation 1 (active) uses session-1; generation 0 session-0.
  void save_thread(const std::string& older_status) const {
    // Builds one generation's record. The conversation id is derived from the number, so
    // generation 1 gets "solvan-1".
    auto generation = [](uint64_t n, const std::string& status, const std::string& id, const std::string& file) {
      return ordered_json{{"generation", n},
                          {"status", status},
                          {"piSessionId", id},
                          {"piSessionFile", file},
                          {"solvanConversationId", "solvan-" + std::to_string(n)}};
    };
    // Generation 1 is active and "ready" in each saved thread; the parameter changes the status of
    // generation 0 alone. A test may call save_thread again to replace the record between two
    // commands.
    ordered_json thread{{"schemaVersion", "1.0.0"},
                        {"threadId", "thread-1"},
                        {"journeyId", "journey-1"},
                        {"runtimeChannel", "user"},
                        {"createdAt", "2026-01-02T03:04:05.678Z"},
                        {"activeGeneration", 1},
                        {"generations", ordered_json::array({generation(0, older_status, "session-0", older_file),
                                                             generation(1, "ready", "session-1", session_file)})}};
    fs::create_directories(state / "journey-threads");
    testing::write_file(state / "journey-threads" / "journey-1.json",
                        write_pretty(ordered_json{{"schemaVersion", "1.0.0"}, {"thread", thread}}));
  }

  // Gives arguments that agree with the saved thread for generations 0 and 1. Any number other
  // than 1 selects the session of generation 0, so a test of an unknown generation starts from
  // args(1) and overwrites the number.
  ordered_json args(uint64_t generation = 1) const {
    const bool active = generation == 1;
    return {{"journeyId", "journey-1"},
            {"threadId", "thread-1"},
            {"generation", generation},
            {"sessionId", active ? "session-1" : "session-0"},
            {"sessionFile", active ? session_file : older_file}};
  }

  // The body's answer, or "error: " and its text.
  ordered_json call(std::string_view name, const ordered_json& arguments) {
    const CommandSpec* spec = find_command(name);
    EXPECT_NE(spec, nullptr) << name;
    // EXPECT_NE records the failure but does not return, so an unknown name has to be stopped here
    // before spec is used.
    if (spec == nullptr) return nullptr;
    // The arguments are written out and parsed again to turn the ordered JSON of the tests into
    // the plain JSON type that the decoder is given.
    Result<CommandArgs> decoded = decode_command_args(name, spec->args, nlohmann::json::parse(arguments.dump()));
    // A decoding error takes the same form as an error of the body, so a test sees the message and
    // not which step gave it.
    if (!decoded) return "error: " + decoded.error();
    CommandCall command{app, name, *decoded, {}};
    Result<ordered_json> answer = spec->body(command);
    return answer ? answer_value(std::move(*answer)) : ordered_json("error: " + answer.error());
  }

  // Must stay above app: members are built in order of declaration and app receives desktop in its
  // constructor. Destruction runs the other way, so desktop also outlives app.
  testing::FakeDesktop desktop;
  App app{desktop};
  fs::path state;
  std::string session_file, older_file;
};

// Includes the "error: " prefix that call adds, so it can be compared with a command's answer
// directly.
const char* const kActiveMismatch =
    "error: Pi session inspection authority does not match the active Conversation generation.";

TEST_F(SessionCommands, LeafAndContextStatsOfTheActiveGeneration) {
  // The leaf is the assistant entry "a1", the last line SetUp wrote to session-1.
  EXPECT_EQ(call("inspect_pi_session_leaf", args()), (ordered_json{{"entryId", "a1"},
                                                                   {"entryType", "message"},
                                                                   {"role", "assistant"},
                                                                   {"stopReason", "stop"},
                                                                   {"timestamp", "2026-01-02T03:05:00.000Z"}}));
  ordered_json stats = call("read_pi_session_context_stats", args());
  EXPECT_EQ(stats["status"], "available");
  // The 610 tokens are the recorded totalTokens, and "fake/m" joins the provider and model of the
  // same message with a slash.
  EXPECT_EQ(stats["snapshot"], (ordered_json{{"tokens", 610}, {"providerModel", "fake/m"}, {"estimated", false}}));

  // A session with a header and no entries has no leaf, and the answer is null and not an error.
  testing::write_file(session_file, testing::session_header("session-1"));
  EXPECT_EQ(call("inspect_pi_session_leaf", args()), nullptr);

  for (const char* command : {"inspect_pi_session_leaf", "read_pi_session_context_stats"}) {
    SCOPED_TRACE(command);
    // Generation 0 exists, and its session arguments match its record, but it is not the active
    // one, so both commands refuse it.
    EXPECT_EQ(call(command, args(0)), kActiveMismatch);
    // A fresh copy changes one field, so the slash in the journey id is the one thing wrong.
    ordered_json bad = args();
    bad["journeyId"] = "a/b";
    EXPECT_EQ(call(command, bad), "error: Journey id contains unsupported characters.");
  }
}

TEST_F(SessionCommands, TranscriptAndUserEntries) {
  // The user and assistant entries make up one turn with an entryCount of 2. "hello" has no
  // header, so its envelope is "raw".
  EXPECT_EQ(call("load_dedicated_pi_transcript", args()),
            ordered_json::array({{{"userEntryId", "u1"},
                                  {"assistantEntryId", "a1"},
                                  {"userText", "hello"},
                                  {"userPromptEnvelope", "raw"},
                                  {"assistantText", "hi"},
                                  {"entryCount", 2},
                                  {"startedAt", "2026-01-02T03:05:00.000Z"},
                                  {"committedAt", "2026-01-02T03:05:00.000Z"}}}));
  EXPECT_EQ(call("load_dedicated_pi_user_entries", args()),
            ordered_json::array(
                {{{"userEntryId", "u1"}, {"userText", "hello"}, {"recordedAt", "2026-01-02T03:05:00.000Z"}}}));

  for (const char* command : {"load_dedicated_pi_transcript", "load_dedicated_pi_user_entries"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(call(command, args(0)), kActiveMismatch);
    // Each round writes the session file itself, so the second command does not depend on what the
    // first round left behind. Here the entry's parent "gone" is in no line of the file.
    testing::write_file(session_file, testing::session_header("session-1") + "{\"id\":\"x\",\"parentId\":\"gone\"}\n");
    EXPECT_EQ(call(command, args()), "error: Dedicated Pi ancestry references a missing parent.");
    // The byte E9 opens a multi-byte sequence in UTF-8 but a quote follows it, so the text is
    // invalid. The error names the file by its full path.
    testing::write_file(session_file, testing::session_header("session-1") + "{\"id\":\"caf\xE9\"}\n");
    EXPECT_EQ(call(command, args()), "error: " + session_file + " is not valid UTF-8.");
    // A header alone is a valid session without turns or user entries: both commands give an empty
    // array.
    testing::write_file(session_file, testing::session_header("session-1"));
    EXPECT_EQ(call(command, args()), ordered_json::array());
  }
}

TEST_F(SessionCommands, InspectionChecksScopeFirstThenTheGeneration) {
  // Scope and journey id are both wrong, and the scope error has to win. "Complete" is refused
  // although an enumerator has that name; the accepted spelling used below is "current_segment".
  ordered_json bad_scope = args();
  bad_scope["scope"] = "Complete";
  bad_scope["journeyId"] = "a/b";
  EXPECT_EQ(call("inspect_dedicated_pi_transcript", bad_scope), "error: Pi transcript scope is unsupported.");

  ordered_json active = args();
  active["scope"] = "current_segment";
  ordered_json got = call("inspect_dedicated_pi_transcript", active);
  EXPECT_EQ(got["leafEntryId"], "a1");
  EXPECT_EQ(got["window"]["scope"], "current_segment");
  EXPECT_EQ(got["entries"].size(), 2u);

  // Without the flag, and with it set to false, an inactive generation is refused with the same
  // message.
  ordered_json older = args(0);
  EXPECT_EQ(call("inspect_dedicated_pi_transcript", older), kActiveMismatch);
  older["allowInactiveGeneration"] = false;
  EXPECT_EQ(call("inspect_dedicated_pi_transcript", older), kActiveMismatch);
  older["allowInactiveGeneration"] = true;
  // With the flag set, the leaf is "o2" from session-0, which shows that the older file was read
  // and not the active one.
  EXPECT_EQ(call("inspect_dedicated_pi_transcript", older)["leafEntryId"], "o2");
  // "ready" and "inactive" are both accepted for an older generation, while "retired" is refused
  // even with the flag. The message then speaks of the recorded generation and not of the active
  // one.
  save_thread("inactive");
  EXPECT_EQ(call("inspect_dedicated_pi_transcript", older)["turns"].size(), 1u);
  save_thread("retired");
  EXPECT_EQ(call("inspect_dedicated_pi_transcript", older),
            "error: Pi session inspection authority does not match the recorded Conversation generation.");
  // The record holds generations 0 and 1, so 9 matches neither and gives an error of its own,
  // different from a mismatch.
  ordered_json missing = args(1);
  missing["generation"] = 9;
  missing["allowInactiveGeneration"] = true;
  EXPECT_EQ(call("inspect_dedicated_pi_transcript", missing), "error: Dedicated recorded generation is missing.");
  // The copy keeps the flag, and generation 0 is still retired at this point, so the thread id
  // error shows that the id is checked before the status. Its text is taken from
  // sanitize_session_id, so the wording is not repeated here.
  ordered_json bad_thread = older;
  bad_thread["threadId"] = "thread 1";
  EXPECT_EQ(call("inspect_dedicated_pi_transcript", bad_thread), "error: " + sanitize_session_id("thread 1").error());
}

TEST_F(SessionCommands, InspectionRefusesALinkedSessionFile) {
  // The target lies in the same directory as the link, so the resolved path stays inside
  // "pi-sessions". The arguments and the thread record keep naming the link.
  const std::string target = (state / "pi-sessions" / "target.jsonl").string();
  fs::rename(session_file, target);
  fs::create_symlink(target, session_file);
  // The authority check follows the link into "pi-sessions" and passes; the
  // transcript follows it too, the inspection does not.
  EXPECT_EQ(call("load_dedicated_pi_transcript", args()).size(), 1u);
  // The refusal of a link carries the message about the inspection bound, although this session is
  // a small one.
  EXPECT_EQ(call("inspect_dedicated_pi_transcript", args()),
            "error: Dedicated Pi session JSONL exceeds its inspection bound.");
}

}  // namespace
}  // namespace quillmar
