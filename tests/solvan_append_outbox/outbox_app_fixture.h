// An application on a FakeDesktop with a bound Solvan home (a marker only,
// no host), whose commands run as the dispatcher runs them.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "common/fake_desktop.h"
#include "gtest/gtest.h"
#include "main/app.h"
#include "main/command_table.h"
#include "main/dispatcher.h"
#include "solvan_append_outbox/outbox_fixture.h"
#include "solvan_home/home_test_fixture.h"

namespace quillmar::testing {

class OutboxAppTest : public HomeFixture {
 public:
  void SetUp() override {
    HomeFixture::SetUp();
    write_binding(make_home("solvan-home", "home-0001"));
    app = std::make_unique<App>(desktop);
    Result<std::filesystem::path> dir = home_state_dir(app->homes());
    ASSERT_TRUE(dir.ok()) << dir.error();
    state = *dir;
  }
  void TearDown() override {
    app.reset();
    HomeFixture::TearDown();
  }

  Result<ordered_json> run(const std::string& command, const nlohmann::json& args) {
    const CommandSpec* spec = find_command(command);
    if (spec == nullptr) return fail("no command " + command);
    return run_command(*app, *spec, args);
  }

  std::filesystem::path outbox_path() const { return state / kOutboxFileName; }

  FakeDesktop desktop;
  std::unique_ptr<App> app;
  std::filesystem::path state;
};

}  // namespace quillmar::testing
