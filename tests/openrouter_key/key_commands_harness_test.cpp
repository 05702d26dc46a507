// The five OpenRouter key commands through the harness, as the page calls
// them, with the key endpoint pointed at the TLS stand-in.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/temp_folder.h"
#include "common/tls_stand_in.h"
#include "gtest/gtest.h"
#include "main/harness_fixture.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::mode_of;
using testing::read_file;
using testing::read_text;
using testing::write_file;

constexpr const char* kRefused =
    "OpenRouter did not accept this key. Check it on openrouter.ai/keys and paste it again.";
constexpr const char* kUnreachable = "OpenRouter could not be reached. Check your connection and try again.";

class KeyCommandsTest : public ::testing::Test {
 protected:
  KeyCommandsTest() {
    testing::HttpResponse set =
        harness.post("/control/endpoints",
                     json{{"openrouterKey", server.url("/api/v1/key")}, {"caFile", server.ca_file().string()}}.dump());
    // GoogleTest's ASSERT macros cannot be used in a constructor, so a throw is what keeps the
    // test body from running with the wrong endpoint.
    if (set.status != 200) throw std::runtime_error("the endpoints were refused: " + set.body);
  }

  fs::path app_data() const { return harness.home() / ".local/share/com.solvanloom.quillmar"; }
  fs::path key_path() const { return app_data() / "openrouter-key.secret"; }
  fs::path state_path() const { return app_data() / "openrouter-key.v1.json"; }
  // Replaces the route for the checks that follow, so one test can walk through several statuses.
  void answer(int status) const { server.route("/api/v1/key", {{"status", status}}); }

  // A failed command is reported but does not stop the test; the missing result then reads as
  // null, and the caller's own expectations fail too. The result is a plain json, which sorts its
  // members by name, so the order the core wrote is lost here.
  json ok(const std::string& command, const json& args = json::object()) {
    json answer = harness.invoke(command, args);
    EXPECT_TRUE(answer["ok"].get<bool>()) << command << ": " << answer.dump();
    return answer["result"];
  }
  // Gives an empty string when the answer has no error, so a comparison with the expected message
  // fails instead of throwing.
  std::string error(const std::string& command, const json& args = json::object()) {
    json answer = harness.invoke(command, args);
    EXPECT_FALSE(answer["ok"].get<bool>()) << command << ": " << answer.dump();
    return answer.value("error", "");
  }

  testing::TlsStandIn server;
  testing::HarnessProcess harness;
};

TEST_F(KeyCommandsTest, AnAcceptedKeyIsStoredOwnerOnlyWithItsCheck) {
  answer(200);
  json status = ok("save_openrouter_key", {{"key", "  sk-or-abc\n"}});
  EXPECT_EQ(status["configured"], true);
  EXPECT_EQ(status["declined"], false);
  EXPECT_EQ(status["lastCheck"]["outcome"], "worked");
  // Asserted because the conversion to uint64_t below would throw on a null or a string.
  ASSERT_TRUE(status["lastCheck"]["atMs"].is_number_unsigned());
  EXPECT_EQ(read_text(key_path()), "sk-or-abc");
  EXPECT_EQ(mode_of(key_path()), 0600u);
  // The time is taken from the answer, so this also proves that the answer and the document carry
  // the same atMs.
  EXPECT_EQ(read_text(state_path()),
            "{\n  \"lastCheck\": {\n    \"atMs\": " + std::to_string(status["lastCheck"]["atMs"].get<uint64_t>()) +
                ",\n    \"outcome\": \"worked\"\n  },\n  \"declined\": false\n}");
  EXPECT_EQ(server.requests().back()["authorization"], "Bearer sk-or-abc");

  // Over an old world-readable key file the new one is owner-only too.
  fs::permissions(key_path(), fs::perms(0644));
  // The mode must come from the new file, not from the one it replaces, or 0644 would live on.
  ASSERT_EQ(ok("save_openrouter_key", {{"key", "sk-or-def"}})["configured"], true);
  EXPECT_EQ(read_text(key_path()), "sk-or-def");
  EXPECT_EQ(mode_of(key_path()), 0600u);
}

TEST_F(KeyCommandsTest, ARefusedOrUnreachableKeyChangesNothing) {
  answer(200);
  ok("save_openrouter_key", {{"key", "sk-or-old"}});
  // Sets the decline after the save, because a successful save clears it. If a failed save cleared
  // it as well, the comparison with state_before would show it.
  ok("decline_openrouter_key");
  const std::string key_before = read_text(key_path());
  const std::string state_before = read_text(state_path());

  answer(401);
  EXPECT_EQ(error("save_openrouter_key", {{"key", "sk-or-new"}}), kRefused);
  answer(403);
  EXPECT_EQ(error("save_openrouter_key", {{"key", "sk-or-new"}}), kRefused);
  answer(500);
  EXPECT_EQ(error("save_openrouter_key", {{"key", "sk-or-new"}}), kUnreachable);
  EXPECT_EQ(error("save_openrouter_key", {{"key", "sk or new"}}),
            "That does not look like an OpenRouter key. Paste it again, without spaces.");
  EXPECT_EQ(error("save_openrouter_key", {{"key", " \n"}}), "Paste your OpenRouter key.");
  EXPECT_EQ(read_text(key_path()), key_before);
  EXPECT_EQ(read_text(state_path()), state_before);
  EXPECT_FALSE(fs::exists(app_data() / "openrouter-key.secret.tmp"));
}

// The check comes before any writing, so a first key that is refused leaves neither the key file
// nor the state document.
TEST_F(KeyCommandsTest, ARefusedFirstKeyCreatesNoFile) {
  answer(401);
  EXPECT_EQ(error("save_openrouter_key", {{"key", "sk-or-new"}}), kRefused);
  EXPECT_FALSE(fs::exists(key_path()));
  EXPECT_FALSE(fs::exists(state_path()));
}

TEST_F(KeyCommandsTest, AHangingEndpointIsUnreachable) {
  server.route("/api/v1/key", {{"hang", true}});
  EXPECT_EQ(error("save_openrouter_key", {{"key", "sk-or-abc"}}), kUnreachable);
  EXPECT_FALSE(fs::exists(key_path()));
}

// Unlike a save, a test of the kept key records bad outcomes too, and the command itself succeeds
// with them: "refused" arrives as a result, not as an error. With no key there is nothing to
// record, and no state document appears.
TEST_F(KeyCommandsTest, TestRecordsEveryOutcomeAndNeedsAKey) {
  EXPECT_EQ(error("test_openrouter_key"), "No OpenRouter key is kept.");
  EXPECT_FALSE(fs::exists(state_path()));

  answer(200);
  ok("save_openrouter_key", {{"key", "sk-or-abc"}});
  ok("decline_openrouter_key");
  answer(401);
  json status = ok("test_openrouter_key");
  EXPECT_EQ(status["configured"], true);
  EXPECT_EQ(status["lastCheck"]["outcome"], "refused");
  // With a key configured the status reports declined as false, whatever the document holds.
  EXPECT_EQ(status["declined"], false);
  // The decline stays in the document; the key stays in its file.
  EXPECT_NE(read_text(state_path()).find("\"declined\": true"), std::string::npos);
  EXPECT_EQ(read_text(key_path()), "sk-or-abc");
  answer(503);
  EXPECT_EQ(ok("test_openrouter_key")["lastCheck"]["outcome"], "unreachable");
  answer(204);
  EXPECT_EQ(ok("test_openrouter_key")["lastCheck"]["outcome"], "worked");
}

TEST_F(KeyCommandsTest, DeclineAndRemoveFollowTheStateTable) {
  json declined = ok("decline_openrouter_key");
  // The members stand in alphabetical order because json sorts them; AnswersKeepTheirMemberOrder
  // checks the real order.
  EXPECT_EQ(declined.dump(), R"({"configured":false,"declined":true,"lastCheck":null})");
  // Without a check the document leaves lastCheck out, while the status shows it as null.
  EXPECT_EQ(read_text(state_path()), "{\n  \"declined\": true\n}");
  EXPECT_EQ(ok("openrouter_key_status").dump(), R"({"configured":false,"declined":true,"lastCheck":null})");

  answer(200);
  json saved = ok("save_openrouter_key", {{"key", "sk-or-abc"}});
  EXPECT_EQ(saved["declined"], false);
  // Declining with a key in place is written down but changes neither the key nor the shown
  // status.
  ok("decline_openrouter_key");
  EXPECT_NE(read_text(state_path()).find("\"declined\": true"), std::string::npos);
  json kept = ok("openrouter_key_status");
  EXPECT_EQ(kept["configured"], true);
  EXPECT_EQ(kept["declined"], false);
  EXPECT_EQ(kept["lastCheck"]["outcome"], "worked");

  // Removal clears the key, the last check and the decline together, and so returns to the state
  // before any choice. A second removal gives the same answer.
  json removed = ok("remove_openrouter_key");
  EXPECT_EQ(removed.dump(), R"({"configured":false,"declined":false,"lastCheck":null})");
  EXPECT_FALSE(fs::exists(key_path()));
  EXPECT_EQ(read_text(state_path()), "{\n  \"declined\": false\n}");
  EXPECT_EQ(ok("remove_openrouter_key").dump(), R"({"configured":false,"declined":false,"lastCheck":null})");
}

// Reads the raw body, since parsing it into json would sort the members and hide a change of
// order.
TEST_F(KeyCommandsTest, AnswersKeepTheirMemberOrder) {
  // The harness forwards the core's answer text unchanged.
  testing::HttpResponse raw = harness.post("/invoke/remove_openrouter_key", "{}");
  EXPECT_EQ(raw.body, R"({"ok":true,"result":{"configured":false,"lastCheck":null,"declined":false}})");
}

TEST_F(KeyCommandsTest, ALastCheckWithoutAKeyIsNotShown) {
  fs::create_directories(app_data());
  write_file(state_path(), R"({"lastCheck":{"atMs":5,"outcome":"worked"},"declined":false,"extra":{}})");
  // The check is hidden while reading and not erased: once a key file exists, the same document
  // shows its atMs of 5 again.
  EXPECT_EQ(ok("openrouter_key_status")["lastCheck"], nullptr);
  write_file(key_path(), "sk-or-abc\n");
  EXPECT_EQ(ok("openrouter_key_status")["lastCheck"]["atMs"], 5);
}

// Writing the file directly gets round the checks on typed text. Reading trims the ends and leaves
// the inner line break, so the refusal falls to the check itself. The route answers 200, so a key
// that had been sent would show as worked.
TEST_F(KeyCommandsTest, AStoredKeyWithALineBreakInsideIsNeverSent) {
  fs::create_directories(app_data());
  write_file(key_path(), "sk\r\nX-Evil: 1");
  answer(200);
  json status = ok("test_openrouter_key");
  EXPECT_EQ(status["configured"], true);
  EXPECT_EQ(status["lastCheck"]["outcome"], "unreachable");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(KeyCommandsTest, TheEndpointsControlRefusesWhatItCannotUse) {
  EXPECT_EQ(harness.post("/control/endpoints", R"({"openrouterKey":"http://127.0.0.1:1/api/v1/key"})").status, 400);
  EXPECT_EQ(harness.post("/control/endpoints", R"({"openrouterKey":"ftp://x/"})").status, 400);
  EXPECT_EQ(harness.post("/control/endpoints", R"({"openrouterKey":7})").status, 400);
  EXPECT_EQ(harness.post("/control/endpoints", R"({"caFile":"/nonexistent/ca.pem"})").status, 400);
  // The same body gets 400 with the right token, so 403 here means the token is judged before the
  // content.
  EXPECT_EQ(
      harness.post("/control/endpoints", R"({"caFile":"/nonexistent/ca.pem"})", {{"X-Quillmar-Token", "x"}}).status,
      403);
  // Nothing refused was applied: the stand-in still answers the check.
  answer(200);
  EXPECT_EQ(ok("save_openrouter_key", {{"key", "sk-or-abc"}})["configured"], true);
  // Null restores the system's trust store, which does not know the stand-in.
  ASSERT_EQ(harness.post("/control/endpoints", R"({"caFile":null})").status, 200);
  EXPECT_EQ(ok("test_openrouter_key")["lastCheck"]["outcome"], "unreachable");
}

// Stands apart from the fixture because the umask must be zero at the moment the harness starts,
// and the fixture would already have started it.
TEST(KeyCommandsUmaskTest, TheKeyFileIsOwnerOnlyUnderAnEmptyUmask) {
  testing::TlsStandIn server;
  server.route("/api/v1/key", {{"status", 200}});
  // A child process inherits the umask, so it is changed just around the start and put back for
  // the test process.
  mode_t old = ::umask(0);
  testing::HarnessProcess harness;
  ::umask(old);
  ASSERT_EQ(harness
                .post("/control/endpoints",
                      json{{"openrouterKey", server.url("/api/v1/key")}, {"caFile", server.ca_file().string()}}.dump())
                .status,
            200);
  json answer = harness.invoke("save_openrouter_key", {{"key", "sk-or-abc"}});
  ASSERT_TRUE(answer["ok"].get<bool>()) << answer.dump();
  const fs::path app_data = harness.home() / ".local/share/com.solvanloom.quillmar";
  EXPECT_EQ(read_text(app_data / "openrouter-key.secret"), "sk-or-abc");
  // With a umask of 0 nothing is masked out, so 0600 must have been asked for explicitly; the
  // state document gets the ordinary 0666.
  EXPECT_EQ(mode_of(app_data / "openrouter-key.secret"), 0600u);
  EXPECT_EQ(mode_of(app_data / "openrouter-key.v1.json"), 0666u);
}

TEST_F(KeyCommandsTest, TheKeyAppearsNowhereButInTheKeyFile) {
  const std::string key = "sk-or-v1-secret-3f9a";
  answer(200);
  ok("save_openrouter_key", {{"key", key}});
  ok("test_openrouter_key");
  answer(401);
  // The refused key contains the kept one, so the single search for key below finds traces of
  // either.
  EXPECT_EQ(error("save_openrouter_key", {{"key", key + "x"}}), kRefused);
  ok("test_openrouter_key");
  ok("openrouter_key_status");
  ok("decline_openrouter_key");
  for (const auto& entry : fs::recursive_directory_iterator(harness.home())) {
    if (!entry.is_regular_file() || entry.path() == key_path()) continue;
    EXPECT_EQ(read_text(entry.path()).find(key), std::string::npos) << entry.path();
  }
  // Comes last because it stops the harness: no command can follow, and the output is complete,
  // including what was written while stopping.
  std::string output = harness.stop_and_read_output();
  EXPECT_EQ(output.find(key), std::string::npos) << output;
}

}  // namespace
}  // namespace quillmar
