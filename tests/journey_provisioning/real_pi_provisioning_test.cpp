// Provisioning and restart with the real Pi, offline, against the host the
// build staged.
#include <filesystem>
#include <optional>
#include <string>

#include "common/temp_folder.h"
#include "gtest/gtest.h"
#include "home_state/home_state.h"
#include "journey_provisioning/thread_lifecycle.h"
#include "main/harness_fixture.h"
#include "pi_fixture/pi_fixture.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

class RealPiProvisioning : public testing::RealPiAppTest {
 protected:
  void SetUp() override {
    RealPiAppTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so this check
    // is what keeps the home from being created on a fixture that is not ready.
    if (IsSkipped() || HasFatalFailure()) return;
    create_solvan_home();
  }
};

TEST_F(RealPiProvisioning, GenerationsGetTheirOwnEmptyPiSessions) {
  Result<ordered_json> thread = run("provision_journey_thread", {{"journeyId", "home"}, {"journeyName", "Home"}});
  ASSERT_TRUE(thread.ok()) << thread.error();
  const ordered_json g1 = (*thread)["generations"][0];
  const fs::path file = g1["piSessionFile"].get<std::string>();
  Result<fs::path> state = home_state_dir(app.homes());
  ASSERT_TRUE(state.ok());
  // Both paths are resolved first, so a temporary folder reached through a symlink does not make
  // two spellings of one directory differ.
  EXPECT_EQ(fs::canonical(file.parent_path()), fs::canonical(*state / "pi-sessions"));

  std::optional<std::string> text = testing::read_file(file);
  ASSERT_TRUE(text);
  ASSERT_EQ(std::count(text->begin(), text->end(), '\n'), 1) << *text;  // Pi writes nothing before a reply
  ordered_json header = ordered_json::parse(*text);
  // ordered_json iterates in the order of the parsed text, so the comparison fixes the order of
  // the header's members as well as their names.
  std::vector<std::string> keys;
  for (auto& [key, value] : header.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"cwd", "id", "timestamp", "type", "version"}));
  EXPECT_EQ(header["id"], g1["piSessionId"]);
  EXPECT_EQ(header["cwd"], (fs::canonical(real->temp.path()) / "homes" / "ada").string());

  // The restart appends to the list, which puts the new generation at index 1, and it must have a
  // session id of its own and a file already on disk.
  Result<ordered_json> restarted = run("restart_journey_thread", {{"journeyId", "home"}, {"journeyName", "Home"}});
  ASSERT_TRUE(restarted.ok()) << restarted.error();
  const ordered_json g2 = (*restarted)["generations"][1];
  EXPECT_NE(g2["piSessionId"], g1["piSessionId"]);
  EXPECT_TRUE(fs::exists(g2["piSessionFile"].get<std::string>()));
}

}  // namespace
}  // namespace quillmar
