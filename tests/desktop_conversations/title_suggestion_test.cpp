/*
 * Checks the command that has Pi suggest a title for a desktop conversation from given excerpts. A
 * fake Pi, a script installed as the app's own, is driven through one environment variable and
 * records its arguments, folder, input and process id in a file named by another. Tests set the
 * script, call the command, then look at the answer and that record. Where a call must be turned
 * away before Pi starts, the record has to be absent, and the tests also ask that no suggestion
 * shows up among the Pi invocations.
 */
#include "desktop_conversations/title_suggestion.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/scoped_env.h"
#include "conversation_authority/catalog.h"
#include "conversation_authority/catalog_fixture.h"
#include "gtest/gtest.h"
#include "journey_thread/journey_fixture.h"
#include "main/app_calls.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path fake_pi_source() { return fs::path(QUILLMAR_SOURCE_DIR) / "stand-ins" / "fake-pi" / "fake-pi.mjs"; }

class TitleSuggestion : public testing::BoundHomeFixture {
 protected:
  void SetUp() override {
    BoundHomeFixture::SetUp();
    testing::install_app_pi(app_data(), testing::read_text(fake_pi_source()));
    catalog_path = *desktop_conversation_catalog_path_at(state, "journey-1");
    fs::create_directories(catalog_path.parent_path());
    testing::write_file(catalog_path, serialize_desktop_conversation_catalog(
                                          testing::catalog_of({testing::catalog_entry("conversation-a", "thread-a")})));
    script({{{"stdout", "Quarterly plan"}}});
  }

  // The variable has to be set before the call, for the fake Pi which that call starts. emplace
  // ends the earlier ScopedEnv before it makes the new one.
  void script(const json& steps) { script_env.emplace("QUILLMAR_FAKE_PI_SCRIPT", steps.dump()); }
  json run_record() {
    std::string text = testing::read_text(record);
    return text.empty() ? json() : json::parse(text);
  }

  Result<ordered_json> suggest(const json& excerpts, const json& args = json::array(), bool safe = false) {
    return run("suggest_desktop_conversation_title", {{"journeyId", "journey-1"},
                                                      {"conversationId", "conversation-a"},
                                                      {"excerpts", excerpts},
                                                      {"config",
                                                       {{"command", "pi"},
                                                        {"args", args},
                                                        {"useStdin", false},
                                                        {"safeTestMode", safe},
                                                        {"invocationMode", "solvan"}}}});
  }
  static std::string text(const Result<ordered_json>& r) { return r.ok() ? r->get<std::string>() : r.error(); }

  void expect_no_invocations() {
    Result<ordered_json> inspected = run("inspect_pi_invocations", json::object());
    ASSERT_TRUE(inspected.ok()) << inspected.error();
    EXPECT_TRUE((*inspected)["entries"].empty()) << inspected->dump();
  }

  fs::path catalog_path;
  // Order matters: `record` is built from the base's `root`, and `record_env` takes its path from
  // `record`, so it has to be declared after it.
  fs::path record = root / "fake-pi-run.json";
  testing::ScopedEnv record_env{"QUILLMAR_FAKE_PI_RECORD", record.string()};
  std::optional<testing::ScopedEnv> script_env;
};

TEST_F(TitleSuggestion, PiGetsTheKeptPairsTheFlagsThePromptAndTheExcerptsWithStandardInputAtItsEnd) {
  // Pi waits for the end of its input before it answers, so input left open would keep the title
  // from coming.
  script({{{"waitInputEnd", true}}, {{"stdout", "Quarterly plan"}}});
  Result<ordered_json> title =
      suggest({"First passage", "Second\npassage"}, {"--model", "m", "--foo", "--provider", "p", "--thinking"});
  ASSERT_TRUE(title.ok()) << title.error();
  EXPECT_EQ(*title, "Quarterly plan");
  json seen = run_record();
  // "--foo" is dropped without taking "--provider" along as its value, and the final "--thinking"
  // is dropped because no value follows it. Blank lines join the instruction and the two excerpts,
  // and the line feed inside the second excerpt stays.
  EXPECT_EQ(seen["argv"], (json{"--model", "m", "--provider", "p", "--print", "--no-session", "--no-tools",
                                "--no-extensions", "--no-skills", "--no-context-files", "--no-approve",
                                "--system-prompt", std::string(kTitleSystemPrompt),
                                std::string(kTitleInstruction) + "\n\nFirst passage\n\nSecond\npassage"}));
  EXPECT_EQ(fs::canonical(seen["cwd"].get<std::string>()), fs::canonical(solvan_home));
  EXPECT_EQ(seen["input"], json::array());
  EXPECT_EQ(seen["inputEnded"], true);
  expect_no_invocations();
}

// The user's global Pi extensions come after the kept pairs, each as an
// "--extension" pair with its canonical path, in byte order of names.
TEST_F(TitleSuggestion, PiGetsTheGlobalExtensionsAsPairsBeforeTheFlags) {
  const fs::path extensions = fs::path(std::getenv("HOME")) / ".pi" / "agent" / "extensions";
  testing::put_file(extensions / "beta.ts", "export default () => {};\n");
  testing::put_file(extensions / "alpha.ts", "export default () => {};\n");
  ASSERT_TRUE(suggest({"passage"}, {"--model", "m"}).ok());
  json argv = run_record()["argv"];
  // Guards the slice below: two arguments for the model, four for the two extensions and "--print"
  // make 7, and begin() + 7 must not pass the end.
  ASSERT_GE(argv.size(), 7u) << argv.dump();
  EXPECT_EQ(json(std::vector<json>(argv.begin(), argv.begin() + 7)),
            (json{"--model", "m", "--extension", fs::canonical(extensions / "alpha.ts").string(), "--extension",
                  fs::canonical(extensions / "beta.ts").string(), "--print"}));
  expect_no_invocations();
}

TEST_F(TitleSuggestion, InputsOutsideTheLimitsAreRefused) {
  const std::string max(4000, 'a');
  // One to eight excerpts are taken, each of at most 4,000 bytes and 16,000 in all: four times
  // 4,000 passes, while a fifth excerpt of one byte makes 16,001 and fails. The trailing blank
  // counts towards the 4,001, so trimming does not bring an excerpt back under the limit.
  struct Case {
    const char* name;
    json excerpts;
    bool ok;
  } cases[] = {
      {"eight", json(std::vector<std::string>(8, "passage")), true},
      {"none", json::array(), false},
      {"nine", json(std::vector<std::string>(9, "passage")), false},
      {"blanks and line feeds", json{"  \n \n\t"}, false},
      {"4,001 bytes ending in a blank", json{std::string(4000, 'a') + " "}, false},
      {"four of 4,000 bytes", json{max, max, max, max}, true},
      {"one byte more in one", json{max, max, max + "b", max}, false},
      {"one byte more as a fifth", json{max, max, max, max, "b"}, false},
  };
  for (const Case& c : cases) {
    Result<ordered_json> title = suggest(c.excerpts);
    if (c.ok) {
      EXPECT_TRUE(title.ok()) << c.name << ": " << title.error();
    } else {
      EXPECT_EQ(text(title), kTitleInputInvalid) << c.name;
    }
  }
  testing::write_file(catalog_path, "not a catalog");
  // The accepted cases above left a record, so it is removed first; its absence afterwards shows
  // that this call started no Pi.
  fs::remove(record);
  EXPECT_EQ(text(suggest({"passage"}, json::array(), true)), kTitleInputInvalid);
  EXPECT_FALSE(fs::exists(record));
  expect_no_invocations();
}

TEST_F(TitleSuggestion, PiOutputsBecomeOneLineOrAClearFailure) {
  const std::string twelve = "one two three four five six seven eight nine ten eleven twelve";
  // Quotes around the title are dropped and lines are joined by a blank. 160 characters pass and
  // 161 do not. 4,096 characters with their line feed make 4,097 bytes, which fails as a bad
  // result rather than a bad title. An exit status of 1 voids even good output. The 100,000 bytes
  // on standard error are more than a Linux pipe holds by default (65,536), so they must not hold
  // Pi up.
  struct Case {
    const char* name;
    json steps;
    std::string answer;
  } cases[] = {
      {"quoted",
       {{{"stdoutBytes", json{'"', 'Q', 'u', 'a', 'r', 't', 'e', 'r', 'l', 'y', ' ', 'p', 'l', 'a', 'n', '"', '\n'}}}},
       "Quarterly plan"},
      {"two lines", {{{"stdout", "Quarterly"}}, {{"stdout", "plan"}}}, "Quarterly plan"},
      {"nothing", json::array(), std::string(kTitleInvalid)},
      {"160 characters", {{{"stdout", std::string(160, 'x')}}}, std::string(160, 'x')},
      {"161 characters", {{{"stdout", std::string(161, 'x')}}}, std::string(kTitleInvalid)},
      {"4,097 bytes", {{{"stdout", std::string(4096, 'x')}}}, std::string(kTitleResultInvalid)},
      {"a flood of 8 MB", {{{"flood", 8000}, {"bytes", 1000}}}, std::string(kTitleResultInvalid)},
      {"exit status 1", {{{"stdout", "Quarterly plan"}}, {{"exit", 1}}}, std::string(kTitleResultInvalid)},
      {"bad UTF-8", {{{"stdoutBytes", json{0xff, 10}}}}, std::string(kTitleNotUtf8)},
      {"standard error flooded",
       {{{"flood", 0}}, {{"stderr", std::string(100000, 'e')}}, {{"stdout", "Plan"}}},
       "Plan"},
      {"twelve words", {{{"stdout", twelve}}}, twelve},
  };
  for (const Case& c : cases) {
    script(c.steps);
    EXPECT_EQ(text(suggest({"passage"})), c.answer) << c.name;
    expect_no_invocations();
  }
}

TEST_F(TitleSuggestion, AHungPiIsKilledWithItsGroupAtTheBound) {
  script({{{"hang", true}}});
  // The function is called directly because the time bound is part of the context; its 4 seconds
  // reappear in the expected message.
  BoundHome home = app.bound_home();
  // Long enough for the fake Pi (a Node start) to record itself on a loaded machine.
  const TitleSuggestionContext context{app.states().pi_process, home, app.blocking_pool(), std::chrono::seconds(4)};
  ProviderConfig config{"pi", {}, false, false, "solvan"};
  Result<std::string> title =
      suggest_desktop_conversation_title(context, {"journey-1", "conversation-a", {"passage"}, config});
  EXPECT_EQ(title.ok() ? *title : title.error(),
            "Could not run title suggestion: Pi did not end within 4 seconds and was stopped.");
  const pid_t pid = run_record()["pid"].get<pid_t>();
  // Signal 0 sends nothing and just asks whether process group `pid` exists. ESRCH means no member
  // is left, and since a process not yet waited for would still count, Pi has been reaped as well.
  EXPECT_EQ(::kill(-pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  expect_no_invocations();
}

TEST_F(TitleSuggestion, ALiveTurnOfTheConversationKeepsPiFromStarting) {
  RunAuthority turn;
  turn.journey_id = "journey-1";
  turn.run_id = "run-1";
  // The same thread as in the catalog entry of conversation-a, which is what ties this turn to the
  // suggestion.
  turn.thread_id = "thread-a";
  RunTarget target;
  {
    // The braces let go of the mutex before the command runs, so the call is not made with the
    // registry locked.
    auto guard = app.states().pi_process.mutex.lock();
    auto reserved = app.states().pi_process.registry().reserve(turn, ProviderConfig{});
    ASSERT_TRUE(reserved.ok());
    target = reserved.value();
  }
  EXPECT_EQ(text(suggest({"passage"})), "This conversation already has an active or finalizing Pi invocation.");
  EXPECT_FALSE(fs::exists(record));
  {
    auto guard = app.states().pi_process.mutex.lock();
    app.states().pi_process.registry().terminalize(target, TerminalState::Completed);
    ASSERT_TRUE(app.states().pi_process.registry().release_lease(target).ok());
  }
  EXPECT_EQ(text(suggest({"passage"})), "Quarterly plan");
  expect_no_invocations();
}

TEST_F(TitleSuggestion, AConversationNotInTheCatalogIsRefused) {
  // suggest() always asks for conversation-a, so the command is called directly here with the same
  // configuration.
  Result<ordered_json> other = run("suggest_desktop_conversation_title", {{"journeyId", "journey-1"},
                                                                          {"conversationId", "conversation-b"},
                                                                          {"excerpts", {"passage"}},
                                                                          {"config",
                                                                           {{"command", "pi"},
                                                                            {"args", json::array()},
                                                                            {"useStdin", false},
                                                                            {"safeTestMode", false},
                                                                            {"invocationMode", "solvan"}}}});
  EXPECT_EQ(text(other), "Desktop Conversation title suggestion authority is unavailable.");
  EXPECT_FALSE(fs::exists(record));
  expect_no_invocations();
}

}  // namespace
}  // namespace quillmar
