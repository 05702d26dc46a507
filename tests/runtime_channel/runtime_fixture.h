// A whole runtime below one temporary folder: HOME and XDG_DATA_HOME pointed
// at it (restored afterwards), a marked Solvan home, the host runtime folder
// with its pins, and the application-data folder of the user channel.
#pragma once

#include <filesystem>
#include <string>

#include "common/scoped_env.h"
#include "home_state/home_state.h"
#include "pi_toolchain/toolchain_fixture.h"
#include "runtime_channel/runtime_profile.h"
#include "support/json.h"

namespace quillmar::testing {

struct RuntimeFixture : ToolchainFixture {
  std::filesystem::path home = temp / "home";
  std::filesystem::path solvan = temp / "homes" / "Ada";
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv data_env{"XDG_DATA_HOME", (temp / "data").string()};
  HostRuntimeLookup lookup = [this]() -> Result<std::filesystem::path> { return host; };

  RuntimeFixture() {
    std::filesystem::create_directories(home);
    put_file(solvan / ".solvan-desktop" / "home.json",
             R"({"line": "0.3", "homeId": "home-ada-01", "createdAt": "2025-01-01T00:00:00Z"})");
  }

  // A view of the bound home as a new call sees it.
  BoundHome bound() const {
    return BoundHome(marked_home_access([folder = app_data]() -> Result<std::filesystem::path> { return folder; }));
  }
  Result<RuntimeChannelProfile> profile(const HostRuntimeLookup& runtime) const {
    BoundHome home = bound();
    return RuntimeChannelProfile::active(home, runtime);
  }

  void bind() const {
    put_file(
        app_data / "runtime-home.v2.json",
        ordered_json{{"homePath", std::filesystem::canonical(solvan).string()}, {"schemaVersion", "2.0.0"}}.dump());
  }
};

}  // namespace quillmar::testing
