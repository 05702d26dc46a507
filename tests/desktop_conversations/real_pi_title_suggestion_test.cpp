// A title suggestion with the real pinned Pi in print mode against the fake
// model provider.
#include <string>

#include "conversation_authority/catalog.h"
#include "conversation_authority/catalog_fixture.h"
#include "desktop_conversations/title_suggestion.h"
#include "gtest/gtest.h"
#include "pi_worker/real_pi_turn_fixture.h"

namespace quillmar {
namespace {

using nlohmann::json;

using RealPiTitleSuggestion = testing::RealPiTurnTest;

// Asks for a title suggestion end to end: a catalog with one conversation is put on disk, the fake
// provider is given one reply, and the command runs Pi with two excerpts. The test then checks the
// cleaned title, the single request the provider received and that the run left no entry among the
// inspected Pi invocations.
TEST_F(RealPiTitleSuggestion, TheModelsAnswerComesBackNormalised) {
  const std::filesystem::path catalog = *desktop_conversation_catalog_path_at(state, "journey-1");
  std::filesystem::create_directories(catalog.parent_path());
  testing::write_file(catalog, serialize_desktop_conversation_catalog(
                                   testing::catalog_of({testing::catalog_entry("conversation-a", "thread-a")})));
  // The reply has surrounding quotes, a run of three spaces and a line break; the title must come
  // back as Quarterly plan review.
  real->provider->set_replies({testing::FakeReply("\"Quarterly   plan\nreview\"")});

  Result<ordered_json> title =
      run("suggest_desktop_conversation_title", {{"journeyId", "journey-1"},
                                                 {"conversationId", "conversation-a"},
                                                 {"excerpts", {"We planned the quarter.", "Then we reviewed it."}},
                                                 {"config",
                                                  {{"command", "pi"},
                                                   {"args", json::array()},
                                                   {"useStdin", false},
                                                   {"safeTestMode", false},
                                                   {"invocationMode", "solvan"}}}});
  ASSERT_TRUE(title.ok()) << title.error();
  EXPECT_EQ(*title, "Quarterly plan review");

  // One model request, carrying the prompt and the excerpts.
  std::vector<ordered_json> requests = real->provider->requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string sent = requests[0].dump();
  // The search runs over dumped JSON, so it finds the prompt only while that holds no character
  // that JSON escapes.
  EXPECT_NE(sent.find(std::string(kTitleSystemPrompt)), std::string::npos) << sent;
  // The excerpts are joined by an empty line. The dump writes each line break as a backslash and
  // an n, hence the doubled backslashes here.
  EXPECT_NE(sent.find("We planned the quarter.\\n\\nThen we reviewed it."), std::string::npos) << sent;

  Result<ordered_json> inspected = run("inspect_pi_invocations", json::object());
  ASSERT_TRUE(inspected.ok()) << inspected.error();
  EXPECT_TRUE((*inspected)["entries"].empty()) << inspected->dump();
}

}  // namespace
}  // namespace quillmar
