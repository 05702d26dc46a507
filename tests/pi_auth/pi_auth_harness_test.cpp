// inspect_pi_providers and disconnect_pi_provider through quillmar-harness,
// with the real Pi as the application's Pi, the build's helper and the
// harness's own HOME.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "main/harness_fixture.h"
#include "pi_auth/pi_auth.h"
#include "pi_fixture/pi_fixture.h"
#include "pi_install/pi_install_fixture.h"

namespace quillmar::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kKey = "sk-or-v1-test-0123456789abcdef";

// The whole answer of a command that succeeded; comparing with it also fails on an extra member.
json ok(const json& result) { return json{{"ok", true}, {"result", result}}; }

// The harness with the test build's Pi as the application's.
class PiAuthHarness : public ::testing::Test {
 protected:
  // The link must stand before a test's first command, which looks for Pi in the application-data
  // folder. GTEST_SKIP returns from SetUp, so without a test Pi no link is made.
  void SetUp() override {
    if (std::optional<std::string> why = test_pi_unavailable()) GTEST_SKIP() << *why;
    app_data = app_data_of(harness);
    fs::create_directory_symlink(test_pi_paths().pi_root, app_data / "pi");
  }
  fs::path auth_file() const { return harness.home() / ".pi" / "agent" / "auth.json"; }
  // The "openrouter" entry of inspect_pi_providers.
  json openrouter() {
    // Asks the harness anew on each call, so the entry shows auth.json as it is at that moment. If
    // the entry is missing, the callers get a null json, whose lookups by name give null and fail
    // their checks instead of throwing.
    json answer = harness.invoke("inspect_pi_providers");
    EXPECT_EQ(answer["ok"], true) << answer;
    for (const json& entry : answer["result"]) {
      if (entry["id"] == "openrouter") return entry;
    }
    ADD_FAILURE() << "no openrouter in " << answer;
    return json();
  }

  HarnessProcess harness;
  fs::path app_data;
};

TEST_F(PiAuthHarness, ListsPisProvidersAndSignsOutOfAStoredKey) {
  json answer = harness.invoke("inspect_pi_providers");
  ASSERT_EQ(answer["ok"], true) << answer;
  ASSERT_GT(answer["result"].size(), 10u);
  // Members in their order, as the page gets them (json sorts keys, so
  // read the raw answer).
  const std::string raw = harness.post("/invoke/inspect_pi_providers", "{}").body;
  // No key is stored yet, hence stored false and ready null.
  EXPECT_NE(
      raw.find(
          R"({"id":"openrouter","name":"OpenRouter","apiKey":true,"oauth":true,"oauthName":"OpenRouter OAuth","stored":false,"ready":null})"),
      std::string::npos)
      << raw;

  put_file(auth_file(), ordered_json{{"openrouter", {{"type", "api_key"}, {"key", kKey}}}}.dump());
  const std::string stored = harness.post("/invoke/inspect_pi_providers", "{}").body;
  // The raw text is searched, so the key may not turn up under any member of any provider.
  EXPECT_EQ(stored.find(kKey), std::string::npos);
  json entry = openrouter();
  EXPECT_EQ(entry["stored"], true);
  EXPECT_EQ(entry["ready"]["type"], "api_key") << entry;

  EXPECT_EQ(harness.invoke("disconnect_pi_provider", {{"provider", "openrouter"}}), ok(nullptr));
  EXPECT_EQ(read_file(auth_file())->find("openrouter"), std::string::npos) << *read_file(auth_file());
  EXPECT_EQ(openrouter()["stored"], false);

  // The same call again finds no entry to remove, which is a failure with its own sentence, not a
  // silent success.
  EXPECT_EQ(harness.invoke("disconnect_pi_provider", {{"provider", "openrouter"}}),
            failed_answer("Pi holds no sign-in for this provider; it is connected through your environment, "
                          "outside Quillmar."));
  EXPECT_EQ(harness.invoke("disconnect_pi_provider", {{"provider", "nosuch"}}),
            failed_answer(std::string(kUnknownProvider)));
  // Only the refusal is checked here, not its wording.
  EXPECT_EQ(harness.invoke("disconnect_pi_provider", {{"provider", 7}})["ok"], false);
}

}  // namespace
}  // namespace quillmar::testing
