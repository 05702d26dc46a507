// install_pi through quillmar-harness, as the setup screen calls it.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "common/scoped_env.h"
#include "main/harness_fixture.h"
#include "pi_install/pi_install.h"
#include "pi_install/pi_install_fixture.h"
#include "pi_toolchain/app_pi.h"
#include "solvan_host_bridge/runtime_dir.h"

namespace quillmar::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void link_or_copy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to);
}

// The build's harness and host runtime copied below a temporary folder (the
// node program hard-linked), so that a test can change the runtime.
struct HarnessCopy {
  TempFolder temp;
  fs::path runtime = temp.path() / "share" / "quillmar" / "solvan-host";

  HarnessCopy() {
    fs::create_directories(temp / "bin");
    link_or_copy(build_dir() / "bin" / "quillmar-harness", temp / "bin" / "quillmar-harness");
    const fs::path built = built_runtime();
    for (const auto& entry : fs::recursive_directory_iterator(built)) {
      const fs::path relative = fs::relative(entry.path(), built);
      const fs::path copy = runtime / relative;
      if (entry.is_directory()) {
        fs::create_directories(copy);
      } else if (relative == fs::path("node") / "bin" / "node") {
        link_or_copy(entry.path(), copy);
      } else {
        fs::copy_file(entry.path(), copy);
      }
    }
  }

  std::unique_ptr<HarnessProcess> start() const {
    ScopedEnv build("QUILLMAR_BUILD_DIR", temp.path().string());
    return std::make_unique<HarnessProcess>();
  }
};

// The harness's application-data folder, made as the shell leaves it once a
// home has been chosen (install_pi creates only the Pi root inside it).
fs::path app_data_of(HarnessProcess& harness) {
  json answer = harness.invoke("inspect_runtime_channel");
  fs::path app_data = answer["result"]["appDataRoot"].get<std::string>();
  fs::create_directories(app_data);
  return app_data;
}

json failure(const std::string& text) { return json{{"ok", false}, {"error", text}}; }

// Binds a marked Solvan home in the harness's HOME, so the runtime profile
// can resolve.
void bind_home(HarnessProcess& harness, const fs::path& app_data) {
  const fs::path home = harness.home() / "homes" / "Ada";
  put_file(home / ".solvan-desktop" / "home.json",
           R"({"line": "0.3", "homeId": "home-ada-01", "createdAt": "2025-01-01T00:00:00Z"})");
  put_file(app_data / "runtime-home.v2.json",
           ordered_json{{"homePath", fs::canonical(home).string()}, {"schemaVersion", "2.0.0"}}.dump());
}

// Downloads Pi from the npm registry.
TEST(PiInstallHarness, InstallsThePinnedPiFromTheNpmRegistry) {
  HarnessProcess harness;
  const fs::path app_data = app_data_of(harness);
  bind_home(harness, app_data);
  EXPECT_EQ(harness.invoke("inspect_runtime_channel")["result"]["piInstalled"], false);
  EventStream events(harness.port(), harness.token());
  EXPECT_EQ(harness.invoke("install_pi"), (json{{"ok", true}, {"result", nullptr}}));

  std::map<std::string, uint64_t> last_done;
  bool checked = false;
  while (!checked) {
    std::optional<json> event = events.next(10);
    if (!event) break;
    if ((*event)["event"] != "pi-install-progress") continue;
    const json& p = (*event)["payload"];
    EXPECT_LE(p["done"].get<uint64_t>(), p["total"].get<uint64_t>()) << p;
    last_done[p["phase"].get<std::string>()] = p["done"].get<uint64_t>();
    checked = p["phase"] == "check" && p["done"] == p["total"];
  }
  EXPECT_TRUE(checked);
  EXPECT_EQ(last_done.size(), 3u);  // download, unpack, check
  EXPECT_GT(last_done["download"], 0u);

  json inspected = harness.invoke("inspect_runtime_channel");
  EXPECT_EQ(inspected["result"]["piInstalled"], true) << inspected;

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
  ASSERT_TRUE(line.ok() && line->has_value());
  EXPECT_EQ(**line, "1.6.0");
  EXPECT_TRUE(child->wait().success());
}

TEST(PiInstallHarness, RefusesASecondInstallWhileOneRuns) {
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
  const json download_failed = failure(describe_install_failure("download_failed", root / kInstallLog));

  EventStream events(harness->port(), harness->token());
  json first;
  std::thread running([&] {
    try {
      first = harness->invoke("install_pi");
    } catch (const std::exception& e) {
      first = e.what();
    }
  });
  bool started = false;
  while (!started) {
    std::optional<json> event = events.next(60);
    if (!event) break;
    started = (*event)["event"] == "pi-install-progress";
  }
  EXPECT_TRUE(started);
  EXPECT_EQ(harness->invoke("install_pi"), failure(std::string(kPiAlreadyInstalling)));
  put_file(root / "release", "");
  running.join();
  EXPECT_EQ(first, download_failed);
  EXPECT_EQ(read_file(root / "runs"), "ran\n");

  // Once it has ended, the next request runs the install again.
  put_file(root / "release", "");
  EXPECT_EQ(harness->invoke("install_pi"), download_failed);
  EXPECT_EQ(read_file(root / "runs"), "ran\nran\n");
}

TEST(PiInstallHarness, AChangedLockfileIsAMissingRuntime) {
  HarnessCopy copy;
  const fs::path lockfile = copy.runtime / "pi" / "package-lock.json";
  std::string bytes = *read_file(lockfile);
  bytes[bytes.size() / 2] ^= 1;
  replace_with(lockfile, bytes);
  auto harness = copy.start();
  const fs::path app_data = app_data_of(*harness);
  EXPECT_EQ(harness->invoke("install_pi"), failure(std::string(kMissingHostRuntime)));
  EXPECT_FALSE(fs::exists(app_data / "pi"));  // nothing was started
}

TEST(PiInstallHarness, AnInstallerWithoutAnOutcomeGivesItsLastErrorLine) {
  HarnessCopy copy;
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
            failure("Pi could not be installed. Try again; details are in " + (app_data / "pi" / "install.log").string() +
                    ". (network down)"));
  std::optional<json> event = events.next(10);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(*event, (json{{"event", "pi-install-progress"},
                          {"payload", {{"phase", "download"}, {"done", 0}, {"total", 2}}}}));
}

}  // namespace
}  // namespace quillmar::testing
