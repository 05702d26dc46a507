/*
 * Checks how a page's call is read, mainly that a repeated JSON key is refused and not settled by
 * keeping one of the values. One test sends the same repeat through the window's reader and
 * through a live harness and expects the same text from both. The two table tests call the readers
 * directly: read_page_call for whole messages and read_command_args for bare request bodies.
 */
#include <gtest/gtest.h>

#include "main/harness_fixture.h"
#include "main/page_call.h"

namespace quillmar {
namespace {

using nlohmann::json;

// Both entries are compared with this one text, so a change of wording in one of them alone fails
// the test.
constexpr char kRepeated[] = "invalid args `journeyId` for command `list_turn_journal`: duplicate key `journeyId`";

// The two entries of a page's call: the window reads the whole message, the
// harness the request body of /invoke/<command>.
TEST(PageCall, BothEntriesRefuseARepeatedKey) {
  PageCall window = read_page_call(R"({"command":"list_turn_journal","args":{"journeyId":"a","journeyId":"b"}})");
  // The call is still recognised as a command; the refusal sits in args, so the caller knows which
  // command to answer for.
  EXPECT_EQ(window.kind, PageCall::Kind::Command);
  ASSERT_FALSE(window.args.ok());
  EXPECT_EQ(window.args.error(), kRepeated);

  testing::HarnessProcess harness;
  // Posted as raw text because a json object holds a key once, so invoke() could not send the
  // repeat.
  testing::HttpResponse answer = harness.post("/invoke/list_turn_journal", R"({"journeyId":"a","journeyId":"b"})");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(json::parse(answer.body), (json{{"ok", false}, {"error", kRepeated}}));
}

TEST(PageCall, ReadsTheWindowsMessages) {
  struct Case {
    const char* text;
    PageCall::Kind kind;
    const char* name;
    json args;            // when read
    const char* refused;  // the refusal's text otherwise
  };
  // Arguments that are absent or not an object read as an empty object here, whereas a harness
  // body of `[1]` is rejected. A refusal names the top-level argument and then the repeated key:
  // for config.a.k these are `config` and `k`, and for a repeat at the top level both are the
  // same. Shell calls are worded as commands too.
  const Case cases[] = {
      {R"({"command":"c","args":{"a":1,"b":[1,{"x":2}]}})",
       PageCall::Kind::Command,
       "c",
       {{"a", 1}, {"b", {1, {{"x", 2}}}}},
       nullptr},
      {R"({"command":"c"})", PageCall::Kind::Command, "c", json::object(), nullptr},
      {R"({"command":"c","args":[1]})", PageCall::Kind::Command, "c", json::object(), nullptr},
      {R"({"shell":"window.show","args":{}})", PageCall::Kind::Shell, "window.show", json::object(), nullptr},
      // A repeat inside an argument names that argument.
      {R"({"command":"c","args":{"config":{"a":{"k":1,"k":2}}}})", PageCall::Kind::Command, "c", nullptr,
       "invalid args `config` for command `c`: duplicate key `k`"},
      // The same key in sibling objects is no repeat.
      {R"({"command":"c","args":{"a":{"k":1},"b":{"k":2},"l":[{"k":1},{"k":2}]}})",
       PageCall::Kind::Command,
       "c",
       {{"a", {{"k", 1}}}, {"b", {{"k", 2}}}, {"l", {{{"k", 1}}, {{"k", 2}}}}},
       nullptr},
      {R"({"command":"c","args":{},"args":{"a":1}})", PageCall::Kind::Command, "c", nullptr,
       "invalid args `args` for command `c`: duplicate key `args`"},
      {R"({"shell":"s","args":{"p":1,"p":1}})", PageCall::Kind::Shell, "s", nullptr,
       "invalid args `p` for command `s`: duplicate key `p`"},
      {R"({"command":7})", PageCall::Kind::Malformed, "", nullptr, nullptr},
      {R"([{"command":"c"}])", PageCall::Kind::Malformed, "", nullptr, nullptr},
      {R"({"command":"c")", PageCall::Kind::Malformed, "", nullptr, nullptr},
      {"", PageCall::Kind::Malformed, "", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // Adds the message to a failure's output, as the cases share the same checks.
    SCOPED_TRACE(c.text);
    PageCall call = read_page_call(c.text);
    EXPECT_EQ(call.kind, c.kind);
    // A malformed message has no name or arguments to rely on, so just its kind is checked.
    if (c.kind == PageCall::Kind::Malformed) continue;
    EXPECT_EQ(call.name, c.name);
    // A case with a null `refused` expects arguments; otherwise the text must match exactly.
    if (c.refused != nullptr) {
      ASSERT_FALSE(call.args.ok());
      EXPECT_EQ(call.args.error(), c.refused);
    } else {
      ASSERT_TRUE(call.args.ok()) << call.args.error();
      EXPECT_EQ(*call.args, c.args);
    }
  }
}

TEST(PageCall, ReadsTheHarnesssBodies) {
  struct Case {
    const char* text;
    bool object;
    json args;
    const char* refused;
  };
  // An empty body counts as an object without members. A repeated key leaves `object` true and
  // puts the error in args, so it stays apart from a body that is no object or does not parse.
  const Case cases[] = {
      {"", true, json::object(), nullptr},
      {R"({"journeyId":"a"})", true, {{"journeyId", "a"}}, nullptr},
      {R"({"a":{"k":1,"k":2}})", true, nullptr, "invalid args `a` for command `cmd`: duplicate key `k`"},
      {"[1]", false, nullptr, nullptr},
      {"{", false, nullptr, nullptr},
      {"\"text\"", false, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // "cmd" serves only to fill the command's name in the refusal.
    ArgsReading reading = read_command_args("cmd", c.text);
    EXPECT_EQ(reading.object, c.object);
    // For a body that is not an object the args are not examined; the harness answers such bodies
    // with 400.
    if (!c.object) continue;
    if (c.refused != nullptr) {
      ASSERT_FALSE(reading.args.ok());
      EXPECT_EQ(reading.args.error(), c.refused);
    } else {
      ASSERT_TRUE(reading.args.ok()) << reading.args.error();
      EXPECT_EQ(*reading.args, c.args);
    }
  }
}

}  // namespace
}  // namespace quillmar
