// install_anthropic_provider through quillmar-harness, as the setup screen
// calls it.
#include <gtest/gtest.h>

#include "anthropic_provider/anthropic_provider.h"
#include "main/harness_fixture.h"
#include "pi_fixture/pi_fixture.h"
#include "pi_install/pi_install.h"
#include "pi_install/pi_install_fixture.h"
#include "solvan_host_bridge/runtime_dir.h"

namespace quillmar::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The build installed the pinned provider once from the npm registry; its
// verified downloads seed an application's provider root, so a real install
// finds them in its cache instead of downloading them again.
void seed_provider_cache(const fs::path& app_data) {
  const fs::path cache = test_pi_paths().anthropic_root / "cache";
  fs::create_directories(app_data / "anthropic" / "cache");
  fs::permissions(app_data / "anthropic", fs::perms::owner_all);
  for (const auto& entry : fs::directory_iterator(cache)) {
    if (entry.path().extension() == ".tgz") {
      link_or_copy(entry.path(), app_data / "anthropic" / "cache" / entry.path().filename());
    }
  }
}

TEST(AnthropicInstallHarness, InstallsThePinnedProviderAndTheRuntimeChannelSeesIt) {
  HarnessProcess harness;
  const fs::path app_data = app_data_of(harness);
  bind_home(harness, app_data);
  // The application's Pi, as the build prepared it.
  fs::create_directory_symlink(test_pi_paths().pi_root, app_data / "pi");
  seed_provider_cache(app_data);
  json before = harness.invoke("inspect_runtime_channel")["result"];
  ASSERT_EQ(before["piInstalled"], true) << before;
  EXPECT_EQ(before["anthropicInstalled"], false);

  EventStream events(harness.port(), harness.token());
  EXPECT_EQ(harness.invoke("install_anthropic_provider"), (json{{"ok", true}, {"result", nullptr}}));

  bool checked = false;
  std::map<std::string, uint64_t> last_done = follow_install_progress(events, "anthropic-install-progress", checked);
  EXPECT_TRUE(checked);
  EXPECT_EQ(last_done.size(), 3u);  // download, unpack, check

  Result<PinnedAnthropic> pins = pinned_anthropic(built_runtime());
  ASSERT_TRUE(pins.ok()) << pins.error();
  const fs::path folder =
      app_data / "anthropic" /
      ("anthropic-" + pins->source_sha256.substr(0, 12) + "-" + pins->lockfile_sha256.substr(0, 12));
  EXPECT_EQ(ordered_json::parse(*read_file(folder / kInstallReceiptFile)),
            (ordered_json{{"kind", "anthropic"},
                          {"sourceSha256", pins->source_sha256},
                          {"lockfileSha256", pins->lockfile_sha256},
                          {"entry", "provider/src/index.ts"}}));
  json after = harness.invoke("inspect_runtime_channel")["result"];
  EXPECT_EQ(after["anthropicInstalled"], true) << after;
}

TEST(AnthropicInstallHarness, ASecondProviderInstallIsRefusedWhileAPiInstallRunsToItsEnd) {
  HarnessCopy copy;
  // The provider kind runs until "release" appears in its working folder,
  // its root; the Pi kind fails at once.
  pin_installer(copy.runtime, R"(import fs from 'node:fs';
fs.appendFileSync('runs', 'ran\n');
if (process.argv.includes('anthropic')) {
  process.stdout.write('{"event":"progress","phase":"download","done":0,"total":1}\n');
  while (!fs.existsSync('release')) await new Promise((resolve) => setTimeout(resolve, 20));
}
process.stdout.write('{"event":"failed","reason":"download_failed"}\n');
process.exitCode = 1;
)");
  auto harness = copy.start();
  const fs::path app_data = app_data_of(*harness);
  const fs::path root = app_data / "anthropic";

  EventStream events(harness->port(), harness->token());
  BackgroundCall first(*harness, "install_anthropic_provider");
  EXPECT_TRUE(wait_for_event(events, "anthropic-install-progress"));
  EXPECT_EQ(harness->invoke("install_anthropic_provider"), failed_answer(std::string(kAnthropicAlreadyInstalling)));
  EXPECT_EQ(read_file(root / "runs"), "ran\n");  // no second child
  EXPECT_EQ(harness->invoke("install_pi"),
            failed_answer(describe_install_failure("download_failed", app_data / "pi" / kInstallLog)));
  EXPECT_EQ(read_file(app_data / "pi" / "runs"), "ran\n");

  put_file(root / "release", "");
  EXPECT_EQ(first.answer(), failed_answer(describe_anthropic_install_failure("download_failed", root / kInstallLog)));
}

}  // namespace
}  // namespace quillmar::testing
