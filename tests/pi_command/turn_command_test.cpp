/*
 * Fixes, through exact expected results, how a Pi command line is rewritten for a turn, how the
 * ids of a turn are written as JSON, and how provider settings are read from JSON and give a mode.
 * The functions are called directly on values in memory, with no process started. No state is
 * shared between the tests, so they can run in any order. Texts are compared whole, which makes
 * the wording of errors and the order of JSON members part of what is checked.
 */
#include "pi_command/turn_command.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pi_command/provider_config.h"

namespace quillmar {
namespace {

using Args = std::vector<std::string>;

TEST(PiTurnArgs, TheCallersSessionSelectionIsRemoved) {
  struct Case {
    Args in;
    Args out;
  };
  // A bare --session or --session-id takes the argument after it along, while the form with = goes
  // alone. In the first case "/x.jsonl" goes with its flag, but "--sessionx" stays because the
  // name must match in full. A flag at the very end with no value is removed too.
  const std::vector<Case> cases = {
      {{"--session", "/x.jsonl", "--session-id=abc", "--sessionx", "-v"}, {"--sessionx", "-v"}},
      {{"--session-id", "s", "--session=/y", "a=b"}, {"a=b"}},
      {{"--model", "m", "--session"}, {"--model", "m"}},
      {{"--session-idx=1", "x"}, {"--session-idx=1", "x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(remove_provider_session_args(c.in), c.out);
}

TEST(PiTurnArgs, RpcModeIsSelected) {
  struct Case {
    Args in;
    Args out;
  };
  // The print flags and a separate --mode with its value are taken out, then "--mode rpc" is added
  // at the end, even to an empty list. A --mode that has lost its value must not swallow the added
  // pair. The joined form "--mode=json" stays in place ahead of it.
  const std::vector<Case> cases = {
      {{"-p", "--mode", "json", "--print"}, {"--mode", "rpc"}},
      {{"--model", "m"}, {"--model", "m", "--mode", "rpc"}},
      {{"--model", "m", "--mode"}, {"--model", "m", "--mode", "rpc"}},
      {{"--mode=json"}, {"--mode=json", "--mode", "rpc"}},
      {{}, {"--mode", "rpc"}},
  };
  for (const Case& c : cases) EXPECT_EQ(solvan_rpc_args(c.in), c.out);
}

TEST(PiTurnArgs, ApprovalFlagsAreFiltered) {
  // Only whole arguments match, so "--approved" is kept though it begins with a removed flag.
  EXPECT_EQ(remove_approval_args({"--approve", "x", "--no-approve", "--approved"}), (Args{"x", "--approved"}));
}

TEST(PiTurnArgs, DisplayCutsLongArgumentsOnACharacterBoundary) {
  std::string two_byte_100;
  // These two bytes are one accented letter in UTF-8. With 80 bytes shown at most, 40 of the 100
  // letters remain before the ellipsis.
  for (int i = 0; i < 100; ++i) two_byte_100 += "\xC3\xA9";
  std::string two_byte_40;
  for (int i = 0; i < 40; ++i) two_byte_40 += "\xC3\xA9";
  EXPECT_EQ(args_for_display({"a", two_byte_100}), "a " + two_byte_40 + "\u2026");

  // The 80th byte begins a two-byte character: 79 bytes are shown.
  std::string straddling = std::string(79, 'x') + "\xC3\xA9" + "tail";
  EXPECT_EQ(args_for_display({straddling}), std::string(79, 'x') + "\u2026");
  // Exactly 80 bytes still fit without an ellipsis. The limit counts for each argument by itself,
  // so the "z" after it is shown too.
  EXPECT_EQ(args_for_display({std::string(80, 'y'), "z"}), std::string(80, 'y') + " z");
  EXPECT_EQ(args_for_display({}), "");
}

TEST(PiTurnCorrelation, MembersInProtocolOrderAbsentOnesLeftOut) {
  TurnCorrelation c;
  c.schema_version = "0.2.0";
  c.journey_id = "j";
  c.harness_conversation_id = "t";
  c.pi_session_id = "s";
  c.generation = 7;
  c.turn_id = "u";
  c.run_id = "r";
  c.harness_user_message_id = "hu";
  c.harness_assistant_message_id = "ha";
  // Members that were not set are missing from the text altogether and are not written as null.
  EXPECT_EQ(turn_correlation_text(c),
            R"({"schemaVersion":"0.2.0","journeyId":"j","harnessConversationId":"t","piSessionId":"s",)"
            R"("generation":7,"turnId":"u","runId":"r","harnessUserMessageId":"hu","harnessAssistantMessageId":"ha"})");
  // These three are set last, yet each must appear at its own place in the text: threadId, for
  // example, comes right after journeyId.
  c.thread_id = "t";
  c.activation_receipt_activated_at = "2026-01-01T00:00:00.000Z";
  c.solvan_conversation_id = "c";
  EXPECT_EQ(turn_correlation_text(c),
            R"({"schemaVersion":"0.2.0","journeyId":"j","threadId":"t","harnessConversationId":"t","piSessionId":"s",)"
            R"("generation":7,"activationReceiptActivatedAt":"2026-01-01T00:00:00.000Z","turnId":"u","runId":"r",)"
            R"("harnessUserMessageId":"hu","harnessAssistantMessageId":"ha","solvanConversationId":"c"})");
}

TEST(PiProviderConfig, ModesFollowSafeTestThenInvocationMode) {
  ProviderConfig c;
  c.invocation_mode = "solvan";
  EXPECT_EQ(turn_mode(c), TurnMode::Solvan);
  // The mode name is matched by exact case, and a name that does not match gives Raw, not an
  // error.
  c.invocation_mode = "Solvan";
  EXPECT_EQ(turn_mode(c), TurnMode::Raw);
  c.invocation_mode = "solvan";
  // Safe test mode wins over the invocation mode, which still says "solvan" here.
  c.safe_test_mode = true;
  EXPECT_EQ(turn_mode(c), TurnMode::SafeTest);
}

TEST(PiProviderConfig, ReadsObjectsAndArrays) {
  using nlohmann::json;
  // The unknown member "x" is ignored and does not make the read fail.
  Result<ProviderConfig> object = read_provider_config(json::parse(
      R"({"command":"pi","args":["-v"],"useStdin":true,"safeTestMode":false,"invocationMode":"solvan","x":1})"));
  ASSERT_TRUE(object.ok()) << object.error();
  EXPECT_EQ(object->command, "pi");
  EXPECT_EQ(object->args, (Args{"-v"}));
  EXPECT_TRUE(object->use_stdin);
  EXPECT_EQ(object->invocation_mode, "solvan");

  // In an array the values go by position: command, args, useStdin, safeTestMode, invocationMode.
  // The fourth value here is the true that is checked below.
  Result<ProviderConfig> array = read_provider_config(json::parse(R"(["cat",[],false,true,"raw"])"));
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_TRUE(array->safe_test_mode);

  struct Case {
    std::string text;
    std::string error;
  };
  // Values are not converted, so "yes" is no boolean and 1 is no string. Arrays are read element
  // by element: [1,[],false] is too short as well, but the wrong type of its first element is met
  // first and is what gets reported.
  const std::vector<Case> refused = {
      {R"({"args":[],"useStdin":true,"safeTestMode":false,"invocationMode":"raw"})", "missing field `command`"},
      {R"({"command":"pi","args":[],"useStdin":"yes","safeTestMode":false,"invocationMode":"raw"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"command":"pi","args":[1],"useStdin":true,"safeTestMode":false,"invocationMode":"raw"})",
       "invalid type: integer `1`, expected a string"},
      {R"(["pi",[],false,true])", "invalid length 4, expected struct ProviderConfig with 5 elements"},
      {R"(["pi",[],false,true,"raw",1])", "invalid length 6, expected fewer elements in array"},
      {R"([1,[],false])", "invalid type: integer `1`, expected a string"},
      {R"("pi")", "invalid type: string \"pi\", expected struct ProviderConfig"},
  };
  for (const Case& c : refused) {
    Result<ProviderConfig> read = read_provider_config(json::parse(c.text));
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace quillmar
