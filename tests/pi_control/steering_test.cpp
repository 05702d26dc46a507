/*
 * Checks how a steer is read, refused, put off or delivered, mostly by sending it through the
 * command table and comparing the exact answer or error text. The tests follow the order of the
 * checks: request form, contract, authority with id and text, registry entry, state of the child,
 * and finally Pi's reply. Several of them prepare a state in which a later check would answer
 * differently, so the text shows which check decided. Entries made by hand hold a turn still for
 * the early stages, while the last tests run a scripted Pi whose steps must match the steers sent
 * to it.
 */
#include "pi_control/steering.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pi_control/control_fixture.h"

namespace quillmar {
namespace {

using nlohmann::json;

// Both helpers send the same acceptable text, so the answer depends on the authority, the id and
// the state that the test has set up.
class PiSteering : public testing::ControlFixture {
 protected:
  // Steers and expects an answer with `status`.
  void expect_status(const RunAuthority& a, const std::string& id, const std::string& status) {
    Result<nlohmann::ordered_json> answer = steer(a, id, "Look at the tests first.");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ((*answer)["status"], status);
  }
  void expect_error(const RunAuthority& a, const std::string& id, const std::string& error) {
    Result<nlohmann::ordered_json> answer = steer(a, id, "Look at the tests first.");
    ASSERT_FALSE(answer.ok()) << answer->dump();
    EXPECT_EQ(answer.error(), error);
  }
};

TEST_F(PiSteering, TheRequestIsReadAsAnObjectOrAnArrayWithTheBridgesMessages) {
  RunAuthority a = authority("run-1");
  const json authority_json = testing::run_authority_json(a);
  // Changes or adds one key of an otherwise valid request, so an error can come only from that
  // key.
  auto with = [&](const std::string& key, json value) {
    json request = testing::steering_request_json(a, "steer-1", "Go on.");
    request[key] = std::move(value);
    return request;
  };
  // The key is removed rather than set to null because the two differ: an absent field is reported
  // as missing, a null as a value of the wrong type.
  json without_text = testing::steering_request_json(a, "steer-1", "Go on.");
  without_text.erase("text");
  struct Case {
    const char* name;
    json request;
    std::string error;  // empty: read
  };
  // The array form is read by position: version, id, sequence, text, authority. A u8 holds 0 to
  // 255, so 300 and -1 are integers with an invalid value, while 1.5 and "1" are already of the
  // wrong type. Reading does not apply the narrower contract range; that is a later check with its
  // own message.
  const std::vector<Case> cases = {
      {"extra key ignored", with("extra", 1), ""},
      {"array of five", json::array({"0.1.0", "steer-1", 1, "Go on.", authority_json}), ""},
      {"missing text", without_text, "missing field `text`"},
      {"sequence as text", with("sequence", "1"), "invalid type: string \"1\", expected u8"},
      {"sequence above u8", with("sequence", 300), "invalid value: integer `300`, expected u8"},
      {"negative sequence", with("sequence", -1), "invalid value: integer `-1`, expected u8"},
      {"fractional sequence", with("sequence", 1.5), "invalid type: floating point `1.5`, expected u8"},
      {"null version", with("schemaVersion", nullptr), "invalid type: null, expected a string"},
      {"numeric request id", with("requestId", 7), "invalid type: integer `7`, expected a string"},
      {"short array", json::array({"0.1.0", "steer-1", 1, "Go on."}),
       "invalid length 4, expected struct SteeringRequest with 5 elements"},
      {"long array", json::array({"0.1.0", "steer-1", 1, "Go on.", authority_json, 1}),
       "invalid length 6, expected fewer elements in array"},
      {"not a record", json("x"), "invalid type: string \"x\", expected struct SteeringRequest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<SteeringRequest> read = read_steering_request(c.request);
    // Both readable cases carry the same values, so the object and the array form must give the
    // same request.
    if (c.error.empty()) {
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(read->request_id, "steer-1");
      EXPECT_EQ(read->sequence, 1);
      EXPECT_EQ(read->text, "Go on.");
      EXPECT_EQ(read->run_authority.turn_id, a.turn_id);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), c.error);
    }
  }

  // Through the command, the same reading error gains a prefix that names the argument and the
  // command.
  Result<nlohmann::ordered_json> bridged = command("steer_pi_invocation", {{"request", without_text}});
  ASSERT_FALSE(bridged.ok());
  EXPECT_EQ(bridged.error(), "invalid args `request` for command `steer_pi_invocation`: missing field `text`");
}

TEST_F(PiSteering, TheContractIsCheckedBeforeTheRunAuthority) {
  RunAuthority unstaged = authority("run-1");  // no thread document: its check would fail
  struct Case {
    std::string version;
    int sequence;
  };
  // The version is compared exactly, so even a trailing blank is refused. The sequences 0 and 9
  // lie just outside the accepted range of 1 to 8.
  for (const Case& c : std::vector<Case>{{"0.1.1", 1}, {"0.1.0 ", 1}, {"0.1.0", 0}, {"0.1.0", 9}}) {
    SCOPED_TRACE(c.version + " / " + std::to_string(c.sequence));
    Result<nlohmann::ordered_json> answer =
        command("steer_pi_invocation",
                {{"request", testing::steering_request_json(unstaged, "steer-1", "Go on.", c.sequence, c.version)}});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Steering request contract is invalid.");
  }

  // The bounds pass; with no invocation of the run in the registry the
  // answer is "waiting", echoing the request in key order.
  RunAuthority a = staged_authority("run-2");
  for (int sequence : {1, 8}) {
    Result<nlohmann::ordered_json> answer = steer(a, "steer-" + std::to_string(sequence), "Go on.", sequence);
    ASSERT_TRUE(answer.ok()) << answer.error();
    // For sequence 8 the expected text is {"requestId":"steer-8","sequence":8,"status":"waiting"}.
    // Comparing the dumped text also fixes the key order and rules out extra keys.
    EXPECT_EQ(answer->dump(), R"({"requestId":"steer-)" + std::to_string(sequence) + R"(","sequence":)" +
                                  std::to_string(sequence) + R"(,"status":"waiting"})");
  }
}

TEST_F(PiSteering, TheAuthorityIdAndTextAreCheckedBeforeTheRegistry) {
  RunAuthority a = staged_authority("run-1");
  reserve_by_hand(a);  // would answer "waiting"
  struct Case {
    const char* name;
    std::string request_id;
    std::string text;
    std::string error;
  };
  // Text of nothing but white space is not empty as sent, yet it gets the same range error as the
  // text of 16385 characters. The slash is recognised behind leading blanks, so indenting a
  // command does not get it through.
  const std::vector<Case> cases = {
      {"blank in the id", "steer 1", "Go on.", "Steering request id is invalid."},
      {"only white space", "steer-1", " \t\n ", "Steering text is outside the bounded range."},
      {"too long", "steer-1", std::string(16385, 'a'), "Steering text is outside the bounded range."},
      {"a slash command", "steer-1", "  /compact",
       "Steering commands, templates and skills are outside this delivery boundary."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<nlohmann::ordered_json> answer = steer(a, c.request_id, c.text);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), c.error);
  }

  // A run the staged conversation does not hold fails with the check's own text.
  RunAuthority unlisted = a;
  // The turn id is held in the authority and again in its correlation. Changing both keeps the
  // authority consistent in itself, which leaves the staged conversation as the place where it
  // fails.
  unlisted.turn_id = unlisted.correlation.turn_id = "turn-unlisted";
  expect_error(unlisted, "steer-1", "Staged reconciliation does not contain the correlated turn.");
}

TEST_F(PiSteering, ATurnWithoutARunningPromptedChildAnswersWaiting) {
  // The first turn has an entry but no child; the second has a running child whose prompt is not
  // yet written. Both are too early for a steer, which is not an error.
  RunAuthority reserved = staged_authority("run-1", "journey-1");
  reserve_by_hand(reserved);
  expect_status(reserved, "steer-1", "waiting");

  RunAuthority unprompted = staged_authority("run-2", "journey-2");
  PiChildHandle child = attach_by_hand(reserve_by_hand(unprompted), {"/bin/cat"}, false);
  expect_status(unprompted, "steer-2", "waiting");
  // Answering "waiting" must not mark the prompt as written, or the next steer would be let
  // through too soon.
  EXPECT_FALSE(child->rpc_line_written);
}

TEST_F(PiSteering, AnInvocationOfTheSameRunButAnotherTurnIsRefused) {
  RunAuthority a = staged_authority("run-1");
  reserve_by_hand(a);
  struct Case {
    const char* name;
    void (*change)(RunAuthority&);
  };
  // Each change keeps journey and run, so the entry is still found, and alters one id in both
  // places where the authority holds it.
  const std::vector<Case> cases = {
      {"turn id", [](RunAuthority& b) { b.turn_id = b.correlation.turn_id = "turn-other"; }},
      {"user message id",
       [](RunAuthority& b) { b.harness_user_message_id = b.correlation.harness_user_message_id = "message-other"; }},
      {"assistant message id",
       [](RunAuthority& b) {
         b.harness_assistant_message_id = b.correlation.harness_assistant_message_id = "message-other";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunAuthority other = a;
    c.change(other);
    // Both turns are staged so that the conversation check passes and the refusal comes from the
    // comparison with the active entry. In the two message id cases the turn id is unchanged and
    // is simply listed twice.
    testing::write_staged_conversation_in(state, a, {a.turn_id, other.turn_id});
    expect_error(other, "steer-1", "Steering authority does not match the exact active turn.");
  }
}

TEST_F(PiSteering, ChildrenThatCannotTakeASteerLineRefuseIt) {
  struct Case {
    const char* name;
    void (*set)(PiChildProcess&);
    std::string error;  // empty: "waiting"
  };
  // The process is a running cat in every case; only the state kept about it changes. The poisoned
  // lock is the child's own, not the registry's, and has its own message.
  const std::vector<Case> cases = {
      {"not in RPC mode", [](PiChildProcess& c) { c.solvan_mode = false; },
       "The targeted Pi invocation is not accepting Steering."},
      {"settled", [](PiChildProcess& c) { c.settled = true; }, "The targeted Pi invocation is not accepting Steering."},
      {"input closed", [](PiChildProcess& c) { c.rpc_input_open = false; }, "Pi RPC stdin is unavailable."},
      {"lock poisoned", [](PiChildProcess& c) { c.lock.poison(); }, "Could not access the targeted Pi process."},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    // Each case gets its own run and journey, for example "run-3" and "journey-3", so the children
    // attached for earlier cases do not interfere.
    RunAuthority a = staged_authority("run-" + std::to_string(n), "journey-" + std::to_string(n));
    PiChildHandle child = attach_by_hand(reserve_by_hand(a), {"/bin/cat"});
    // Changed after attaching, through the shared handle, so the entry is otherwise ready to take
    // a steer.
    c.set(*child);
    expect_error(a, "steer-1", c.error);
  }
}

TEST_F(PiSteering, AnEndedInvocationOrAnUnreadableRegistryRefusesTheSteer) {
  RunAuthority a = staged_authority("run-1");
  RunTarget target = reserve_by_hand(a);
  // The child keeps running, so the first refusal rests on the entry's terminal state and not on a
  // process that has ended.
  attach_by_hand(target, {"/bin/cat"});
  PiProcessState& registry = app->states().pi_process;
  {
    // The guard must be released before the steer below, which needs the same mutex to look up the
    // entry.
    PoisonMutex::Guard guard = registry.mutex.lock();
    ASSERT_EQ(registry.registry().terminalize(target, TerminalState::Completed), TerminalizeOutcome::Terminalized);
  }
  expect_error(a, "steer-1", "The targeted Pi invocation is not running.");

  // Poisoning comes last because steering no longer gets as far as the entry afterwards. The
  // changed message shows that the lock is checked before the terminal state.
  registry.mutex.poison();
  expect_error(a, "steer-2", "Could not access the Pi process registry.");
}

TEST_F(PiSteering, PisAnswersDecideAcceptedOrTheError) {
  RunAuthority a = staged_authority("run-1");
  struct Case {
    const char* name;
    json reply;
    std::string error;  // empty: accepted
  };
  // An empty reply object leaves the script's successful answer as it is. Pi's own reason is
  // passed on when there is one, otherwise a fixed text is used. A success that belongs to another
  // command does not count as acceptance.
  const std::vector<Case> cases = {
      {"steer with success", json::object(), ""},
      {"refused with a reason", {{"success", false}, {"error", "Steering queue is full."}}, "Steering queue is full."},
      {"refused without a reason", {{"success", false}}, "Pi rejected the Steering message."},
      {"another command", {{"command", "prompt"}}, "Pi rejected the Steering message."},
  };
  json steps = json::array({{{"prompt", true}}});
  // One scripted reply per case, in the same order, because the steers below are matched to them
  // by position. The closing steps come after them, so the turn stays open until the last case is
  // answered.
  for (const Case& c : cases) steps.push_back({{"steerReply", c.reply}});
  for (const json& step : {json{{"answer", "Done."}}, json{{"settle", true}}, json{{"waitInputEnd", true}}}) {
    steps.push_back(step);
  }
  script(a, steps);
  ASSERT_TRUE(start(a, config()).ok());
  // Pi's response to the prompt shows that the prompt was written; before that a steer could be
  // answered "waiting".
  ASSERT_TRUE(wait_for_stdout("run-1", R"("command":"prompt")"));

  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new id, since a repeated id can be answered from a reply that came
    // earlier.
    const std::string id = "steer-" + std::to_string(++n);
    Result<nlohmann::ordered_json> answer = steer(a, id, "  Look at the tests first. \n");
    if (c.error.empty()) {
      ASSERT_TRUE(answer.ok()) << answer.error();
      EXPECT_EQ(answer->dump(), R"({"requestId":")" + id + R"(","sequence":1,"status":"accepted"})");
    } else {
      ASSERT_FALSE(answer.ok()) << answer->dump();
      EXPECT_EQ(answer.error(), c.error);
    }
  }
  ASSERT_TRUE(wait_finished());
  // The refused steers do not fail the run: it still ends normally.
  EXPECT_EQ(last_kind("run-1"), "done");
  json input = run_record(a)["input"];
  // Two input lines come before the steers, so four cases make six lines and index 2 is the first
  // steer. Refused steers were written to Pi as well.
  ASSERT_EQ(input.size(), 2 + cases.size());
  // The line holds the trimmed text, and its keys are in this exact order.
  EXPECT_EQ(input[2], R"({"id":"steer-1","type":"steer","message":"Look at the tests first."})");
}

TEST_F(PiSteering, AnAnswerAfterTheWaitIsPendingAndAnswersTheRepeatedId) {
  RunAuthority a = staged_authority("run-1");
  // The turn must outlast the late reply. If the script went straight on to settle, the repeated
  // steer would be refused, as a settled child takes none.
  script(a, json::array({{{"prompt", true}},
                         {{"steerReply", {{"delay", 3000}}}},
                         {{"steerReply", json::object()}},  // holds the turn open for the repeat
                         {{"answer", "Done."}},
                         {{"settle", true}},
                         {{"waitInputEnd", true}}}));
  ASSERT_TRUE(start(a, config()).ok());
  ASSERT_TRUE(wait_for_stdout("run-1", R"("command":"prompt")"));

  // The scripted reply takes 3000 ms, longer than steering waits, so the first call returns
  // without a verdict.
  expect_status(a, "steer-late", "pending");
  // The repeat is sent only once the late reply has been seen; sooner, it could be "pending"
  // again.
  ASSERT_TRUE(wait_for_stdout("run-1", R"("id":"steer-late")"));
  expect_status(a, "steer-late", "accepted");
  ASSERT_TRUE(wait_finished());
}

TEST_F(PiSteering, AfterPiSettledOrOutsideRpcModeSteeringIsRefused) {
  RunAuthority settled = staged_authority("run-1", "journey-1");
  // The hang keeps the process alive after settling, so the refusal comes from the settled state
  // and not from an exit.
  script(settled, json::array({{{"prompt", true}}, {{"settle", true}}, {{"hang", true}}}));
  ASSERT_TRUE(start(settled, config()).ok());
  ASSERT_TRUE(wait_for_stdout("run-1", "agent_settled"));
  expect_error(settled, "steer-1", "The targeted Pi invocation is not accepting Steering.");
  // A hanging script does not end by itself, so the run is cancelled to let it finish.
  ASSERT_TRUE(cancel(RunTarget{settled.journey_id, settled.run_id}).ok());

  RunAuthority raw = staged_authority("run-2", "journey-2");
  script(raw, json::array({{{"stdout", "ready"}}, {{"hang", true}}}));
  // This run is in raw mode and gets no RPC prompt, so the test waits for the script's own "ready"
  // line instead of a prompt response.
  ASSERT_TRUE(start(raw, config("raw", "pi")).ok());
  ASSERT_TRUE(wait_for_stdout("run-2", "ready"));
  expect_error(raw, "steer-2", "The targeted Pi invocation is not accepting Steering.");
  ASSERT_TRUE(cancel(RunTarget{raw.journey_id, raw.run_id}).ok());
  // Both cancelled runs are waited for, by their position in starting order, before the test ends.
  ASSERT_TRUE(wait_finished_at(0));
  ASSERT_TRUE(wait_finished_at(1));
}

}  // namespace
}  // namespace quillmar
