// install_pi through quillmar-harness, as the setup screen calls it.
#include <gtest/gtest.h>

#include <memory>

#include "main/harness_fixture.h"
#include "pi_install/pi_install.h"
#include "pi_install/pi_install_fixture.h"
#include "pi_toolchain/app_pi.h"
#include "solvan_host_bridge/runtime_dir.h"

namespace quillmar::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Downloads Pi from the npm registry.
TEST(PiInstallHarness, InstallsThePinnedPiFromTheNpmRegistry) {
  // The runtime used here is the built one, and the install ends up in this harness's own
  // application-data folder, so piInstalled has to start out false for the later true to mean
  // anything.
  HarnessProcess harness;
  const fs::path app_data = app_data_of(harness);
  bind_home(harness, app_data);
  EXPECT_EQ(harness.invoke("inspect_runtime_channel")["result"]["piInstalled"], false);
  // The stream is opened before install_pi is invoked because the answer comes only once the
  // install has ended; its progress is read back from the stream afterwards.
  EventStream events(harness.port(), harness.token());
  EXPECT_EQ(harness.invoke("install_pi"), (json{{"ok", true}, {"result", nullptr}}));

  bool checked = false;
  std::map<std::string, uint64_t> last_done = follow_install_progress(events, "pi-install-progress", checked);
  EXPECT_TRUE(checked);
  EXPECT_EQ(last_done.size(), 3u);  // download, unpack, check
  EXPECT_GT(last_done["download"], 0u);

  json inspected = harness.invoke("inspect_runtime_channel");
  EXPECT_EQ(inspected["result"]["piInstalled"], true) << inspected;

  // The command's own word is not enough: the copy is resolved from disk and started with
  // --version, and the first line it prints has to be the pinned version.
  Result<AppPi> pi = resolve_app_pi(app_data, fs::canonical(built_runtime()));
  ASSERT_TRUE(pi.ok()) << pi.error();
  SpawnOptions version;
  version.argv = {pi->node.string(), pi->script.string(), "--version"};
  version.environment = {{"HOME", harness.home().string()}, {"PI_OFFLINE", "1"}};
  version.stderr_mode = Stdio::Null;
  Result<ChildProcess> child = spawn(version);
  ASSERT_TRUE(child.ok()) << child.error();
  LineReader lines(child->stdout_fd());
  auto line = lines.next();
  // Both layers are checked before the double dereference below: the read may fail, and a read
  // that succeeds may still hold no line.
  ASSERT_TRUE(line.ok() && line->has_value());
  EXPECT_EQ(**line, "1.6.0");
  EXPECT_TRUE(child->wait().success());
}

// The harness's package registry reaches the installer: every download
// asks the loopback registry, which has nothing, so the install fails.
TEST(PiInstallHarness, TheEndpointsControlPointsTheInstallerAtALocalRegistry) {
  HarnessProcess harness;
  const fs::path app_data = app_data_of(harness);
  bind_home(harness, app_data);
  // Three values that must be refused with 400: plain http to a host that is not loopback, a file
  // address, and a number where a string belongs.
  for (const char* refused : {R"({"packageRegistry":"http://example.org/"})", R"({"packageRegistry":"file:///tmp/"})",
                              R"({"packageRegistry":3})"}) {
    EXPECT_EQ(harness.post("/control/endpoints", refused).status, 400) << refused;
  }
  LocalRegistry registry({});
  ASSERT_EQ(harness.post("/control/endpoints", json{{"packageRegistry", registry.url()}}.dump()).status, 200);
  const json answer = harness.invoke("install_pi");
  EXPECT_EQ(answer["ok"], false) << answer;
  // After the first refusal no new download starts: up to eight asked.
  const std::vector<std::string> asked = registry.requests();
  // Without this check the loop below would pass on an empty list and prove nothing about where
  // the installer went.
  ASSERT_FALSE(asked.empty());
  // Package tarballs have "/-/" in their npm path and end in .tgz, so this shows that the
  // installer asked for the files themselves.
  for (const std::string& path : asked)
    EXPECT_TRUE(path.find("/-/") != std::string::npos && path.ends_with(".tgz")) << path;
  EXPECT_EQ(harness.invoke("inspect_runtime_channel")["result"]["piInstalled"], false);
}

TEST(PiInstallHarness, RefusesASecondInstallWhileOneRuns) {
  // The installer is replaced in a copy of the runtime, and that has to happen before the harness
  // is started from it.
  HarnessCopy copy;
  // Runs until "release" appears in its working folder, the Pi root.
  pin_installer(copy.runtime, R"(import fs from 'node:fs';
fs.appendFileSync('runs', 'ran\n');
process.stdout.write('{"event":"progress","phase":"download","done":0,"total":1}\n');
while (!fs.existsSync('release')) await new Promise((resolve) => setTimeout(resolve, 20));
fs.rmSync('release');
process.stdout.write('{"event":"failed","reason":"download_failed"}\n');
process.exitCode = 1;
)");
  auto harness = copy.start();
  const fs::path root = app_data_of(*harness) / "pi";
  const json download_failed = failed_answer(describe_install_failure("download_failed", root / kInstallLog));

  EventStream events(harness->port(), harness->token());
  // The first call blocks until its installer ends, so it runs in the background. Its progress
  // event proves that the installer is running before the second request is made.
  BackgroundCall first(*harness, "install_pi");
  EXPECT_TRUE(wait_for_event(events, "pi-install-progress"));
  EXPECT_EQ(harness->invoke("install_pi"), failed_answer(std::string(kPiAlreadyInstalling)));
  put_file(root / "release", "");
  EXPECT_EQ(first.answer(), download_failed);
  // One line means one start: the refused request never reached the installer.
  EXPECT_EQ(read_file(root / "runs"), "ran\n");

  // Once it has ended, the next request runs the install again.
  put_file(root / "release", "");
  // The first run removed the release file, so it was put back before this call. The script finds
  // it at once, and the blocking invoke can return.
  EXPECT_EQ(harness->invoke("install_pi"), download_failed);
  EXPECT_EQ(read_file(root / "runs"), "ran\nran\n");
}

TEST(PiInstallHarness, AChangedLockfileIsAMissingRuntime) {
  HarnessCopy copy;
  const fs::path lockfile = copy.runtime / "pi" / "package-lock.json";
  std::string bytes = *read_file(lockfile);
  // Flipping the lowest bit of the middle byte changes the file's hash but leaves its length
  // alone, so a comparison of sizes would not notice it.
  bytes[bytes.size() / 2] ^= 1;
  replace_with(lockfile, bytes);
  auto harness = copy.start();
  const fs::path app_data = app_data_of(*harness);
  EXPECT_EQ(harness->invoke("install_pi"), failed_answer(std::string(kMissingHostRuntime)));
  EXPECT_FALSE(fs::exists(app_data / "pi"));  // nothing was started
}

TEST(PiInstallHarness, AnInstallerWithoutAnOutcomeGivesItsLastErrorLine) {
  HarnessCopy copy;
  // This installer exits 1 without a "failed" event, so there is no reason code to look up. The
  // answer is the generic sentence with the last stderr line, "network down", in brackets;
  // "fetching" is dropped.
  pin_installer(copy.runtime, R"(
process.stdout.write('{"event":"progress","phase":"download","done":0,"total":2}\n');
process.stdout.write('{"event":"progress","phase":"download","done":1,"total":2}\n');
process.stderr.write('fetching\nnetwork down\n');
process.exitCode = 1;
)");
  auto harness = copy.start();
  const fs::path app_data = app_data_of(*harness);
  EventStream events(harness->port(), harness->token());
  EXPECT_EQ(harness->invoke("install_pi"),
            failed_answer("Pi could not be installed. Try again; details are in " +
                          (app_data / "pi" / "install.log").string() + ". (network down)"));
  // Events sent during the install are still waiting in the stream. The first is 0 of 2, which
  // shows that progress is passed on even when the run fails later.
  std::optional<json> event = events.next(10);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(*event,
            (json{{"event", "pi-install-progress"}, {"payload", {{"phase", "download"}, {"done", 0}, {"total", 2}}}}));
}

}  // namespace
}  // namespace quillmar::testing
