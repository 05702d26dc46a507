// A temporary user environment for tests of marked homes: a fresh folder by
// its real path, HOME and XDG_DATA_HOME pointing into it while the fixture
// lives, the application-data folder created, and helpers that lay out homes.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "common/scoped_env.h"
#include "common/temp_folder.h"
#include "gtest/gtest.h"
#include "main/app_config.h"
#include "support/json.h"

namespace quillmar::testing {

inline std::string marker_text(const std::string& home_id, const std::string& created_at = "2026-01-02T03:04:05Z",
                               const std::string& line = "0.3") {
  return write_pretty(ordered_json{{"line", line}, {"homeId", home_id}, {"createdAt", created_at}});
}

class HomeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillmar-home-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = std::filesystem::canonical(pattern);
    home_.emplace("HOME", (root_ / "user").string());
    data_home_.emplace("XDG_DATA_HOME", (root_ / "user" / "data").string());
    Result<std::filesystem::path> resolved = app_data_root();
    ASSERT_TRUE(resolved.ok()) << resolved.error();
    app_data_ = *resolved;
    std::filesystem::create_directories(app_data_);
  }

  void TearDown() override {
    home_.reset();
    data_home_.reset();
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(root_, ec);
  }

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& app_data() const { return app_data_; }
  std::filesystem::path binding_path() const { return app_data_ / "runtime-home.v2.json"; }

  // A folder `name` under the temporary root carrying `marker` (a valid
  // marker for `home_id` unless given).
  std::filesystem::path make_home(const std::filesystem::path& name, const std::string& home_id = "home-0001",
                                  std::optional<std::string> marker = std::nullopt) {
    std::filesystem::path home = root_ / name;
    std::filesystem::create_directories(home / ".solvan-desktop");
    write_file(home / ".solvan-desktop" / "home.json", marker ? *marker : marker_text(home_id));
    return home;
  }

  void write_binding(const std::filesystem::path& home) {
    write_file(binding_path(), write_pretty(ordered_json{{"homePath", home.string()}, {"schemaVersion", "2.0.0"}}));
  }

 private:
  std::filesystem::path root_;
  std::filesystem::path app_data_;
  std::optional<ScopedEnv> home_, data_home_;
};

}  // namespace quillmar::testing
