// compact_pi_session against the scripted fake Pi: admission, the mark in
// CompactionState, what Pi is given, and how its answers end the command.
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/waiting.h"
#include "gtest/gtest.h"
#include "invocation_admission/busy.h"
#include "main/command_table.h"
#include "main/dispatcher.h"
#include "pi_compaction/journey_compaction.h"
#include "pi_worker/turn_fixture.h"
#include "support/json.h"

namespace quillmar {
namespace {

using nlohmann::json;

const std::string kResponse =
    R"({"id":"x","type":"response","command":"compact","success":true,"data":{"summary":"Checkpoint.","firstKeptEntryId":"5fe49de6","tokensBefore":637,"estimatedTokensAfter":1347}})";

// Each test starts with a thread document for the session of run-0, so that the journey and thread
// ids lead to a session file. There are two ways in: run() goes through the command table with
// JSON arguments, compact() calls compact_journey_session directly and can shorten the time limit.
class CompactPiSession : public testing::TurnFixture {
 protected:
  void SetUp() override {
    TurnFixture::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // looked at here before the fixture is used further.
    if (IsSkipped() || HasFatalFailure()) return;
    session = authority("run-0");
    write_thread_document(session);
  }

  Result<ordered_json> run(const json& args) { return run_command(*app, *find_command("compact_pi_session"), args); }

  json args(const std::string& mode = "raw", std::optional<std::string> instructions = std::nullopt) {
    json a = {{"journeyId", session.journey_id},
              {"threadId", session.thread_id},
              {"config",
               {{"command", "pi"},
                {"args", json::array()},
                {"useStdin", false},
                {"safeTestMode", false},
                {"invocationMode", mode}}}};
    if (instructions) a["customInstructions"] = *instructions;
    return a;
  }

  // Passes no instructions and an empty on_worker hook, and returns the typed result instead of
  // the command's JSON.
  Result<PiCompactionResult> compact(std::chrono::milliseconds limit = kCompactionTimeLimit,
                                     const std::string& mode = "raw") {
    BoundHome home = app->bound_home();
    return compact_journey_session(compaction_context(*app, home), session.journey_id, session.thread_id, config(mode),
                                   std::nullopt, CompactionRun{limit, {}});
  }

  // The lock is needed because a compaction on another thread may be changing the set of journeys
  // at the same moment. The guard lives until the count has been taken.
  bool marked() {
    CompactionState& state = app->states().compaction;
    PoisonMutex::Guard guard = state.mutex.lock();
    return state.journeys.count(session.journey_id) != 0;
  }

  RunAuthority session;
};

TEST_F(CompactPiSession, ArgumentErrorsLeaveNoMark) {
  struct Case {
    const char* name;
    // Works on the JSON rather than on a typed config, because one row puts text where useStdin
    // needs a boolean, which can only be expressed before decoding.
    std::function<void(json&)> change;
    std::string error;
  };
  // Every row spoils one value of otherwise valid arguments, so the error belongs to that value.
  // The command " \t" is not empty, yet is refused as blank.
  const std::vector<Case> cases = {
      {"journey id", [](json& a) { a["journeyId"] = "../journey-1"; }, "Journey id contains unsupported characters."},
      {"safe test mode", [](json& a) { a["config"]["safeTestMode"] = true; },
       "Compaction is unavailable in safe test mode."},
      {"blank command", [](json& a) { a["config"]["command"] = " \t"; }, "Provider command is required."},
      {"traversal", [](json& a) { a["config"]["command"] = "bin/../pi"; },
       "Provider command must not contain parent-directory traversal."},
      {"config of the wrong shape", [](json& a) { a["config"]["useStdin"] = "no"; },
       "invalid args `config` for command `compact_pi_session`: invalid type: string \"no\", expected a boolean"},
      {"unknown thread", [](json& a) { a["threadId"] = "quillmar-thread-other"; },
       "Conversation thread authority is unavailable."},
  };
  for (const Case& c : cases) {
    json a = args();
    c.change(a);
    Result<ordered_json> result = run(a);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_FALSE(marked()) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(session.pi_session_file + ".run.json"));  // Pi never started
}

TEST_F(CompactPiSession, PiGetsTheRequestOnItsSessionInTheJourneysFolder) {
  // An event comes before the response, so the reader has to pass over it. The last step waits for
  // the end of input, so this Pi ends by itself once its input is closed.
  script(session, json::array({{{"stdout", R"({"type":"compaction_start","reason":"manual"})"}},
                               {{"stdout", kResponse}},
                               {{"waitInputEnd", true}}}));
  Result<ordered_json> result = run(args("raw", "  keep the API notes  "));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(
      write_compact(*result),
      R"({"summary":"Checkpoint.","firstKeptEntryId":"5fe49de6","tokensBefore":637,"estimatedTokensAfter":1347})");
  EXPECT_FALSE(marked());

  json record = run_record(session);
  // The record holds one input line, which shows that the request was sent once and nothing
  // followed it.
  EXPECT_EQ(record["input"], json::array({R"({"customInstructions":"keep the API notes","type":"compact"})"}));
  EXPECT_EQ(record["argv"],
            json::array({"--mode", "rpc", "--session", session.pi_session_file, "--no-tools", "--no-skills",
                         "--no-prompt-templates", "--no-context-files", "--no-approve"}));
  const std::string folder = (root() / "user" / "Solvan Journeys" / session.journey_id).string();
  EXPECT_EQ(record["cwd"], folder);
  EXPECT_EQ(record["env"]["SOLVAN_HOME"], solvan_home.string());
  // On a JSON object that is not const, operator[] adds a missing member as null. The comparison
  // therefore holds when the variable was not in Pi's environment at all.
  EXPECT_EQ(record["env"]["QUILLMAR_TURN_CORRELATION_V1"], nullptr);
  EXPECT_EQ(record["env"]["SOLVAN_DESKTOP_CONTEXT_FILE"], nullptr);
  // The session's first line is its header, so the text up to the first newline is parsed alone.
  // Its working folder must agree with the one Pi was started in.
  json header = json::parse(
      testing::read_text(session.pi_session_file).substr(0, testing::read_text(session.pi_session_file).find('\n')));
  EXPECT_EQ(header["cwd"], folder);
}

// Pi appends the compaction to the session: a line a stopped Pi left
// unfinished is cut off before, and everything before it stays.
TEST_F(CompactPiSession, ALineLeftUnfinishedIsCutOffBeforePiRuns) {
  const std::string entry = R"({"type":"message","id":"u1","parentId":null,"message":{"role":"user","content":"hi"}})";
  // The session holds just its header line at this point, so the entry added here is the whole of
  // what must follow the header afterwards.
  const std::string whole = testing::read_text(session.pi_session_file) + entry + "\n";
  testing::write_file(session.pi_session_file, whole + R"({"type":"message","id":"a1","pa)");
  script(session, json::array({{{"stdout", kResponse}}, {{"waitInputEnd", true}}}));
  Result<ordered_json> result = run(args());
  ASSERT_TRUE(result.ok()) << result.error();
  const std::string after = testing::read_text(session.pi_session_file);
  // The fragment contains this id in full, so a search that finds nothing shows that the fragment
  // was removed and not completed.
  EXPECT_EQ(after.find(R"("id":"a1")"), std::string::npos);
  EXPECT_EQ(after.substr(after.find('\n') + 1), entry + "\n");  // the header's working folder is set
}

TEST_F(CompactPiSession, InTheSolvanModeOnlyTheResolvedExtensionsAreLoaded) {
  script(session, json::array({{{"stdout", kResponse}}, {{"waitInputEnd", true}}}));
  // The host's forget may fail here; the compaction's result stands.
  Result<ordered_json> result = run(args("solvan"));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ((*result)["firstKeptEntryId"], "5fe49de6");
  std::vector<std::string> argv = run_record(session)["argv"];
  const std::vector<std::string> fixed = {"--mode",
                                          "rpc",
                                          "--session",
                                          session.pi_session_file,
                                          "--no-tools",
                                          "--no-skills",
                                          "--no-prompt-templates",
                                          "--no-context-files",
                                          "--no-approve",
                                          "--no-extensions"};
  // The size is checked first because begin() + fixed.size() would run past the end of a shorter
  // list.
  ASSERT_GE(argv.size(), fixed.size());
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + fixed.size()), fixed);
  // An even remainder keeps argv[i + 1] in range. With two extensions there are 14 arguments: 10
  // fixed ones, then pairs at 10 and 12. No extensions at all also passes.
  ASSERT_EQ((argv.size() - fixed.size()) % 2, 0u);
  for (size_t i = fixed.size(); i < argv.size(); i += 2) {
    EXPECT_EQ(argv[i], "--extension");
    EXPECT_TRUE(std::filesystem::path(argv[i + 1]).is_absolute()) << argv[i + 1];
  }
  EXPECT_FALSE(marked());
}

TEST_F(CompactPiSession, EveryFailureOfTheWorkClearsTheMark) {
  struct Case {
    const char* name;
    json steps;
    std::string error;
  };
  // A response, even a bad one, decides over the exit status: the last row exits with 3 and still
  // reports the missing summary. Without a response, exit 1 reports the last standard error line
  // that is not blank, trimmed, here "second problem"; exit 0 ignores standard error. The byte
  // 0xff ends the reading of Pi's output, unlike parse_pi_compaction_response, which passes over
  // invalid bytes in a text it is given.
  const std::vector<Case> cases = {
      {"refusal",
       json::array(
           {{{"stdout",
              R"j({"type":"response","command":"compact","success":false,"error":"Nothing to compact (session too small)"})j"}},
            {{"waitInputEnd", true}}}),
       "Pi refused to compact: Nothing to compact (session too small)"},
      {"exit 1 with standard error",
       json::array({{{"stderr", "first problem"}},
                    {{"stderr", "  second problem \r"}},
                    {{"stderr", ""}},
                    {{"stderr", "   "}},
                    {{"exit", 1}}}),
       "Compaction did not complete: second problem"},
      {"exit 1 silent", json::array({{{"exit", 1}}}), "Pi did not return a compaction response."},
      {"exit 0 without a response", json::array({{{"stderr", "said something"}}}),
       "Pi did not return a compaction response."},
      {"killed", json::array({{{"signal", "SIGKILL"}}}), "Pi did not return a compaction response."},
      {"a response after an invalid line is not read",
       json::array({{{"stdoutBytes", {0xff, 0x0a}}}, {{"stdout", kResponse}}, {{"exit", 0}}}),
       "Pi did not return a compaction response."},
      {"response without a summary",
       json::array(
           {{{"stdout",
              R"({"type":"response","command":"compact","success":true,"data":{"summary":"  ","firstKeptEntryId":"a"}})"}},
            {{"exit", 3}}}),
       "Pi compaction response has no summary."},
  };
  // The rows share one Journey, so a mark left by one row would make the next fail as already in
  // flight instead of with its own error.
  for (const Case& c : cases) {
    script(session, c.steps);
    Result<PiCompactionResult> result = compact();
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_FALSE(marked()) << c.name;
  }
  // And the Journey is admitted again.
  script(session, json::array({{{"stdout", kResponse}}, {{"waitInputEnd", true}}}));
  Result<PiCompactionResult> again = compact();
  EXPECT_TRUE(again.ok()) << again.error();
}

TEST_F(CompactPiSession, AStartFailureClearsTheMark) {
  json a = args();
  a["config"]["command"] = "no-such-pi-program";
  Result<ordered_json> result = run(a);
  ASSERT_FALSE(result.ok());
  // rfind from position 0 tests for a prefix. The reason after the colon is left open here, while
  // the absolute path below pins the full text.
  EXPECT_EQ(result.error().rfind("Could not start local Pi command 'no-such-pi-program': ", 0), 0u) << result.error();
  EXPECT_FALSE(marked());

  // A start that the system refuses gives its text alone.
  a["config"]["command"] = "/nonexistent/pi";
  result = run(a);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Could not start local Pi command '/nonexistent/pi': No such file or directory");
  EXPECT_FALSE(marked());
}

TEST_F(CompactPiSession, AWorkerThatStopsWithoutAResultClearsTheMark) {
  CompactionRun run;
  // The exception must not reach the caller: it comes back as an error with a fixed text, in which
  // "worker lost" does not appear.
  run.on_worker = [] { throw std::runtime_error("worker lost"); };
  BoundHome home = app->bound_home();
  Result<PiCompactionResult> result = compact_journey_session(compaction_context(*app, home), session.journey_id,
                                                              session.thread_id, config("raw"), std::nullopt, run);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "The compaction worker stopped unexpectedly.");
  EXPECT_FALSE(marked());
  script(session, json::array({{{"stdout", kResponse}}, {{"waitInputEnd", true}}}));
  Result<PiCompactionResult> again = compact();
  EXPECT_TRUE(again.ok()) << again.error();
}

TEST_F(CompactPiSession, AHungPiIsKilledAtTheTimeLimit) {
  struct Case {
    const char* name;
    json steps;
    std::optional<std::string> error;  // else the response stands
  };
  // The limit appears in the message in seconds, so this text and the limit passed to compact()
  // below have to change together. In the second row the response arrived before the hang, and
  // stopping Pi does not undo it.
  const std::vector<Case> cases = {
      {"silent", json::array({{{"hang", true}}}),
       "Could not settle compaction: Pi did not end within 2 seconds and was stopped."},
      {"after its response", json::array({{{"stdout", kResponse}}, {{"hang", true}}}), std::nullopt},
  };
  for (const Case& c : cases) {
    script(session, c.steps);
    Result<PiCompactionResult> result = compact(std::chrono::seconds(2));
    if (c.error) {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
      EXPECT_EQ(result->summary, "Checkpoint.") << c.name;
    }
    EXPECT_FALSE(marked()) << c.name;
  }
}

TEST_F(CompactPiSession, OnlyAnOpenEntryOfTheSameJourneyRefuses) {
  PiProcessState& registry = app->states().pi_process;
  // The guard ends with the lambda, so the registry is unlocked again before compact() looks at
  // it.
  auto reserve = [&](const RunAuthority& a) {
    PoisonMutex::Guard guard = registry.mutex.lock();
    return registry.registry().reserve(a, config()).value();
  };
  // ASSERT_EQ needs a function that returns void, and on failure it leaves just this lambda, not
  // the test.
  auto terminalize = [&](const RunTarget& target) {
    PoisonMutex::Guard guard = registry.mutex.lock();
    ASSERT_EQ(registry.registry().terminalize(target, TerminalState::Completed), TerminalizeOutcome::Terminalized);
  };
  // One script is enough for both attempts: the refused one starts no Pi, so the steps are still
  // there for the admitted one.
  script(session, json::array({{{"stdout", kResponse}}, {{"waitInputEnd", true}}}));

  RunTarget other = reserve(authority("run-other", "journey-2"));
  RunTarget own = reserve(authority("run-1"));
  Result<PiCompactionResult> refused = compact();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "This Journey has an active Pi invocation; compact after it settles.");
  EXPECT_FALSE(marked());
  EXPECT_FALSE(std::filesystem::exists(session.pi_session_file + ".run.json"));

  terminalize(own);  // finished, lease not yet released
  // The entry of journey-2 is still open at this point, so admission looks at the Journey and not
  // at the registry as a whole.
  Result<PiCompactionResult> admitted = compact();
  EXPECT_TRUE(admitted.ok()) << admitted.error();
  terminalize(other);
}

TEST_F(CompactPiSession, WhileItRunsTheJourneyIsMarkedAndRefusesTurnsAndCompactions) {
  script(session, json::array({{{"hang", true}}}));
  // The future of std::async waits in its destructor. If an assertion below ends the test early,
  // the compaction still finishes before the fixture it uses is torn down.
  std::future<Result<PiCompactionResult>> first =
      std::async(std::launch::async, [&] { return compact(std::chrono::seconds(5)); });
  // The new thread may not have run yet. Without this wait the second compaction could be admitted
  // first and the refusals below would not occur.
  ASSERT_TRUE(testing::eventually([&] { return marked(); }));

  EXPECT_TRUE(desktop_is_busy(*app));
  // This refusal and the turn's must come while Pi hangs, so the 5 seconds given to the first
  // compaction are the time these checks have.
  Result<PiCompactionResult> second = compact();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "A compaction is already in flight for this Journey.");
  auto turn = start(authority("run-1"), config());
  ASSERT_FALSE(turn.ok());
  EXPECT_EQ(turn.refusal().kind, ReserveThenStartError::Kind::StartFailed);
  EXPECT_EQ(turn.refusal().start.text, "A compaction is in flight for this Journey; send after it completes.");

  // Waits until the time limit ends the hung Pi. The mark may be expected gone only after this.
  Result<PiCompactionResult> ended = first.get();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().rfind("Could not settle compaction: ", 0), 0u) << ended.error();
  EXPECT_FALSE(marked());
}

}  // namespace
}  // namespace quillmar
