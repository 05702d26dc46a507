// The installed Claude Code provider in Pi runs: what a turn's Pi command
// line carries once it is installed (fake Pi), a real turn through it (real
// Pi, real Claude Code, a fake Anthropic server), and the model catalog.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "main/app_calls.h"
#include "pi_fixture/pi_fixture.h"
#include "pi_worker/real_pi_turn_fixture.h"
#include "pi_worker/turn_fixture.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A user's global "pi-claude-bridge" package in `agent` (~/.pi/agent) that
// registers the provider's models and one of its own, and a user extension
// of their own.
void write_global_bridge(const fs::path& agent) {
  const fs::path bridge = agent / "npm" / "node_modules" / "pi-claude-bridge";
  testing::put_file(agent / "settings.json", R"({"packages": ["npm:pi-claude-bridge"]})");
  testing::put_file(bridge / "package.json",
                    R"({"name": "pi-claude-bridge", "version": "1.0.0", "pi": {"extensions": ["./index.ts"]}})");
  testing::put_file(bridge / "index.ts", R"(export default function (pi) {
  pi.registerProvider("claude-code", { name: "Claude bridge", baseUrl: "bridge:", apiKey: "bridge", api: "bridge",
    models: ["opus", "sonnet", "haiku", "bridge-only"].map((id) => ({ id, name: id, reasoning: false,
      input: ["text"], cost: { input: 0, output: 0, cacheRead: 0, cacheWrite: 0 }, contextWindow: 1000,
      maxTokens: 100 })),
    streamSimple: () => { throw new Error("the bridge is not the application's provider"); } });
}
)");
  testing::put_file(agent / "extensions" / "mine.ts", "export default function () {}\n");
}

class ProviderTurnCommand : public testing::TurnFixture {
 protected:
  void SetUp() override {
    TurnFixture::SetUp();
    if (HasFatalFailure()) return;
    if (std::optional<std::string> why = testing::test_anthropic_unavailable()) GTEST_SKIP() << *why;
    testing::link_test_anthropic(app_data());
  }
};

TEST_F(ProviderTurnCommand, TheProviderEntryComesFirstAndTheUsersBridgeIsLeftOut) {
  const fs::path agent = root() / "user" / ".pi" / "agent";
  write_global_bridge(agent);
  RunAuthority a = authority("run-1");
  script(a, json::array({{{"prompt", true}}, {{"answer", "ok"}}, {{"settle", true}}, {{"waitInputEnd", true}}}));
  ASSERT_TRUE(start(a, config()).ok());
  ASSERT_TRUE(wait_finished());

  Result<fs::path> entry = resolve_app_anthropic(app_data(), *current_runtime_dir());
  ASSERT_TRUE(entry.ok()) << entry.error();
  std::vector<std::string> argv = run_record(a)["argv"];
  auto no_extensions = std::find(argv.begin(), argv.end(), "--no-extensions");
  ASSERT_NE(no_extensions, argv.end());
  std::vector<std::string> extensions;
  for (auto it = no_extensions + 1; it != argv.end(); ++it) {
    if (*it == "--extension" && it + 1 != argv.end()) extensions.push_back(*++it);
  }
  ASSERT_GE(extensions.size(), 2u);
  EXPECT_EQ(extensions[0], entry->string());
  EXPECT_EQ(extensions[1], fs::canonical(agent / "extensions" / "mine.ts").string());
  for (const std::string& path : extensions) EXPECT_EQ(path.find("pi-claude-bridge"), std::string::npos) << path;
  std::vector<std::string> warnings = contents("run-1", "stderr");
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "Global Pi package 'npm:pi-claude-bridge' was not loaded: Quillmar runs its own copy."),
            warnings.end());
}

// The real Pi with the provider installed, and the fake Anthropic server
// standing in for Claude's service.
class RealProviderTurn : public testing::RealPiTurnTest {
 protected:
  void SetUp() override {
    RealPiTurnTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (std::optional<std::string> why = testing::test_anthropic_unavailable()) GTEST_SKIP() << *why;
    testing::link_test_anthropic(real->app_data);
    anthropic = std::make_unique<testing::FakeAnthropic>(real->pi.node, real->temp / "anthropic-server");
    anthropic->configure_claude_code(real->home);
  }

  std::unique_ptr<testing::FakeAnthropic> anthropic;
};

TEST_F(RealProviderTurn, ATurnOnAProviderModelStreamsClaudesAnswer) {
  json args = {{"prompt", "Say hello"},
               {"config",
                {{"command", "pi"},
                 {"args", {"--model", "claude-code/sonnet"}},
                 {"useStdin", false},
                 {"safeTestMode", false},
                 {"invocationMode", "solvan"}}},
               {"runAuthority", testing::run_authority_json(authority)}};
  Result<nlohmann::ordered_json> answer = run("start_pi_invocation", args);
  ASSERT_TRUE(answer.ok()) << answer.error();

  ASSERT_TRUE(wait_for_turn_end(std::chrono::seconds(180))) << events_text();
  std::vector<testing::SeenEvent> seen = events();
  const std::string all = events_text();
  ASSERT_EQ(seen.back().kind, "done") << all;
  bool streamed = false;
  for (const auto& e : seen) {
    EXPECT_NE(e.kind, "error") << e.content;
    json line = json::parse(e.content, nullptr, false);
    streamed = streamed || (e.kind == "stdout" && line.is_object() && line.value("type", "") == "message_update" &&
                            e.content.find("FAKE-ANTHROPIC-OK") != std::string::npos);
  }
  EXPECT_TRUE(streamed) << all;

  Result<std::filesystem::path> path = testing::journal_path(app, authority.journey_id);
  ASSERT_TRUE(path.ok());
  Result<TurnJournalDocument> document = read_turn_journal(*path);
  ASSERT_TRUE(document.ok()) << document.error();
  std::optional<TurnJournalRecord> record = find_turn_journal_record(*document, journal_authority(authority));
  ASSERT_TRUE(record && record->terminal_evidence && record->terminal_evidence->pi_execution);
  EXPECT_EQ(record->terminal_outcome, TurnTerminalOutcome::Completed);
  EXPECT_EQ(record->terminal_evidence->pi_execution->assistant_text, "FAKE-ANTHROPIC-OK");

  // One request reached the fake service, and nothing was meant for any other host.
  std::vector<ordered_json> requests = anthropic->requests();
  ASSERT_EQ(requests.size(), 1u);
  // Claude Code's own tools are off.
  EXPECT_TRUE(requests[0]["body"].value("tools", ordered_json::array()).empty()) << requests[0]["body"]["tools"];
  EXPECT_EQ(anthropic->requests("unexpected"), std::vector<ordered_json>{});
  EXPECT_TRUE(real->provider->requests().empty());  // Pi's other provider was not asked
}

TEST_F(RealProviderTurn, TheModelCatalogListsTheProvidersModelsAsAvailable) {
  write_global_bridge(real->home / ".pi" / "agent");
  Result<nlohmann::ordered_json> answer = run("list_pi_models", json::object());
  ASSERT_TRUE(answer.ok()) << answer.error();
  std::map<std::string, bool> provider_models;
  for (const auto& entry : *answer) {
    if (entry["provider"] == "claude-code") provider_models[entry["model"]] = entry["available"];
  }
  // The first run found them through the user's bridge, the second through
  // the application's own provider; the bridge's own model is not loaded.
  EXPECT_EQ(provider_models,
            (std::map<std::string, bool>{{"bridge-only", false}, {"haiku", true}, {"opus", true}, {"sonnet", true}}));
}

}  // namespace
}  // namespace quillmar
