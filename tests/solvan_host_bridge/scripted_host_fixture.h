// An application whose Solvan host is a ScriptedHost and whose bound home is
// `bound` (or whatever `binding` is set to), in a temporary XDG_DATA_HOME.
#pragma once

#include <filesystem>
#include <optional>

#include "common/fake_desktop.h"
#include "common/scoped_env.h"
#include "common/temp_folder.h"
#include "gtest/gtest.h"
#include "main/app.h"
#include "solvan_host_bridge/scripted_host.h"
#include "solvan_host_bridge/solvan_host_bridge.h"
#include "support/process_init.h"

namespace quillmar::testing {

class ScriptedHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init_process(); }

  void SetUp() override {
    SolvanHostState& state = app.states().solvan_host;
    state.resources = [this]() -> Result<std::filesystem::path> { return host.resources(); };
    app.homes().load_binding = [this](const std::filesystem::path&) -> Result<std::optional<MarkedHome>> {
      return binding;
    };
    app.homes().open = [this](const std::filesystem::path&) -> Result<MarkedHome> { return bound; };
  }

  FakeDesktop desktop;
  App app{desktop};
  TempFolder data_home;
  ScopedDataHome scoped_data_home{data_home.path()};
  ScriptedHost host;
  MarkedHome bound{"/homes/one", "/homes/one/memory.db", "home-0001", ""};
  Result<std::optional<MarkedHome>> binding = std::optional<MarkedHome>(bound);
};

}  // namespace quillmar::testing
