// The staged host program, started by the core against a fresh home: every
// catalogue method answers with the members its callers read.
#include <gtest/gtest.h>

#include "common/build_dir.h"
#include "common/fake_desktop.h"
#include "common/temp_folder.h"
#include "main/app.h"
#include "main/harness_fixture.h"
#include "solvan_home/marked_home.h"
#include "solvan_host_bridge/solvan_host_bridge.h"
#include "support/process_init.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
namespace bridge = solvan_host_bridge;

// Gives each test its own App and a newly created home in a temporary folder, plus helpers that
// send requests for that home.
class RealHostTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, not once per test.
  static void SetUpTestSuite() { init_process(); }

  void SetUp() override {
    // Points the host lookup at the build tree. This has to be in place before the first request
    // below, which needs the host program.
    app.states().solvan_host.resources = []() -> Result<fs::path> {
      return testing::build_dir() / "share" / "quillmar";
    };
    // Uses the call without a home because none exists yet; the path to create travels inside the
    // request.
    HostResult created = bridge::request_without_home(
        app.states().solvan_host, "createMarkedHome",
        {{"request", {{"homePath", (temp.path() / "home").string()}, {"userName", "ada"}}}});
    ASSERT_TRUE(created.ok()) << diagnostic(created.error());
    for (const char* key : {"homePath", "dbPath", "homeId", "createdAt"}) {
      EXPECT_TRUE(created.value().contains(key)) << key;
    }
    // Opens the folder separately from the host's reply, so the matching homeId shows that both
    // see the same home. The later requests use the root, database and id read here, so home must
    // be filled before call is used.
    auto marked = MarkedHome::open(temp.path() / "home");
    ASSERT_TRUE(marked.ok()) << marked.error();
    home = HostHome{marked->root, marked->database, marked->home_id};
    EXPECT_EQ(created.value()["homeId"], home.home_id);
  }

  // Puts the request under "request" and leaves extra members beside it, as with apiKey for
  // deliverSolvanContext. A failure is recorded without stopping the test, since a fatal assertion
  // can't be used in a function that returns a value. The caller then gets null JSON, whose
  // missing members fail the checks that follow.
  ordered_json call(std::string_view method, ordered_json request, ordered_json extra = ordered_json::object()) {
    extra["request"] = std::move(request);
    HostResult r = bridge::request_for(host_access(), home, method, std::move(extra));
    EXPECT_TRUE(r.ok()) << method << ": " << (r.ok() ? "" : diagnostic(r.error()));
    return r.ok() ? r.value() : ordered_json();
  }

  // The shared host, with the binding as it is now.
  bridge::HostAccess host_access() {
    // Kept in a member so that the snapshot outlives this function. The next call destroys and
    // replaces it, so take a new access for each request instead of holding on to one.
    call_home.emplace(app.bound_home());
    return {app.states().solvan_host, *call_home};
  }

  // Declared before app, which is built from it and so must be destroyed first.
  testing::FakeDesktop desktop;
  App app{desktop};
  testing::TempFolder temp;
  HostHome home;
  std::optional<BoundHome> call_home;
};

// One long chain in which later steps use the ids, timestamps and Journeys of earlier ones, so the
// order matters.
TEST_F(RealHostTest, AnswersEveryCatalogueMethod) {
  HostResult read = bridge::request_for(host_access(), home, "readJourneyTree", ordered_json::object());
  ASSERT_TRUE(read.ok()) << diagnostic(read.error());
  ordered_json tree = read.value();
  ASSERT_TRUE(tree["roots"].is_array());
  // A new home starts with a single root, whose id serves as the parent of the Journeys added
  // below.
  ASSERT_EQ(tree["roots"].size(), 1u);
  ordered_json root = tree["roots"][0];
  for (const char* key : {"id", "name", "status", "createdAt", "updatedAt"}) EXPECT_TRUE(root.contains(key)) << key;

  ordered_json added = call("addJourney", {{"slug", "garden"},
                                           {"name", "Garden"},
                                           {"description", "Raised beds, paths and the compost corner"},
                                           {"parentId", root["id"]}});
  ASSERT_TRUE(added.contains("journey"));
  ordered_json updated =
      call("updateJourney",
           {{"journeyId", "garden"}, {"expectedUpdatedAt", added["journey"]["updatedAt"]}, {"name", "Kitchen garden"}});
  EXPECT_EQ(updated["journey"]["name"], "Kitchen garden");
  // Sends the timestamp from before the update that just succeeded, so the host must refuse it as
  // out of date. It bypasses call, which would record the expected refusal as a test failure.
  HostResult stale = bridge::request_for(
      host_access(), home, "updateJourney",
      {{"request",
        {{"journeyId", "garden"}, {"expectedUpdatedAt", added["journey"]["updatedAt"]}, {"name", "Again"}}}});
  ASSERT_FALSE(stale.ok());
  const auto* rejected = stale.error().as<SolvanHostError::Rejected>();
  ASSERT_NE(rejected, nullptr);
  EXPECT_EQ(rejected->reason, "journey_changed");

  ordered_json conversation = call("ensureConversation", {{"interface", "quillmar-harness"},
                                                          {"journeyId", "garden"},
                                                          {"sessionId", "/sessions/one.jsonl"},
                                                          {"title", "Planting"}});
  ASSERT_TRUE(conversation["conversationId"].is_string());
  std::string id = conversation["conversationId"];
  // Both messages are new to this conversation, so an insertedCount of 2 means neither was
  // dropped.
  ordered_json appended = call("appendConversationMessages", {{"schemaVersion", "1.0.0"},
                                                              {"conversationId", id},
                                                              {"journeyId", "garden"},
                                                              {"sourceInterface", "quillmar-harness"},
                                                              {"messages",
                                                               {{{"id", "m-user-1"},
                                                                 {"role", "user"},
                                                                 {"content", "Where do tomatoes go?"},
                                                                 {"createdAt", "2026-12-15T10:00:00.000Z"}},
                                                                {{"id", "m-assistant-1"},
                                                                 {"role", "assistant"},
                                                                 {"content", "In the sunny bed."},
                                                                 {"createdAt", "2026-12-15T10:00:01.000Z"}}}}});
  EXPECT_EQ(appended["status"], "accepted");
  EXPECT_EQ(appended["insertedCount"], 2);

  ordered_json listed = call("listJourneyConversations", {{"journeyId", "garden"}, {"limit", 10}});
  ASSERT_TRUE(listed.is_array());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["conversationId"], id);
  EXPECT_EQ(call("inspectConversation", {{"conversationId", id}})["journeyId"], "garden");
  EXPECT_EQ(
      call("renameConversation", {{"conversationId", id}, {"journeyId", "garden"}, {"title", "Tomatoes"}})["title"],
      "Tomatoes");
  // A second Journey is needed as the target for rebinding the conversation.
  call("addJourney", {{"slug", "orchard"},
                      {"name", "Orchard"},
                      {"description", "Apple and pear trees along the south wall"},
                      {"parentId", root["id"]}});
  // Must come before garden is deleted, because a Journey that still has conversations is refused
  // deletion.
  EXPECT_EQ(call("rebindConversationJourney", {{"conversationId", id}, {"journeyId", "orchard"}})["journeyId"],
            "orchard");
  EXPECT_TRUE(
      call("moveJourney", {{"journeyId", "garden"}, {"position", 0}, {"parentId", root["id"]}}).contains("journey"));
  // The temporary folder qualifies because the host asks for an existing folder given as a full
  // path.
  EXPECT_TRUE(call("setJourneyProjectPath", {{"journeyId", "garden"}, {"projectPath", temp.path().string()}})
                  .contains("journey"));
  EXPECT_EQ(call("deleteJourney", {{"journeyId", "garden"}})["deletedJourneyId"], "garden");

  // Checks only that kind is a string, so the test doesn't depend on which kind of context is
  // delivered. The same session is forgotten right after.
  ordered_json context = call("deliverSolvanContext",
                              {{"sessionId", "/sessions/two.jsonl"}, {"prompt", "tomatoes"}, {"journeyId", "orchard"}},
                              {{"apiKey", "sk-test"}});
  EXPECT_TRUE(context["kind"].is_string());
  EXPECT_TRUE(call("forgetSolvanContext", {{"sessionId", "/sessions/two.jsonl"}}).contains("forgotten"));
  // Leaves out the apiKey member that the context request carried, and expects a rejection with
  // the reason no_key. It is sent directly because a refusal is the wanted result.
  HostResult no_key = bridge::request_for(host_access(), home, "learnFromConversations",
                                          {{"request", {{"interface", "quillmar_harness"}, {"limit", 5}}}});
  ASSERT_FALSE(no_key.ok());
  ASSERT_NE(no_key.error().as<SolvanHostError::Rejected>(), nullptr);
  EXPECT_EQ(no_key.error().as<SolvanHostError::Rejected>()->reason, "no_key");

  HostResult migration_state =
      bridge::request_for(host_access(), home, "inspectMigrationState", ordered_json::object());
  ASSERT_TRUE(migration_state.ok());
  ordered_json migration = migration_state.value();
  EXPECT_EQ(migration["state"], "current");
  // Names the home by path instead of by binding, and the host must recognise the one created in
  // SetUp as already marked.
  HostResult inspected = bridge::request_without_home(app.states().solvan_host, "inspectHomeForAdoption",
                                                      {{"request", {{"homePath", home.root.string()}}}});
  ASSERT_TRUE(inspected.ok());
  EXPECT_EQ(inspected.value()["marked"], true);
}

}  // namespace
}  // namespace quillmar
