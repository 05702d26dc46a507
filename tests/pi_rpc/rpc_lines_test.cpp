/*
 * Pins the bytes of the lines sent to Pi and the reading of the lines that come back. The sending
 * half builds steering-mode, prompt and steer lines, each checked as a complete string with its
 * closing line feed, or as the exact error when the id or text is refused. The receiving half goes
 * through `observe_line`, which sorts one line into a kind, and `json_lines_last_first`, which
 * splits a whole output. Bad input on that half is classified or dropped; it does not surface as
 * an error.
 */
#include "pi_rpc/rpc_lines.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace quillmar {
namespace {

TEST(PiRpcRequestId, TheAlphabetAndTheBound) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The two long ids stand on either side of the bound: 256 bytes pass, 257 fail. The accented
  // letter is refused because its two UTF-8 bytes lie outside the ASCII alphabet.
  const std::vector<Case> cases = {
      {std::string(256, 'a'), true},
      {"Az09-.:_", true},
      {std::string(257, 'a'), false},
      {"", false},
      {"a b", false},
      {"a/b", false},
      {"caf\xC3\xA9", false},
      {"a\nb", false},
  };
  for (const Case& c : cases) {
    Status status = validate_request_id(c.id);
    EXPECT_EQ(status.ok(), c.valid) << c.id;
    // A bad length and a bad byte share one error, so callers cannot tell them apart.
    if (!status.ok()) {
      EXPECT_EQ(status.error(), kRequestIdInvalid);
    }
  }
}

TEST(PiRpcLines, SteeringModeLineIsCompactInKeyOrder) {
  Result<std::string> line = one_at_a_time_line("r1");
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, "{\"id\":\"steering-mode-r1\",\"type\":\"set_steering_mode\",\"mode\":\"one-at-a-time\"}\n");
}

TEST(PiRpcLines, TheRunIdMustFitTheIdBoundAfterItsPrefix) {
  // The prefix `steering-mode-` takes 14 of the 256 bytes an id may have: 14 + 242 = 256 still
  // fits, while 243 makes 257.
  EXPECT_TRUE(one_at_a_time_line(std::string(242, 'r')).ok());
  Result<std::string> too_long = one_at_a_time_line(std::string(243, 'r'));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), kRequestIdInvalid);
  EXPECT_EQ(one_at_a_time_line("run 1").error(), kRequestIdInvalid);
}

TEST(PiRpcLines, PromptIsSentUntrimmedAndEscapedOnlyWhereJsonMust) {
  Result<std::string> line = prompt_line("prompt-r1", "  word  ");
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, "{\"id\":\"prompt-r1\",\"type\":\"prompt\",\"message\":\"  word  \"}\n");

  // The input holds both a backslash followed by `t` and a real tab. The first must come out as
  // `\\t` and the second as `\t`; the two UTF-8 bytes of the umlaut and the slash pass through
  // unescaped.
  Result<std::string> escaped = prompt_line("p", "q\"b\\t\tu\xC3\xBC/\x01\n");
  ASSERT_TRUE(escaped.ok());
  EXPECT_EQ(*escaped, "{\"id\":\"p\",\"type\":\"prompt\",\"message\":\"q\\\"b\\\\t\\tu\xC3\xBC/\\u0001\\n\"}\n");
  // The line feed that ends the line is the only one in it.
  EXPECT_EQ(escaped->find('\n'), escaped->size() - 1);
}

TEST(PiRpcLines, BlankPromptsAndBadIdsAreRefused) {
  // The last three bytes are U+3000, the ideographic space, so blankness is judged by Unicode
  // white space and not by ASCII alone.
  EXPECT_EQ(prompt_line("p", " \t\n\xE3\x80\x80").error(), kPromptPacketEmpty);
  EXPECT_EQ(prompt_line("bad id", "hello").error(), kRequestIdInvalid);
}

TEST(PiRpcLines, SteerTextIsTrimmedAndBounded) {
  struct Case {
    std::string text;
    std::string expected;  // the message, or the error
    bool ok;
  };
  // One character of four bytes. Repeated 16384 times it makes 65536 bytes and is still accepted,
  // which shows that the bound counts characters, while 16385 ASCII letters are one too many.
  const std::string four_byte = "\xF0\x9F\x98\x80";
  std::string max_chars;
  for (int i = 0; i < 16384; ++i) max_chars += four_byte;
  // The slash is looked for after trimming, so leading blanks cannot hide a command. Text that is
  // nothing but white space trims to zero characters and falls under the range error.
  const std::vector<Case> cases = {
      {"  go on \n", "go on", true},
      {"   /skill:x", std::string(kSteeringCommandRefused), false},
      {"/compact", std::string(kSteeringCommandRefused), false},
      {" \t\n ", std::string(kSteeringTextOutOfRange), false},
      {std::string(16385, 'a'), std::string(kSteeringTextOutOfRange), false},
      {max_chars, max_chars, true},
  };
  for (const Case& c : cases) {
    Result<std::string> line = steer_line("req-1", c.text);
    ASSERT_EQ(line.ok(), c.ok) << c.text.substr(0, 20);
    if (c.ok) {
      // The expected message is pasted in unescaped, so a new accepted case must not contain
      // characters that JSON escapes.
      EXPECT_EQ(*line, "{\"id\":\"req-1\",\"type\":\"steer\",\"message\":\"" + c.expected + "\"}\n");
    } else {
      EXPECT_EQ(line.error(), c.expected);
    }
  }
  EXPECT_EQ(steer_line("", "hi").error(), kRequestIdInvalid);
}

TEST(PiRpcObserve, ClassifiesEachLine) {
  using Kind = RpcObservation::Kind;
  struct Case {
    std::string line;
    Kind kind;
  };
  // A response needs a string id, a string command and a boolean success; one missing or of
  // another type makes the line `Other`. Surrounding white space and CR LF are tolerated, but text
  // after the object is not.
  const std::vector<Case> cases = {
      {R"({"type":"agent_settled","extra":1})", Kind::AgentSettled},
      {"{\"type\":\"agent_settled\"}\r\n", Kind::AgentSettled},
      {R"( {"type":"agent_settled"} )", Kind::AgentSettled},
      {R"({"type":"agent_settled "})", Kind::Other},
      {R"({"type":"response","id":"a","command":"steer","success":true})", Kind::Response},
      {R"({"type":"response","id":"a","command":"steer","success":"true"})", Kind::Other},
      {R"({"type":"response","id":"a","success":true})", Kind::Other},
      {R"({"type":"response","command":"steer","success":true})", Kind::Other},
      {R"({"type":"response","id":1,"command":"steer","success":true})", Kind::Other},
      {R"({"type":"message_update"})", Kind::Other},
      {R"({"id":"a"})", Kind::Other},
      {"not json", Kind::Other},
      {"[1,2]", Kind::Other},
      {"", Kind::Other},
      {R"({"type":"agent_settled"} trailing)", Kind::Other},
  };
  for (const Case& c : cases) EXPECT_EQ(observe_line(c.line).kind, c.kind) << c.line;
}

TEST(PiRpcObserve, ResponsesCarryTheirFieldsAndOnlyATextError) {
  RpcObservation ok = observe_line(R"({"type":"response","id":"s1","command":"steer","success":true})");
  ASSERT_TRUE(ok.response);
  EXPECT_EQ(ok.response->id, "s1");
  EXPECT_EQ(ok.response->command, "steer");
  EXPECT_TRUE(ok.response->success);
  EXPECT_FALSE(ok.response->error);

  RpcObservation refused =
      observe_line(R"({"type":"response","id":"s2","command":"steer","success":false,"error":"busy"})");
  ASSERT_TRUE(refused.response);
  EXPECT_FALSE(refused.response->success);
  EXPECT_EQ(refused.response->error, "busy");

  RpcObservation numeric = observe_line(R"({"type":"response","id":"s3","command":"steer","success":false,"error":7})");
  // The kind is asserted first because the next line reads through `response`. An error that is
  // not text is dropped without costing the line its place as a response.
  ASSERT_EQ(numeric.kind, RpcObservation::Kind::Response);
  EXPECT_FALSE(numeric.response->error);

  // Pi's JavaScript writes a lone surrogate escape as it is: the response
  // still counts, the surrogate read as U+FFFD.
  RpcObservation cut =
      observe_line(R"({"type":"response","id":"s4","command":"steer","success":false,"error":"cut \ud83d"})");
  ASSERT_EQ(cut.kind, RpcObservation::Kind::Response);
  EXPECT_EQ(cut.response->error, "cut \xEF\xBF\xBD");
  const std::vector<ordered_json> lines = json_lines_last_first(R"({"type":"response","data":{"summary":"\udc00"}})");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["data"]["summary"], "\xEF\xBF\xBD");
}

TEST(PiRpcOutput, JsonLinesComeLastFirstWithoutCrAndWithInvalidBytesReplaced) {
  // Seven pieces, of which four survive: the text, the empty line and the object with trailing
  // words fall out. The last piece counts although no line feed ends it.
  const std::string output = "{\"n\":1}\r\nnot json\n\n[2]\n{\"t\":\"a\xff\"}\n{\"n\":3} trailing\n{\"n\":4}";
  std::vector<ordered_json> lines = json_lines_last_first(output);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], (ordered_json{{"n", 4}}));
  EXPECT_EQ(lines[1], (ordered_json{{"t", "a\xEF\xBF\xBD"}}));
  EXPECT_EQ(lines[2], ordered_json::array({2}));
  EXPECT_EQ(lines[3], (ordered_json{{"n", 1}}));
  EXPECT_TRUE(json_lines_last_first("").empty());
}

}  // namespace
}  // namespace quillmar
