// A core with HOME and XDG_DATA_HOME below a fresh folder, a bound home
// whose marker is written by hand (no host needed to bind it), and the
// application's Pi "installed" for the pins of the host runtime the build
// staged, so that the runtime profile resolves. Commands run as the
// dispatcher runs them.
#pragma once

#include <filesystem>
#include <string>

#include "gtest/gtest.h"
#include "home_setup/home_setup_fixture.h"
#include "home_state/home_state.h"
#include "pi_toolchain/app_pi.h"
#include "pi_toolchain/toolchain_fixture.h"
#include "support/json.h"

namespace quillmar::testing {

// A receipt and an executable command script (`script`) in the install
// folder that the staged runtime's pins name; returns the script's path.
inline std::filesystem::path install_app_pi(const std::filesystem::path& app_data,
                                            const std::string& script = "#!/usr/bin/env node\n") {
  Result<PinnedPi> pins = pinned_pi(staged_host_runtime());
  EXPECT_TRUE(pins.ok()) << pins.error();
  if (!pins) return {};
  const std::filesystem::path folder = install_dir(app_data, *pins);
  put_file(folder / kInstallReceiptFile, ordered_json{{"package", pins->package},
                                                      {"version", pins->version},
                                                      {"lockfileSha256", pins->lockfile_sha256},
                                                      {"bin", "dist/cli.js"}}
                                             .dump());
  const std::filesystem::path cli = folder / "node_modules" / pins->package / "dist" / "cli.js";
  put_file(cli, script, 0755);
  return cli;
}

class BoundHomeFixture : public HomeSetupFixture {
 protected:
  void SetUp() override {
    HomeSetupFixture::SetUp();
    std::filesystem::create_directories(solvan_home);
    write_marker(solvan_home, "home-ada-0001");
    std::filesystem::create_directories(app_data());
    write_file(binding_path(), ordered_json{{"homePath", solvan_home.string()}, {"schemaVersion", "2.0.0"}}.dump());
    install_app_pi(app_data());
    Result<std::filesystem::path> dir = home_state_dir(app.homes());
    ASSERT_TRUE(dir.ok()) << dir.error();
    state = *dir;
  }

  std::filesystem::path solvan_home = root / "homes" / "ada";
  std::filesystem::path state;  // the per-home state folder
};

}  // namespace quillmar::testing
