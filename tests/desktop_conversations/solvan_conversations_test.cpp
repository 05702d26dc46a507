/*
 * Checks the listing and renaming of a journey's Solvan conversations and the refusal to recall
 * one in a terminal. The first fixture puts a scripted host behind the commands, so its tests
 * compare the exact requests sent and show which inputs are turned away before a request goes out.
 * The second runs the staged host on a real memory.db with two conversations made at set-up, so
 * its tests can read titles back after a rename. Both go through the dispatcher, and many checks
 * compare the compact answer or the error as text.
 */
#include "desktop_conversations/solvan_conversations.h"

#include <filesystem>
#include <string>

#include "conversation_authority/catalog.h"
#include "conversation_authority/catalog_fixture.h"
#include "desktop_conversations/conversation_titles.h"
#include "gtest/gtest.h"
#include "home_setup/home_setup_fixture.h"
#include "journey_ids/journey_ids.h"
#include "main/app_calls.h"
#include "main/command_table.h"
#include "main/dispatcher.h"
#include "solvan_host_bridge/conversation_calls.h"
#include "solvan_host_bridge/journey_calls.h"
#include "solvan_host_bridge/scripted_host_fixture.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
namespace bridge = solvan_host_bridge;

// Folds an answer and an error into one string, so one comparison checks either, and an unexpected
// success prints its JSON in the failure.
std::string text(const Result<ordered_json>& r) { return r.ok() ? write_compact(*r) : r.error(); }

// ---- What reaches the host, from a scripted one ----

class SolvanConversationRequests : public testing::ScriptedHostTest {
 protected:
  void SetUp() override {
    ScriptedHostTest::SetUp();
    fs::create_directories(*app.bound_home().app_data());
  }

  Result<ordered_json> run(const std::string& command, const nlohmann::json& args) {
    return run_command(app, *find_command(command), args);
  }
};

TEST_F(SolvanConversationRequests, TheLimitIsCheckedHereAndSentAsANumber) {
  host.answer("listJourneyConversations", ordered_json::array());
  // 0 and 101 lie just outside the accepted range of 1 to 100; 65535 is far beyond it.
  for (int limit : {0, 101, 65535}) {
    EXPECT_EQ(text(run("load_solvan_conversation_catalog", {{"journeyId", "garden"}, {"limit", limit}})),
              kSolvanCatalogLimitInvalid)
        << limit;
  }
  EXPECT_TRUE(host.requests().empty());
  EXPECT_EQ(text(run("load_solvan_conversation_catalog", {{"journeyId", "garden/"}, {"limit", 5}})),
            kJourneyIdUnsupported);
  EXPECT_TRUE(host.requests().empty());

  ASSERT_TRUE(run("load_solvan_conversation_catalog", {{"journeyId", "garden"}, {"limit", 30}}).ok());
  // Compared as text, so member order counts and 30 must arrive as a bare number, not as a string.
  EXPECT_EQ(host.last_params(), R"({"request":{"journeyId":"garden","limit":30},"dbPath":"/homes/one/memory.db"})");
}

TEST_F(SolvanConversationRequests, ARenameSendsTheNormalForm) {
  // The rename lists the journey's conversations first, to see whether the title is taken, so both
  // methods need an answer. The empty list means that no title is in the way.
  host.answer("listJourneyConversations", ordered_json::array());
  host.answer("renameConversation",
              {{"conversationId", "conv-0001"}, {"journeyId", "garden"}, {"title", "Raised beds"}});
  Result<ordered_json> renamed =
      run("rename_solvan_conversation",
          {{"journeyId", "garden"}, {"conversationId", "conv-0001"}, {"title", "  Raised\t\tbeds \n"}});
  ASSERT_TRUE(renamed.ok()) << renamed.error();
  EXPECT_EQ(host.last_params(),
            R"({"request":{"conversationId":"conv-0001","journeyId":"garden","title":"Raised beds"},)"
            R"("dbPath":"/homes/one/memory.db"})");
  ASSERT_EQ(host.requests().size(), 2u);
  EXPECT_EQ(host.requests()[0]["method"], "listJourneyConversations");
  EXPECT_EQ(host.requests()[0]["params"]["request"]["limit"], 100);
}

TEST_F(SolvanConversationRequests, RenameRefusalsComeBeforeTheHost) {
  struct Case {
    nlohmann::json args;
    std::string expected;
  };
  // In turn: a blank inside the id, an empty id, a title with nothing left once spaces and the
  // no-break space (bytes C2 A0) are trimmed, a title of 161 characters, and a dot in the journey
  // id.
  const Case cases[] = {
      {{{"journeyId", "garden"}, {"conversationId", "conv 0001"}, {"title", "Beds"}},
       std::string(kSessionIdUnsupported)},
      {{{"journeyId", "garden"}, {"conversationId", ""}, {"title", "Beds"}}, std::string(kSessionIdUnsupported)},
      {{{"journeyId", "garden"}, {"conversationId", "conv-0001"}, {"title", " \xC2\xA0 "}},
       std::string(kSolvanTitleInvalid)},
      {{{"journeyId", "garden"}, {"conversationId", "conv-0001"}, {"title", std::string(161, 'b')}},
       std::string(kSolvanTitleInvalid)},
      {{{"journeyId", "garden.beds"}, {"conversationId", "conv-0001"}, {"title", "Beds"}},
       std::string(kJourneyIdUnsupported)},
  };
  for (const Case& c : cases) EXPECT_EQ(text(run("rename_solvan_conversation", c.args)), c.expected) << c.args;
  EXPECT_TRUE(host.requests().empty());
}

TEST_F(SolvanConversationRequests, TerminalRecallIsRefusedWithoutAHostCall) {
  // The second set of arguments has a malformed journey id and an empty conversation id yet gets
  // the same message, so the refusal does not depend on the arguments.
  for (const nlohmann::json& args :
       {nlohmann::json{{"journeyId", "garden"}, {"conversationId", "conv-0001"}, {"messageLimit", 20}},
        nlohmann::json{{"journeyId", "not a journey"}, {"conversationId", ""}, {"messageLimit", 0}}}) {
    EXPECT_EQ(text(run("open_solvan_conversation_in_terminal", args)), kTerminalRecallUnavailable) << args;
  }
  EXPECT_TRUE(host.requests().empty());
  EXPECT_TRUE(desktop.opened.empty());
}

// ---- Against the host the build staged, with a real memory.db ----

class SolvanConversationCommands : public testing::HomeSetupFixture {
 protected:
  void SetUp() override {
    HomeSetupFixture::SetUp();
    // create_home() asserts inside a helper, which by itself would not stop this set-up; the
    // wrapper does.
    ASSERT_NO_FATAL_FAILURE(create_home());
    Result<std::string> titled =
        bridge::ensure_conversation(testing::host_call(app), "/sessions/one.jsonl", "home", "Planting");
    ASSERT_TRUE(titled.ok()) << titled.error();
    planting = *titled;
    Result<std::string> untitled =
        bridge::ensure_conversation(testing::host_call(app), "/sessions/two.jsonl", "home", "");
    ASSERT_TRUE(untitled.ok()) << untitled.error();
    blank = *untitled;
  }

  Result<ordered_json> list(int limit) {
    return run("load_solvan_conversation_catalog", {{"journeyId", "home"}, {"limit", limit}});
  }
  Result<ordered_json> rename(const std::string& id, const std::string& title) {
    return run("rename_solvan_conversation", {{"journeyId", "home"}, {"conversationId", id}, {"title", title}});
  }
  // The title the host lists for `id`.
  std::string listed_title(const std::string& id) {
    Result<ordered_json> listed = list(100);
    // A failed listing comes back as its error text and a missing id as a fixed phrase, so a title
    // comparison fails with the reason in view.
    if (!listed) return listed.error();
    for (const ordered_json& entry : (*listed)["entries"]) {
      if (entry["conversationId"] == id) return entry["title"];
    }
    return "(not listed)";
  }

  std::string planting, blank;
};

TEST_F(SolvanConversationCommands, ListsTheJourneysConversations) {
  for (int limit : {1, 100}) {
    Result<ordered_json> listed = list(limit);
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_EQ((*listed)["operation"], "catalog");
    EXPECT_EQ((*listed)["journeyId"], "home");
    // Two conversations exist, so a limit of 1 has to cut the list and 100 has to leave it whole.
    EXPECT_EQ((*listed)["entries"].size(), limit == 1 ? 1u : 2u);
  }
  EXPECT_EQ(listed_title(planting), "Planting");
  EXPECT_EQ(listed_title(blank), bridge::kUntitledConversation);
  EXPECT_EQ(text(list(0)), kSolvanCatalogLimitInvalid);
  EXPECT_EQ(text(list(101)), kSolvanCatalogLimitInvalid);
}

TEST_F(SolvanConversationCommands, ARenameStoresTheNormalFormInTheHome) {
  Result<ordered_json> renamed = rename(blank, "  Raised\tbeds  ");
  ASSERT_TRUE(renamed.ok()) << renamed.error();
  EXPECT_EQ(write_compact(*renamed),
            R"({"schemaVersion":"1.0.0","operation":"rename","status":"ok","journeyId":"home",)"
            R"("conversationId":")" +
                blank + R"(","title":"Raised beds"})");
  EXPECT_EQ(listed_title(blank), "Raised beds");

  EXPECT_TRUE(rename(planting, "PLANTING").ok());  // its own title, in another case
  EXPECT_EQ(listed_title(planting), "PLANTING");
  // Blanks are folded and case is ignored: this becomes "raised BEDS", which matches the "Raised
  // beds" now held by the other conversation.
  EXPECT_EQ(text(rename(planting, "raised  BEDS")), kAssociatedTitleTaken);
  EXPECT_EQ(listed_title(planting), "PLANTING");
}

TEST_F(SolvanConversationCommands, ARenameKeepsClearOfTheDesktopConversationsTitles) {
  BoundHome home = app.bound_home();
  const fs::path path = *desktop_conversation_catalog_path_at(*home.state_dir(), "home");
  fs::create_directories(path.parent_path());
  ordered_json entry = testing::catalog_entry("conversation-a", "thread-a", "home");
  entry["title"] = "Compost heap";
  // Puts a desktop conversation titled "Compost heap" into the catalog file; renames are checked
  // against it as well as against the host's titles.
  testing::write_file(path, serialize_desktop_conversation_catalog(testing::catalog_of({entry}, "home")));
  const std::string before = testing::read_text(path);

  EXPECT_EQ(text(rename(planting, "compost HEAP")), kDesktopTitleTaken);
  EXPECT_EQ(listed_title(planting), "Planting");
  // Sharing a first word with "Compost heap" is no clash.
  EXPECT_TRUE(rename(planting, "Compost").ok());
  EXPECT_EQ(testing::read_text(path), before);

  // A catalog that does not parse stops the rename; going on would skip the check against its
  // titles.
  testing::write_file(path, "{");
  EXPECT_EQ(text(rename(planting, "Beds")), kCatalogInvalid);
}

TEST_F(SolvanConversationCommands, TheHostsOwnRefusalsPassOn) {
  EXPECT_EQ(text(rename("conv-not-here", "Beds")), bridge::kCatalogRejected);
  EXPECT_EQ(text(rename("short", "Beds")), bridge::kCatalogRejected);  // not a Solvan id
  EXPECT_NE(text(list(5)).find("\"entries\""), std::string::npos);
  // The journey id is well formed but the test made no such journey, so it asks for a refusal
  // without fixing its text.
  Result<ordered_json> unknown = run("load_solvan_conversation_catalog", {{"journeyId", "orchard"}, {"limit", 5}});
  EXPECT_FALSE(unknown.ok());
}

}  // namespace
}  // namespace quillmar
