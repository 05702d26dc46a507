// The interactive sign-in through quillmar-harness, with the real Pi as the
// application's Pi, the build's helper and the harness's own HOME, offline.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "main/harness_fixture.h"
#include "pi_auth/pi_auth.h"
#include "pi_fixture/pi_fixture.h"
#include "pi_install/pi_install_fixture.h"

namespace quillmar::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The whole envelope of a successful command. A command with nothing to return still carries a
// result member, so ok(nullptr) is {"ok":true,"result":null}.
json ok(const json& result) { return json{{"ok", true}, {"result", result}}; }

// Every file below `folder` that holds `needle`.
std::vector<std::string> files_holding(const fs::path& folder, const std::string& needle) {
  std::vector<std::string> found;
  std::error_code ec;
  // With the error code overload a folder that cannot be opened gives an end iterator, so the
  // result is an empty list and not an exception.
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // is_regular_file follows links, so without this check a link would be read as its target.
    // Trees linked from inside the folder are not searched either.
    if (it->is_symlink()) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    std::optional<std::string> bytes = read_file(it->path());
    if (bytes && bytes->find(needle) != std::string::npos) found.push_back(it->path().string());
  }
  return found;
}

class PiLoginHarness : public ::testing::Test {
 protected:
  // A skip here also skips the test body, so the null `events` is never used. The link to the real
  // Pi and the event stream are both ready before a test sends its first command.
  void SetUp() override {
    if (std::optional<std::string> why = test_pi_unavailable()) GTEST_SKIP() << *why;
    app_data = app_data_of(harness);
    fs::create_directory_symlink(test_pi_paths().pi_root, app_data / "pi");
    events = std::make_unique<EventStream>(harness.port(), harness.token());
  }

  // The next "pi-login-event" payload, passing over other events.
  json next_login_event(int seconds = 60) {
    for (;;) {
      std::optional<json> event = events->next(seconds);
      if (!event) return json();
      if ((*event)["event"] == "pi-login-event") {
        // Kept so that a test can search all the payloads it received for the key.
        seen.push_back((*event)["payload"]);
        return (*event)["payload"];
      }
    }
  }
  // True once the sign-in slot is free: a disconnect gets past its check.
  bool slot_free(int seconds = 20) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
      json answer = harness.invoke("disconnect_pi_provider", {{"provider", "nosuch"}});
      if (answer != failed_answer(std::string(kLoginInProgress))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Declared before `events`, so it is destroyed after the stream that was opened on its port.
  HarnessProcess harness;
  fs::path app_data;
  std::unique_ptr<EventStream> events;
  std::vector<json> seen;
};

TEST_F(PiLoginHarness, AnApiKeySignInStoresTheKeyInPisFileOnly) {
  const std::string key = "sk-or-v1-secret-value-5f3e2d1c";
  // Each test has its own harness process, so its first session has number 1.
  EXPECT_EQ(harness.invoke("start_pi_login", {{"provider", "openrouter"}, {"loginType", "api_key"}}), ok(1));
  json prompt = next_login_event();
  EXPECT_EQ(prompt["kind"], "prompt") << prompt;
  EXPECT_EQ(prompt["session"], 1);
  EXPECT_EQ(prompt["prompt"], "secret");
  EXPECT_EQ(harness.invoke("start_pi_login", {{"provider", "openrouter"}, {"loginType", "api_key"}}),
            failed_answer("A sign-in is already in progress. Finish or cancel it first."));

  EXPECT_EQ(harness.invoke("answer_pi_login", {{"session", 1}, {"promptId", prompt["id"]}, {"value", key}}),
            ok(nullptr));
  json done = next_login_event();
  EXPECT_EQ(done["kind"], "done") << done;
  EXPECT_EQ(done["provider"], "openrouter");
  EXPECT_EQ(done["ready"]["type"], "api_key");
  // The done event can arrive while the session still holds the slot, so the test waits before it
  // goes on.
  ASSERT_TRUE(slot_free());

  json providers = harness.invoke("inspect_pi_providers");
  bool stored = false;
  for (const json& entry : providers["result"]) {
    if (entry["id"] == "openrouter") stored = entry["stored"] == true && entry["ready"]["type"] == "api_key";
  }
  EXPECT_TRUE(stored) << providers;

  // The key is in Pi's auth.json and nowhere else.
  const fs::path auth = harness.home() / ".pi" / "agent" / "auth.json";
  EXPECT_EQ(files_holding(harness.home(), key), std::vector<std::string>{auth.string()});
  for (const json& event : seen) EXPECT_EQ(event.dump().find(key), std::string::npos) << event;
  EXPECT_EQ(providers.dump().find(key), std::string::npos);
  // Nor in what the harness wrote to its standard output and error, from
  // its first line to its end.
  ASSERT_TRUE(harness.process().kill(SIGTERM).ok());
  ASSERT_TRUE(harness.wait_exit(10).has_value());
  const std::string output = harness.output(std::chrono::seconds(5));
  // rfind from position 0 is a prefix test. Finding the first line here shows that the output was
  // captured from its start, which the search for the key below relies on.
  EXPECT_EQ(output.rfind("QUILLMAR_HARNESS ", 0), 0u) << output;
  EXPECT_EQ(output.find(key), std::string::npos) << output;
}

TEST_F(PiLoginHarness, AnAccountSignInOpensItsAddressAndEndsOnCancel) {
  EXPECT_EQ(harness.invoke("start_pi_login", {{"provider", "openrouter"}, {"loginType", "oauth"}}), ok(1));
  json event;
  // Notes may come before the address. A timeout gives null, which ends the loop and fails the
  // assertion after it.
  do {
    event = next_login_event();
  } while (event.is_object() && event["kind"] == "note");
  ASSERT_EQ(event["kind"], "authUrl") << event;
  const std::string url = event["url"];
  EXPECT_EQ(url.rfind("https://openrouter.ai/", 0), 0u) << url;
  // Opened before the event was sent.
  json opened = json::parse(harness.get("/control/opened").body);
  // Compared as a whole list: one address was opened, and it is the one the event carries.
  EXPECT_EQ(opened, (json::array({{{"kind", "open"}, {"target", url}}}))) << opened;

  json prompt = next_login_event();
  EXPECT_EQ(prompt["kind"], "prompt") << prompt;
  EXPECT_EQ(prompt["prompt"], "manual_code");
  EXPECT_EQ(harness.invoke("cancel_pi_login", {{"session", 1}}), ok(nullptr));
  json failed = next_login_event();
  EXPECT_EQ(failed, (json{{"kind", "failed"}, {"session", 1}, {"message", "Sign-in cancelled."}}));
  ASSERT_TRUE(slot_free());
  // Exactly one failed event.
  EXPECT_FALSE(events->next(1).has_value());

  // The number moves on to 2 after a cancelled session. This time the cancel is sent without
  // waiting for any event, so it can reach the helper at any point of its start.
  EXPECT_EQ(harness.invoke("start_pi_login", {{"provider", "openrouter"}, {"loginType", "oauth"}}), ok(2));
  EXPECT_EQ(harness.invoke("cancel_pi_login", {{"session", 2}}), ok(nullptr));
  ASSERT_TRUE(slot_free());
}

}  // namespace
}  // namespace quillmar::testing
