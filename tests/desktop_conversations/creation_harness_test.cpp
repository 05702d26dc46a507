// A Desktop Conversation created as the page creates one: over the harness,
// with the real Pi linked as the application's own and the host program the
// build staged.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/temp_folder.h"
#include "main/harness_fixture.h"
#include "pi_fixture/pi_fixture.h"
#include "runtime_channel/runtime_channel.h"
#include "support/process_init.h"

namespace quillmar::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(CreationHarness, TheCreatedEntryIsPublishedWithItsOwnSessionAndConversation) {
  init_process();
  if (std::optional<std::string> why = test_pi_unavailable()) GTEST_SKIP() << *why;
  HarnessProcess harness;
  const fs::path app_data =
      harness.home() / ".local" / "share" / std::string(channel_bundle_identifier(build_channel()));
  fs::create_directories(app_data);
  fs::create_directory_symlink(test_pi_paths().pi_root, app_data / "pi");
  json created = harness.invoke("create_solvan_home", {{"userName", "ada"}});
  ASSERT_EQ(created["ok"], true) << created;

  json answer = harness.invoke("create_desktop_conversation",
                               {{"journeyId", "home"}, {"journeyName", "Home"}, {"title", " Plan  for Q3"}});
  ASSERT_EQ(answer["ok"], true) << answer << harness.output();
  const json& entry = answer["result"];
  EXPECT_EQ(entry["title"], "Plan for Q3");
  EXPECT_EQ(entry["messageCount"], 0);
  EXPECT_EQ(entry["availability"], "ready");
  EXPECT_EQ(entry["authority"]["activeGeneration"], 1);
  const json& g1 = entry["authority"]["generations"][0];
  EXPECT_EQ(entry["updatedAt"], g1["createdAt"]);
  EXPECT_EQ(entry["updatedAt"], g1["activatedAt"]);

  json catalog = harness.invoke("load_desktop_conversation_catalog", {{"journeyId", "home"}});
  ASSERT_EQ(catalog["ok"], true) << catalog;
  ASSERT_EQ(catalog["result"]["entries"].size(), 1u);
  EXPECT_EQ(catalog["result"]["entries"][0], entry);

  // The session file lies in "pi-sessions" of the per-home folder and names
  // the requested id.
  const fs::path file = g1["piSessionFile"].get<std::string>();
  const fs::path space = fs::canonical(file.parent_path().parent_path()) / "conversation-spaces" / "home";
  EXPECT_EQ(file.parent_path().filename(), "pi-sessions");
  EXPECT_EQ(fs::canonical(file.parent_path().parent_path().parent_path()), fs::canonical(app_data / "homes"));
  const std::string text = read_text(file);
  EXPECT_EQ(json::parse(text.substr(0, text.find('\n')))["id"], g1["piSessionId"]);
  EXPECT_FALSE(fs::exists(space / "pending-creation.json"));

  // memory.db holds its conversation, titled and bound to that file.
  json listed = harness.invoke("load_solvan_conversation_catalog", {{"journeyId", "home"}, {"limit", 100}});
  ASSERT_EQ(listed["ok"], true) << listed;
  ASSERT_EQ(listed["result"]["entries"].size(), 1u);
  EXPECT_EQ(listed["result"]["entries"][0]["conversationId"], g1["solvanConversationId"]);
  EXPECT_EQ(listed["result"]["entries"][0]["title"], "Plan for Q3");
}

}  // namespace
}  // namespace quillmar::testing
