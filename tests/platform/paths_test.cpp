/*
 * Checks how the data, home and resources folders are resolved and how paths are made canonical.
 * The tests steer the resolvers through XDG_DATA_HOME and HOME, which belong to the whole process,
 * so the fixture guards both for the length of one test. Fallback folders are compared with the
 * password database, and canonical paths with what std::filesystem answers for the same path.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "common/scoped_env.h"
#include "common/temp_folder.h"
#include "gtest/gtest.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

// Saves and restores the variables the resolvers read.
class PathsTest : public ::testing::Test {
 protected:
  // An empty optional removes the variable, while an empty string leaves it set but blank. The
  // resolvers must treat both as absent, so the tests need to produce each.
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // Looks the folder up by user id and not through HOME, so it stays a valid expectation while a
  // test changes or removes HOME.
  static fs::path password_home() { return getpwuid(getuid())->pw_dir; }

  testing::ScopedEnv data_home_{"XDG_DATA_HOME"}, home_{"HOME"};
};

TEST_F(PathsTest, AppDataDirUsesAnAbsoluteXdgDataHomeElseTheHome) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::optional<std::string> expected;  // nothing: <password home>/.local/share/<id>
  };
  // The first four rows keep a usable HOME and vary XDG_DATA_HOME; the last three leave
  // XDG_DATA_HOME unusable and vary HOME. With "rel/data" and "/h", for example, the relative
  // value is passed over and the result starts at /h.
  const Case cases[] = {
      {"absolute XDG_DATA_HOME", "/x/data", "/h", "/x/data/org.example.quillmar"},
      {"empty XDG_DATA_HOME", "", "/h", "/h/.local/share/org.example.quillmar"},
      {"relative XDG_DATA_HOME", "rel/data", "/h", "/h/.local/share/org.example.quillmar"},
      {"no XDG_DATA_HOME", std::nullopt, "/h", "/h/.local/share/org.example.quillmar"},
      {"no HOME", std::nullopt, std::nullopt, std::nullopt},
      {"empty HOME", std::nullopt, "", std::nullopt},
      {"relative HOME", "", "somewhere", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set("XDG_DATA_HOME", c.xdg);
    set("HOME", c.home);
    Result<fs::path> dir = app_data_dir("org.example.quillmar");
    ASSERT_TRUE(dir.ok()) << dir.error();
    fs::path expected = c.expected ? fs::path(*c.expected) : password_home() / ".local/share/org.example.quillmar";
    EXPECT_EQ(*dir, expected);
  }
}

TEST_F(PathsTest, HomeDirFallsBackToThePasswordDatabase) {
  set("HOME", "/h");
  ASSERT_TRUE(home_dir().ok());
  EXPECT_EQ(*home_dir(), fs::path("/h"));
  // Unset, blank and relative values must all lead to the same fallback.
  for (const std::optional<std::string>& home :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("relative")}) {
    set("HOME", home);
    Result<fs::path> dir = home_dir();
    ASSERT_TRUE(dir.ok()) << dir.error();
    EXPECT_EQ(*dir, password_home());
  }
}

TEST_F(PathsTest, BundleIdentifierMustBeOneFolderName) {
  set("XDG_DATA_HOME", "/x/data");
  // The explicit length 3 keeps the null byte inside the last name. Without it the view would end
  // at "a", an ordinary folder name.
  for (std::string_view id : {std::string_view(""), std::string_view("."), std::string_view(".."),
                              std::string_view("a/b"), std::string_view("/abs"), std::string_view("a\0b", 3)}) {
    SCOPED_TRACE(std::string(id));
    EXPECT_FALSE(app_data_dir(id).ok());
  }
}

TEST_F(PathsTest, ResourcesDirIsShareQuillmarBesideBin) {
  // CMake creates <build>/share/quillmar; this test runs from <build>/tests,
  // which has the same parent as <build>/bin.
  set("XDG_DATA_HOME", "/x/data");
  set("HOME", "/h");
  // Both variables name folders outside the build, so an answer built from either would not match
  // the build's share folder.
  Result<fs::path> dir = resources_dir();
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_TRUE(fs::is_directory(*dir)) << *dir;
  EXPECT_EQ(dir->filename(), "quillmar");
  if (const char* build = std::getenv("QUILLMAR_BUILD_DIR")) {
    // Both sides are normalized, so a link or ".." in either spelling does not matter.
    EXPECT_EQ(fs::weakly_canonical(*dir), fs::weakly_canonical(fs::path(build) / "share/quillmar"));
  }
}

// The same answer as the library's canonical form, links, "." and ".."
// included; a missing path is the system's text alone.
TEST(CanonicalPath, AgreesWithTheLibrarysCanonicalForm) {
  testing::TempFolder temp;
  fs::create_directories(temp / "real" / "inner");
  testing::write_file(temp / "real" / "inner" / "file", "x");
  fs::create_directory_symlink(temp / "real", temp / "link");
  // A relative target is resolved from the folder holding the link, so this one leads to
  // real/inner/file.
  fs::create_symlink("inner/file", temp / "real" / "relative-link");
  fs::create_symlink(temp / "nowhere", temp / "dangling");
  const fs::path cases[] = {
      temp / "real" / "inner" / "file",
      temp / "link" / "inner" / ".." / "inner" / "file",
      temp / "link" / "relative-link",
      temp / "link" / ".",
      temp.path(),
  };
  for (const fs::path& path : cases) {
    SCOPED_TRACE(path.string());
    Result<fs::path> got = canonical_path(path);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, fs::canonical(path));
  }
  for (const fs::path& path : {temp / "missing", temp / "dangling", temp / "real" / "inner" / "file" / "below"}) {
    SCOPED_TRACE(path.string());
    Result<fs::path> got = canonical_path(path);
    ASSERT_FALSE(got.ok());
    // The error_code overload reports the failure instead of throwing, which supplies the expected
    // number for each path.
    std::error_code ec;
    (void)fs::canonical(path, ec);
    EXPECT_EQ(got.failure().os_error, ec.value());
    EXPECT_EQ(got.error(), system_text(ec.value()));
  }
}

}  // namespace
}  // namespace quillmar
