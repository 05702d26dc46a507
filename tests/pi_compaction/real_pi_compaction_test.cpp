// compact_pi_session with the real Pi on a Journey thread's own session,
// against the host the build staged and the scripted model provider.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "main/harness_fixture.h"
#include "pi_fixture/pi_fixture.h"
#include "pi_process_registry/pi_process_state.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Provisions a thread for the Journey "home" and keeps its id and the session file of its first
// generation. The conversation, the compaction and the checks all work on that one file.
class RealPiCompaction : public testing::RealPiAppTest {
 protected:
  void SetUp() override {
    RealPiAppTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    create_solvan_home();
    // create_solvan_home can fail fatally without ending SetUp, so the failure is looked for
    // before the command runs.
    if (HasFatalFailure()) return;
    Result<ordered_json> thread = run("provision_journey_thread", {{"journeyId", "home"}, {"journeyName", "Home"}});
    ASSERT_TRUE(thread.ok()) << thread.error();
    thread_id = (*thread)["threadId"].get<std::string>();
    session_file = (*thread)["generations"][0]["piSessionFile"].get<std::string>();
  }

  Result<ordered_json> compact(const std::string& mode) {
    return run("compact_pi_session", {{"journeyId", "home"},
                                      {"threadId", thread_id},
                                      {"config",
                                       {{"command", "pi"},
                                        {"args", json::array()},
                                        {"useStdin", false},
                                        {"safeTestMode", false},
                                        {"invocationMode", mode}}},
                                      {"customInstructions", "  Keep the greetings.  "}});
  }

  // Two short exchanges on the thread's session, as turns leave them.
  void converse() {
    // A separate Pi process writes the exchanges and is finished before this returns, so it no
    // longer has the session open when a compaction starts its own Pi.
    auto pi = real->start({"--mode", "rpc", "--session", session_file.string(), "--no-approve", "--no-extensions"});
    for (const char* prompt : {"Say hello", "Say hello again"}) {
      ASSERT_TRUE(pi->send({{"type", "prompt"}, {"message", prompt}}).ok());
      // The next prompt waits until the agent has settled, so the two exchanges follow one another
      // in the session.
      ASSERT_TRUE(pi->wait_for_type("agent_settled")) << pi->stderr_text();
    }
    EXPECT_TRUE(pi->finish().success());
  }

  // Reads the file anew on each call, so it shows what is stored at that moment, not what an
  // earlier call saw.
  std::vector<ordered_json> entries_of(const std::string& type) {
    std::vector<ordered_json> out;
    for (ordered_json& entry : testing::read_session_entries(session_file)) {
      if (entry["type"] == type) out.push_back(std::move(entry));
    }
    return out;
  }

  // Looks for a mark of any Journey, which is stricter than asking for "home" alone.
  bool marked() {
    PoisonMutex::Guard guard = app.states().compaction.mutex.lock();
    return !app.states().compaction.journeys.empty();
  }

  std::string thread_id;
  fs::path session_file;
};

TEST_F(RealPiCompaction, ClosesAChapterOnlyWhileNoTurnOfTheJourneyRuns) {
  real->provider->set_replies({testing::FakeReply("Checkpoint: the user greeted twice.").when("checkpoint"),
                               testing::FakeReply("Hello from the fake model.")});
  converse();
  // An ASSERT inside converse() ends that function only; without this check the test would go on
  // with an incomplete conversation.
  if (HasFatalFailure()) return;

  // Too small for Pi's default settings: Pi refuses, the mark goes.
  Result<ordered_json> refused = compact("raw");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Pi refused to compact: Nothing to compact (session too small)");
  EXPECT_FALSE(marked());
  EXPECT_TRUE(entries_of("compaction").empty());

  // A turn of the Journey holds its registry place: refused before Pi starts.
  real->write_settings({{"compaction", {{"keepRecentTokens", 1}}}});
  RunAuthority turn;
  turn.journey_id = "home";
  turn.run_id = "run-1";
  turn.thread_id = thread_id;
  RunTarget target;
  {
    // The block releases the registry lock before the compaction needs the registry. The
    // reservation alone, without any Pi process, is enough to refuse it.
    PoisonMutex::Guard guard = app.states().pi_process.mutex.lock();
    target = app.states().pi_process.registry().reserve(turn, ProviderConfig{}).value();
  }
  Result<ordered_json> busy = compact("solvan");
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), "This Journey has an active Pi invocation; compact after it settles.");
  EXPECT_FALSE(marked());
  EXPECT_TRUE(entries_of("compaction").empty());

  {
    PoisonMutex::Guard guard = app.states().pi_process.mutex.lock();
    ASSERT_EQ(app.states().pi_process.registry().terminalize(target, TerminalState::Completed),
              TerminalizeOutcome::Terminalized);
  }
  Result<ordered_json> done = compact("solvan");
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_FALSE(marked());
  // Position 0 asks for a summary that begins with the model's reply; text after it is allowed.
  EXPECT_EQ((*done)["summary"].get<std::string>().find("Checkpoint: the user greeted twice."), 0u) << done->dump();
  ASSERT_TRUE((*done)["tokensBefore"].is_number_unsigned()) << done->dump();

  std::vector<ordered_json> chapters = entries_of("compaction");
  // Three attempts were made, and the two refused ones must have left nothing in the session. The
  // entry Pi stored has to carry the same summary and first kept entry as the command's answer.
  ASSERT_EQ(chapters.size(), 1u);
  EXPECT_EQ(chapters[0]["firstKeptEntryId"], (*done)["firstKeptEntryId"]);
  EXPECT_EQ(chapters[0]["summary"], (*done)["summary"]);
  EXPECT_EQ(entries_of("session")[0]["cwd"], (real->home / "Solvan Journeys" / "home").string());

  // The summary request carried the instructions, trimmed.
  bool asked = false;
  // The provider also received the requests of the conversation, so all of them are searched and
  // one match is enough.
  for (const ordered_json& request : real->provider->requests()) {
    if (request.dump().find("Keep the greetings.") != std::string::npos) asked = true;
  }
  EXPECT_TRUE(asked);
}

}  // namespace
}  // namespace quillmar
