/*
 * Drives a running harness over HTTP and checks its answers, its refusals, its events and its exit
 * status. The fixture starts a new process for each test, so a pending quit, the list of opened
 * URLs and the saved window geometry do not carry over. The quit tests that expect an event open
 * the stream before they post, then tell "the page was asked" from "the process ended" by reading
 * the event and polling the child.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "main/command_table.h"
#include "main/harness_fixture.h"
#include "support/files.h"

namespace quillmar::testing {
namespace {

using nlohmann::json;

class HarnessTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object per test, so the process starts before the test body
  // and is ended after it.
  HarnessProcess harness;
};

TEST_F(HarnessTest, AnswersCommandsAsThePageSeesThem) {
  // invoke throws on a status other than 200, so this also shows that an unknown command is
  // answered inside a normal reply.
  EXPECT_EQ(harness.invoke("Install_pi"), (json{{"ok", false}, {"error", "Command Install_pi not found"}}));
  EXPECT_EQ(harness.invoke("list_turn_journal"),
            (json{{"ok", false},
                  {"error",
                   "invalid args `journeyId` for command `list_turn_journal`: command list_turn_journal missing "
                   "required key journeyId"}}));
  // The other arguments are filled in, so that generation is the one left to object to: a negative
  // number, a fraction and a number given as a string.
  json leaf = {{"journeyId", "j"}, {"threadId", "t"}, {"sessionId", "s"}, {"sessionFile", "f"}};
  for (json generation : {json(-1), json(1.5), json("1")}) {
    json args = leaf;
    args["generation"] = generation;
    json answer = harness.invoke("inspect_pi_session_leaf", args);
    EXPECT_FALSE(answer["ok"].get<bool>());
    // rfind with position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(answer["error"].get<std::string>().rfind("invalid args `generation`", 0), 0u) << answer;
  }
  // An unknown member changes nothing.
  json plain = harness.invoke("list_turn_journal", {{"journeyId", "j"}});
  json extra = harness.invoke("list_turn_journal", {{"journeyId", "j"}, {"unknown", {1, 2, 3}}});
  EXPECT_EQ(plain, extra);
  EXPECT_EQ(plain, (json{{"ok", false}, {"error", "turn_journal_unavailable"}})) << "no home is bound";
}

// Each case changes one header and leaves the others at their defaults, so a 403 can be traced to
// that header. The case without headers carries the right token and shows that the request itself
// is accepted.
TEST_F(HarnessTest, RefusesForeignCallers) {
  struct Case {
    std::map<std::string, std::string> headers;
    int status;
  };
  std::string own = "127.0.0.1:" + std::to_string(harness.port());
  const Case cases[] = {
      {{}, 200},
      {{{"X-Quillmar-Token", "0123456789abcdef0123456789abcdef"}}, 403},
      {{{"X-Quillmar-Token", ""}}, 403},
      {{{"Host", "localhost:" + std::to_string(harness.port())}}, 403},
      {{{"Host", "evil.example"}}, 403},
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "http://" + own}}, 200},
  };
  // The empty token is dropped when the request is written, so that case sends no token header at
  // all. The localhost case has the right port and is still refused: the name must be the literal
  // 127.0.0.1.
  for (const auto& c : cases) {
    EXPECT_EQ(harness.post("/invoke/inspect_runtime_channel", "{}", c.headers).status, c.status);
  }
  // The body has to be a JSON object. `[1]` parses but is an array, and `{` does not parse; both
  // give 400, unlike a command error, which gives 200.
  EXPECT_EQ(harness.post("/invoke/inspect_runtime_channel", "[1]").status, 400);
  EXPECT_EQ(harness.post("/invoke/inspect_runtime_channel", "{").status, 400);
  EXPECT_EQ(harness.get("/events", {{"X-Quillmar-Token", "wrong"}}).status, 403);
  EXPECT_EQ(harness.get("/control/opened", {{"X-Quillmar-Token", "wrong"}}).status, 403);
}

TEST_F(HarnessTest, ServesTheEmbeddedPage) {
  // Calls http_request directly because harness.get would add the token; the page and its script
  // must load without one.
  HttpResponse page = http_request(harness.port(), "GET", "/", "", {});
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Quillmar Harness</title>"), std::string::npos);
  EXPECT_NE(page.body.find("<div id=\"root\"></div>"), std::string::npos);
  size_t script = page.body.find("/assets/index-");
  ASSERT_NE(script, std::string::npos);
  // Cuts the path out of the page up to the closing quote, so the test does not depend on the
  // characters after "index-". From `"/assets/index-ab.js"` it takes `/assets/index-ab.js`.
  std::string asset = page.body.substr(script, page.body.find('"', script) - script);
  EXPECT_EQ(http_request(harness.port(), "GET", asset, "", {}).status, 200);
  EXPECT_EQ(http_request(harness.port(), "GET", "/missing.js", "", {}).status, 404);
}

TEST_F(HarnessTest, QuitRequestsGoThroughThePage) {
  // Opened before the request, as the constructor returns once the stream is connected and the
  // event then cannot be missed.
  EventStream events(harness.port(), harness.token());
  auto r = harness.post("/control/exit-request", R"({"code":null})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body), (json{{"exiting", false}}));
  auto event = events.next(10);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(*event, (json{{"event", "solvan-desktop-quit-requested"}, {"payload", nullptr}}));
  // The first request only asks the page; the process must still be running here.
  EXPECT_FALSE(harness.process().try_wait().has_value());
  // A second request while the page decides exits with 0.
  harness.post("/control/exit-request", R"({"code":null})");
  auto status = harness.wait_exit(10);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (ExitStatus{0, 0}));
}

TEST_F(HarnessTest, ExitsWithTheRequestedCodeAndEndsOnSigterm) {
  // A request with a code exits at once with that code, without the question to the page that a
  // null code leads to.
  harness.post("/control/exit-request", R"({"code":3})");
  auto status = harness.wait_exit(10);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 3);

  // The fixture's own harness has ended by now, so the signal needs a second one.
  HarnessProcess other;
  ASSERT_TRUE(other.process().kill(SIGTERM).ok());
  auto ended = other.wait_exit(10);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, (ExitStatus{0, 0}));
}

// The quit flag table, end to end.
TEST_F(HarnessTest, SecondRequestExitsAfterWritingThePendingGeometry) {
  EventStream events(harness.port(), harness.token());
  // The first move is written at once; the second, 400 ms later at the
  // earliest, stays pending until the exit request writes it.
  harness.post("/control/window", R"({"event":"move","x":10,"y":20})");
  harness.post("/control/window", R"({"event":"resize","width":1200,"height":800})");
  harness.post("/control/exit-request", R"({"code":null})");
  ASSERT_TRUE(events.next(10).has_value());
  // Takes the full second when it passes, since the absence of an event shows only by waiting. It
  // covers the move and the resize too: neither may send an event to the page.
  EXPECT_FALSE(events.next(1).has_value()) << "the page is asked once";
  EXPECT_FALSE(harness.process().try_wait().has_value());
  harness.post("/control/exit-request", R"({"code":null})");
  auto status = harness.wait_exit(10);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (ExitStatus{0, 0}));
  auto saved = read_bounded_file(harness.home() / ".local/share/com.solvanloom.quillmar/window-geometry.json", 4096);
  ASSERT_TRUE(saved.ok()) << saved.error();
  // Compared as text, so key order and spacing count. The position comes from the move and the
  // size from the resize, which shows that the later event keeps the earlier one's values.
  EXPECT_EQ(*saved, R"({"schemaVersion":"1.0.0","window":{"height":800,"width":1200,"x":10,"y":20}})");
}

// The menu entry and an exit request share one pending question. Without the cancel the request
// after it would be the second and end the process; with it, the page gets a new event and the
// process goes on.
TEST_F(HarnessTest, CancelThenRequestAsksAgain) {
  EventStream events(harness.port(), harness.token());
  harness.post("/control/menu", R"({"id":"solvan-desktop-quit"})");
  ASSERT_TRUE(events.next(10).has_value());
  EXPECT_EQ(harness.invoke("cancel_desktop_quit"), (json{{"ok", true}, {"result", nullptr}}));
  harness.post("/control/exit-request", R"({"code":null})");
  auto again = events.next(10);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)["event"], "solvan-desktop-quit-requested");
  EXPECT_FALSE(harness.process().try_wait().has_value());
}

TEST_F(HarnessTest, ConfirmWithoutRequestExitsZero) {
  // The answer must arrive whole before the process ends, since invoke parses it.
  EXPECT_EQ(harness.invoke("confirm_desktop_quit"), (json{{"ok", true}, {"result", nullptr}}));
  auto status = harness.wait_exit(10);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (ExitStatus{0, 0}));
}

TEST_F(HarnessTest, OpensOnlyNormalizedWebUrls) {
  // Covers three changes at once: the outer spaces go, the scheme and host become lower case, and
  // the empty path becomes "/".
  json ok = harness.invoke("open_external_url", {{"url", "  HTTPS://Example.COM  "}});
  EXPECT_EQ(ok, (json{{"ok", true}, {"result", nullptr}}));
  for (std::string url : {"mailto:a@b", "file:///x", "about:blank", "", "hello world", "https://", "http://a b/"}) {
    EXPECT_EQ(harness.invoke("open_external_url", {{"url", url}}),
              (json{{"ok", false}, {"error", "Unsupported external URL."}}))
        << url;
  }
  // Read after the refused URLs, so the single entry also proves that none of them was opened.
  EXPECT_EQ(json::parse(harness.get("/control/opened").body),
            json::array({{{"kind", "open"}, {"target", "https://example.com/"}}}));
}

TEST_F(HarnessTest, ControlEndpoints) {
  // Before anything is opened the answer is an empty array, not null.
  EXPECT_EQ(json::parse(harness.get("/control/opened").body), json::array());
  EXPECT_EQ(harness.post("/control/dialog-answers", R"({"answers":["/tmp/x",null]})").status, 200);
  EXPECT_EQ(harness.post("/control/dialog-answers", R"({"answers":3})").status, 400);
  // An unknown menu id is accepted and has no effect, while an unknown path gives 404 and an
  // unknown window event 400.
  EXPECT_EQ(harness.post("/control/menu", R"({"id":"something-else"})").status, 200);
  EXPECT_FALSE(harness.process().try_wait().has_value());
  EXPECT_EQ(harness.post("/control/nothing", "{}").status, 404);
  EXPECT_EQ(harness.post("/control/window", R"({"event":"fly"})").status, 400);
  EXPECT_EQ(harness.post("/control/window", R"({"event":"resize","width":-1})").status, 400);
}

}  // namespace
}  // namespace quillmar::testing
