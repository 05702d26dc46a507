// A steer sent to the real pinned Pi while the fake model provider holds its
// first answer back: accepted, delivered as the next user message of the
// same run, and answered before the turn ends.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "main/app_calls.h"
#include "pi_control/control_fixture.h"
#include "pi_worker/real_pi_turn_fixture.h"

namespace quillmar {
namespace {

using nlohmann::json;

// Adds the staged conversation to the real Pi setup, because the steering check reads it and a
// plain turn test does not write it here.
class RealPiSteering : public testing::RealPiTurnTest {
 protected:
  void SetUp() override {
    RealPiTurnTest::SetUp();
    // A skip or a fatal failure in the base setup returns only from the base method. Without this
    // check the code would go on with an authority that may not have been prepared.
    if (IsSkipped() || HasFatalFailure()) return;
    testing::write_staged_conversation_in(state, authority, {authority.turn_id});
  }
};

TEST_F(RealPiSteering, ASteerDuringADelayedAnswerIsAcceptedAndAnswered) {
  // The delay of 4000 ms keeps the first answer open long enough for the steer to be sent in the
  // meantime.
  real->provider->set_replies({testing::FakeReply("Slow answer here.").when("Say hello").delay_ms(4000),
                               testing::FakeReply("Steered answer.").when("redirect now"),
                               testing::FakeReply("Default answer.")});
  json start = {{"prompt", "Say hello"},
                {"config",
                 {{"command", "pi"},
                  {"args", json::array()},
                  {"useStdin", false},
                  {"safeTestMode", false},
                  {"invocationMode", "solvan"}}},
                {"runAuthority", testing::run_authority_json(authority)}};
  Result<nlohmann::ordered_json> started = run("start_pi_invocation", start);
  ASSERT_TRUE(started.ok()) << started.error();
  // Once the provider has the first request, the prompt has certainly reached Pi. A steer sent
  // earlier could be answered "waiting" instead of "accepted".
  ASSERT_TRUE(real->provider->wait_for_requests(1, std::chrono::seconds(120)));

  // The white space around the text must be gone in the user message checked below, and sequence 3
  // differs from the helper's default, so the echo shows the value really sent.
  Result<nlohmann::ordered_json> steered =
      run("steer_pi_invocation",
          {{"request", testing::steering_request_json(authority, "steer-1", "  redirect now \n", 3)}});
  ASSERT_TRUE(steered.ok()) << steered.error();
  EXPECT_EQ(steered->dump(), R"({"requestId":"steer-1","sequence":3,"status":"accepted"})");

  ASSERT_TRUE(wait_for_turn_end());
  EXPECT_EQ(events().back().kind, "done") << events_text();

  // Pi made a second provider request for the steer, within the same run.
  std::vector<ordered_json> requests = real->provider->requests();
  // Stops the test here if a request is missing, since the next line indexes the second one.
  ASSERT_EQ(requests.size(), 2u) << events_text();
  EXPECT_NE(requests[1]["messages"].back().dump().find("redirect now"), std::string::npos);
  std::vector<std::string> user_texts, answers;
  for (const ordered_json& entry : testing::read_session_entries(authority.pi_session_file)) {
    // Session entries that carry no message are passed over; the others give the text of their
    // first content part.
    if (!entry.contains("message")) continue;
    const ordered_json& message = entry["message"];
    if (message["role"] == "user") user_texts.push_back(message["content"][0]["text"]);
    if (message["role"] == "assistant") answers.push_back(message["content"][0]["text"]);
  }
  // Comparing whole lists fixes order and number too: a steer delivered twice, or before the
  // prompt, would fail.
  EXPECT_EQ(user_texts, (std::vector<std::string>{"Say hello", "redirect now"}));
  EXPECT_EQ(answers, (std::vector<std::string>{"Slow answer here.", "Steered answer."}));

  // The turn's end is durable with the steered answer.
  Result<TurnJournalDocument> journal = read_turn_journal(*testing::journal_path(app, authority.journey_id));
  ASSERT_TRUE(journal.ok()) << journal.error();
  std::optional<TurnJournalRecord> record = find_turn_journal_record(*journal, journal_authority(authority));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->terminal_outcome, TurnTerminalOutcome::Completed);
  ASSERT_TRUE(record->terminal_evidence && record->terminal_evidence->pi_execution);
  const std::string& text = record->terminal_evidence->pi_execution->assistant_text;
  // Only the end of the text is compared, so earlier answer text may precede it. The minimum
  // guards the subtraction: for "Hi" it gives 2 - 2 = 0 and a readable mismatch, whereas 2 - 15
  // would wrap around and make substr throw.
  EXPECT_EQ(text.substr(text.size() - std::min(text.size(), std::string("Steered answer.").size())), "Steered answer.");
}

}  // namespace
}  // namespace quillmar
