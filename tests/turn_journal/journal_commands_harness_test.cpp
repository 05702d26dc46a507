// The journal and registry commands as the page calls them over the harness.
#include <gtest/gtest.h>

#include <string>

#include "main/harness_fixture.h"
#include "support/process_init.h"

namespace quillmar::testing {
namespace {

using nlohmann::json;

// The complete failure reply. Comparing against it with EXPECT_EQ also shows that the reply holds
// no further keys.
json error(std::string text) { return {{"ok", false}, {"error", std::move(text)}}; }

// The run id goes into both the record and its correlation, and the other shared values are equal
// as well, so the authority agrees with itself and a refusal has to come from elsewhere.
json run_authority(const std::string& run_id) {
  json correlation = {{"schemaVersion", "0.2.0"},
                      {"journeyId", "journey-1"},
                      {"threadId", "thread-1"},
                      {"harnessConversationId", "thread-1"},
                      {"piSessionId", "session-1"},
                      {"generation", 1},
                      {"activationReceiptActivatedAt", "2026-01-02T03:04:05.000Z"},
                      {"turnId", "turn-1"},
                      {"runId", run_id},
                      {"harnessUserMessageId", "user-1"},
                      {"harnessAssistantMessageId", "assistant-1"},
                      {"solvanConversationId", "conversation-1"}};
  return {{"schemaVersion", "0.1.0"},
          {"correlation", correlation},
          {"journeyId", "journey-1"},
          {"runId", run_id},
          {"turnId", "turn-1"},
          {"threadId", "thread-1"},
          {"harnessConversationId", "thread-1"},
          {"generation", 1},
          {"piSessionId", "session-1"},
          {"piSessionFile", "/tmp/session-1.jsonl"},
          {"solvanConversationId", "conversation-1"},
          {"activationReceiptActivatedAt", "2026-01-02T03:04:05.000Z"},
          {"harnessUserMessageId", "user-1"},
          {"harnessAssistantMessageId", "assistant-1"}};
}

// Phases are passed as the text the page sends, so a test can also give names that are no phase.
// Revision and receipt are fixed.
json step(const std::string& from, const std::string& to) {
  return {{"expectedRevision", 1}, {"expectedPhase", from}, {"nextPhase", to}, {"receiptId", "receipt-1"}};
}

// Each test gets its own HarnessProcess, because gtest builds a new fixture object per test. The
// commands then run in a home that SetUp creates.
class JournalCommandHarness : public ::testing::Test {
 protected:
  // Runs once, before the first fixture object and therefore before the first HarnessProcess is
  // constructed.
  static void SetUpTestSuite() { init_process(); }
  void SetUp() override {
    // A failed ASSERT in SetUp makes gtest skip the test body, so no test goes on without a home.
    json created = harness.invoke("create_solvan_home", {{"userName", "ada"}});
    ASSERT_EQ(created["ok"], true) << created;
  }
  HarnessProcess harness;
};

TEST_F(JournalCommandHarness, ListsAnEmptyJournalAndRefusesABadJourneyId) {
  json listed = harness.invoke("list_turn_journal", {{"journeyId", "journey-1"}});
  ASSERT_EQ(listed["ok"], true) << listed;
  EXPECT_EQ(listed["result"]["schemaVersion"], "0.1.0");
  EXPECT_EQ(listed["result"]["records"], json::array());
  // The time differs from run to run, so only its kind is checked.
  EXPECT_TRUE(listed["result"]["savedAt"].is_string());
  // The slash makes the id unusable, and the command answers with an error rather than an empty
  // list.
  EXPECT_EQ(harness.invoke("list_turn_journal", {{"journeyId", "a/b"}}),
            error("Journey id contains unsupported characters."));
}

TEST_F(JournalCommandHarness, TheSettledStepIsCheckedAgainstTheOutbox) {
  // No item was put in the outbox, so the step to settled fails on that, even though the journal
  // holds no record for the run either.
  json settled = harness.invoke("transition_turn_journal", {{"runAuthority", run_authority("run-1")},
                                                            {"request", step("outbox_enqueued", "settled")}});
  EXPECT_EQ(settled, error("solvan_append_item_missing"));
  // Same authority, but a step that does not end in settled. It still fails, and the different
  // error shows that the outbox is consulted for the settled step only.
  json interrupted = harness.invoke("transition_turn_journal", {{"runAuthority", run_authority("run-1")},
                                                                {"request", step("running", "interrupted")}});
  ASSERT_EQ(interrupted["ok"], false) << interrupted;
  EXPECT_NE(interrupted["error"], "solvan_append_item_missing");
  // An empty object cannot be read as an authority, so the call fails on its arguments; the phases
  // "a" and "b" do not come into it.
  json bad = harness.invoke("transition_turn_journal", {{"runAuthority", json::object()}, {"request", step("a", "b")}});
  ASSERT_EQ(bad["ok"], false);
  // rfind with position 0 yields 0 only if the message starts with this text. What follows the
  // prefix is left open.
  EXPECT_EQ(
      bad["error"].get<std::string>().rfind("invalid args `runAuthority` for command `transition_turn_journal`: ", 0),
      0u)
      << bad;
  // None of the three refused calls may leave a record behind.
  json listed = harness.invoke("list_turn_journal", {{"journeyId", "journey-1"}});
  EXPECT_EQ(listed["result"]["records"], json::array());
}

TEST_F(JournalCommandHarness, InterruptNeedsTheJourneyThreadDocument) {
  // Holds the ten journal keys, not the full run authority: this command takes the shorter form,
  // without correlation or session file.
  json authority = {{"schemaVersion", "0.1.0"},
                    {"journeyId", "journey-1"},
                    {"runId", "run-1"},
                    {"turnId", "turn-1"},
                    {"threadId", "thread-1"},
                    {"generation", 1},
                    {"piSessionId", "session-1"},
                    {"solvanConversationId", "conversation-1"},
                    {"harnessUserMessageId", "u-1"},
                    {"harnessAssistantMessageId", "a-1"}};
  // Only the home has been created, so journey-1 has no thread document to prove the run inactive,
  // and the interrupt is refused.
  EXPECT_EQ(harness.invoke("interrupt_inactive_turn_journal",
                           {{"authority", authority}, {"expectedRevision", 1}, {"activeGeneration", 1}}),
            error("turn_journal_inactive_thread_unavailable"));
  // With a bad journey id the answer changes to the id error, so the id is checked before the
  // thread is looked for.
  authority["journeyId"] = "a/b";
  EXPECT_EQ(harness.invoke("interrupt_inactive_turn_journal",
                           {{"authority", authority}, {"expectedRevision", 1}, {"activeGeneration", 1}}),
            error("Journey id contains unsupported characters."));
}

TEST_F(JournalCommandHarness, InspectsAndReleasesTheRegistry) {
  // Nothing has been started, so no capacity is in use and there are no entries. Comparing the
  // full reply also pins both limits and the set of keys.
  EXPECT_EQ(harness.invoke("inspect_pi_invocations"), (json{{"ok", true},
                                                            {"result",
                                                             {{"schemaVersion", "0.1.0"},
                                                              {"limit", 4},
                                                              {"journeyWorkspaceShare", 3},
                                                              {"processCapacityInUse", 0},
                                                              {"entries", json::array()}}}}));
  // Releasing a run that the registry does not hold is an error, not a silent success.
  EXPECT_EQ(harness.invoke("release_pi_invocation_lease", {{"journeyId", "journey-1"}, {"runId", "run-1"}}),
            error("The targeted Pi invocation does not exist."));
}

}  // namespace
}  // namespace quillmar::testing
