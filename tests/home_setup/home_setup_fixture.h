// Homes for the home setup tests: unmarked homes as an older Solvan leaves
// them, made by the staged host's own schema module, and a core-level
// fixture with HOME and XDG_DATA_HOME below a fresh folder.
#pragma once

#include <filesystem>
#include <string>

#include "common/build_dir.h"
#include "common/fake_desktop.h"
#include "common/scoped_env.h"
#include "common/temp_folder.h"
#include "gtest/gtest.h"
#include "main/app.h"
#include "main/app_config.h"
#include "main/command_table.h"
#include "main/dispatcher.h"
#include "main/harness_fixture.h"
#include "pi_toolchain/toolchain_fixture.h"
#include "platform/process.h"
#include "support/json.h"
#include "support/process_init.h"

namespace quillmar::testing {

inline std::filesystem::path staged_host_runtime() { return build_dir() / "share" / "quillmar" / "solvan-host"; }

// An unmarked home at `folder` (created with its parents) whose memory.db
// holds the host's first `migrations` migrations with core version 0.2.0,
// or all of them (version 0.3.0) when `migrations` is 0. No marker.
inline void make_unmarked_home(const std::filesystem::path& folder, int migrations) {
  std::filesystem::create_directories(folder);
  const std::filesystem::path runtime = staged_host_runtime();
  const std::string script = "import { createDatabase } from '" + (runtime / "lib" / "schema.mjs").string() +
                             "';"
                             "const [db, upTo] = process.argv.slice(1);"
                             "createDatabase(db, upTo === '0' ? {} : { upTo: Number(upTo), coreVersion: '0.2.0' })"
                             ".close();";
  SpawnOptions options;
  options.argv = {(runtime / "node" / "bin" / "node").string(),
                  "--no-warnings",
                  "--input-type=module",
                  "-e",
                  script,
                  (folder / "memory.db").string(),
                  std::to_string(migrations)};
  options.stdout_mode = Stdio::Null;
  options.stderr_mode = Stdio::Null;
  Result<ChildProcess> child = spawn(options);
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE(child->wait().success()) << "could not create a database in " << folder;
}

// A marker written by hand, as the host writes one.
inline void write_marker(const std::filesystem::path& home, const std::string& home_id) {
  std::filesystem::create_directories(home / ".solvan-desktop");
  write_file(home / ".solvan-desktop" / "home.json",
             write_pretty(ordered_json{{"line", "0.3"}, {"homeId", home_id}, {"createdAt", "2026-01-01T00:00:00Z"}}));
}

// The application with HOME at <root>/user and XDG_DATA_HOME at <root>/data,
// the host runtime the build staged, and the commands run as the dispatcher
// runs them (SERIAL held for the serial ones).
class HomeSetupFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init_process(); }

  void SetUp() override {
    std::filesystem::create_directories(user);
    app.states().solvan_host.resources = []() -> Result<std::filesystem::path> {
      return build_dir() / "share" / "quillmar";
    };
  }

  std::filesystem::path app_data() const { return *app_data_root(); }
  std::filesystem::path binding_path() const { return app_data() / "runtime-home.v2.json"; }
  std::optional<std::string> binding() const { return read_file(binding_path()); }

  // The answer of `command` called by the page with `args`.
  Result<ordered_json> run(const std::string& command, const nlohmann::json& args) {
    const CommandSpec* spec = find_command(command);
    if (spec == nullptr) return fail("no command " + command);
    return run_command(app, *spec, args);
  }

  // Creates ada's home below <root>/homes with the page's command.
  void create_home() {
    std::filesystem::create_directories(root / "homes");
    Result<ordered_json> created =
        run("create_solvan_home", {{"userName", "ada"}, {"folder", (root / "homes").string()}});
    ASSERT_TRUE(created.ok()) << created.error();
  }

  // The bound home's root, from the diagnostic of `answer`.
  static std::string bound_root(const Result<ordered_json>& answer) {
    if (!answer.ok() || !answer->contains("solvanHome")) return {};
    return (*answer)["solvanHome"].get<std::string>();
  }

  TempFolder temp;
  std::filesystem::path root = std::filesystem::canonical(temp.path());
  std::filesystem::path user = root / "user";
  ScopedEnv home_env{"HOME", user.string()};
  ScopedDataHome data_home{root / "data"};
  FakeDesktop desktop;
  App app{desktop};
};

}  // namespace quillmar::testing
