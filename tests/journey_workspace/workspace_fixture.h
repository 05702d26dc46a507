// A bound Solvan home, an App on a FakeDesktop, and a Journey workspace
// folder registered in the local Journey registry, for the workspace
// commands. Helpers lay out files, links and named pipes.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "common/fake_desktop.h"
#include "gtest/gtest.h"
#include "journey_registry/registry_path.h"
#include "main/app.h"
#include "main/app_calls.h"
#include "main/command_table.h"
#include "main/dispatcher.h"
#include "solvan_home/home_test_fixture.h"

namespace quillmar::testing {

class WorkspaceFixture : public HomeFixture {
 public:
  void SetUp() override {
    HomeFixture::SetUp();
    write_binding(make_home("solvan-home"));
    workspace_ = root() / "workspace";
    std::filesystem::create_directories(workspace_);
    register_journeys(nlohmann::json::array({{{"id", "j1"}, {"projectPath", workspace_.string()}}}));
  }

  const std::filesystem::path& workspace() const { return workspace_; }

  // Replaces the registry's `roots` with `roots`.
  void register_journeys(const nlohmann::json& roots) {
    Result<std::filesystem::path> path = journey_registry_path(testing::call_home(app));
    ASSERT_TRUE(path.ok()) << path.error();
    std::filesystem::create_directories(path->parent_path());
    write_file(*path, nlohmann::json{{"schemaVersion", 1}, {"roots", roots}}.dump());
  }

  // Runs `command` through the command table as the page would.
  Result<nlohmann::ordered_json> invoke(std::string_view command, const nlohmann::json& args) {
    const CommandSpec* spec = find_command(command);
    if (spec == nullptr) return fail("no such command");
    return run_command(app, *spec, args);
  }

  // `bytes` at `relative` inside the workspace, parents created.
  std::filesystem::path put(const std::string& relative, const std::string& bytes = "") {
    std::filesystem::path path = workspace_ / relative;
    std::filesystem::create_directories(path.parent_path());
    write_file(path, bytes);
    return path;
  }
  std::filesystem::path folder(const std::string& relative) {
    std::filesystem::path path = workspace_ / relative;
    std::filesystem::create_directories(path);
    return path;
  }
  std::filesystem::path fifo(const std::string& relative) {
    std::filesystem::path path = workspace_ / relative;
    std::filesystem::create_directories(path.parent_path());
    EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0);
    return path;
  }
  std::filesystem::path link(const std::string& relative, const std::filesystem::path& target) {
    std::filesystem::path path = workspace_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::create_symlink(target, path);
    return path;
  }

  FakeDesktop desktop;
  App app{desktop};

 private:
  std::filesystem::path workspace_;
};

}  // namespace quillmar::testing
