/*
 * Checks how the application finds its own Pi: the pin receipt in the host runtime folder names a
 * version and a lockfile hash, these name the install folder below the application data, and the
 * install receipt there names the command script. Each test starts from a working setup, spoils
 * one thing and looks at which of two refusals comes back. The path helpers underneath, for
 * executable files, containment and JSON pointers, are tested on their own at the end.
 */
#include "pi_toolchain/app_pi.h"

#include <gtest/gtest.h>

#include "pi_toolchain/pin_receipt.h"
#include "pi_toolchain/toolchain_fixture.h"
#include "solvan_host_bridge/runtime_dir.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::put_file;

// Expected when the host side is unusable, that is the pin receipt or the node program;
// kNotInstalled is expected when the pins are good but the install folder does not match them.
const std::string kMissing(kMissingHostRuntime);
const std::string kNotInstalled(kPiNotInstalled);

// Folds success and the error sentence into one string, so a single comparison also tells which
// refusal came back.
std::string outcome(const Result<AppPi>& r) { return r.ok() ? "ok" : r.error(); }

class AppPiResolution : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so changes to the pins or files in one test
  // do not reach the next.
  testing::ToolchainFixture f;
};

TEST_F(AppPiResolution, ResolvesTheCanonicalPathsOfTheInstall) {
  f.install_pi();
  // Reached through a linked parent: every path comes back canonical.
  fs::create_directory_symlink(f.temp / "data", f.temp / "linked");
  Result<AppPi> pi = resolve_app_pi(f.temp / "linked" / f.app_data.filename(), f.host);
  ASSERT_TRUE(pi.ok()) << pi.error();
  EXPECT_EQ(pi->script, fs::canonical(f.package_folder() / "dist" / "cli.js"));
  EXPECT_EQ(pi->node, fs::canonical(f.host / "node" / "bin" / "node"));
  EXPECT_EQ(pi->package_dir, fs::canonical(f.package_folder()));
  // The package name has a scope, so the package folder lies two levels below node_modules, not
  // one.
  EXPECT_EQ(pi->package_dir.parent_path().parent_path().filename(), "node_modules");  // scoped name nests
  // The folder name joins the version and the first 12 characters of the lockfile hash.
  EXPECT_EQ(f.pi_folder().filename(), "pi-1.6.0-0123456789ab");
}

TEST_F(AppPiResolution, PinnedValuesMustHaveTheirForm) {
  struct Case {
    const char* member;
    ordered_json value;  // null: member removed
    std::string folder;  // empty: refused with the missing-runtime sentence
  };
  // A version needs three numeric parts without leading zeros, blanks or a "v", and may carry a
  // pre-release or build suffix. The hash must be exactly 64 lowercase hex digits: the uppercase
  // case is 64 long and fails on its letters alone. A package only has to be a string here; the
  // empty one passes and leaves the folder name unchanged, because the name does not contain it.
  const Case cases[] = {
      {"version", "1.4.0-beta.2", "pi-1.4.0-beta.2-0123456789ab"},
      {"version", "1.4.0+build.7", "pi-1.4.0+build.7-0123456789ab"},
      {"version", "v1.4.0", ""},
      {"version", "1.4", ""},
      {"version", " 1.4.0", ""},
      {"version", "1.4.0 ", ""},
      {"version", "01.4.0", ""},
      {"version", 1, ""},
      {"version", nullptr, ""},
      {"lockfileSha256", "0123456789AB" + std::string(52, 'c'), ""},
      {"lockfileSha256", std::string(63, 'a'), ""},
      {"lockfileSha256", std::string(65, 'a'), ""},
      {"lockfileSha256", std::string(64, 'g'), ""},
      {"package", 42, ""},
      {"package", nullptr, ""},
      {"package", "", "pi-1.6.0-0123456789ab"},
  };
  for (const Case& c : cases) {
    ordered_json receipt = f.pin_receipt();
    // A JSON null stands for a missing member, so no case here tests a member that is present with
    // the value null.
    if (c.value.is_null()) {
      receipt["pi"].erase(c.member);
    } else {
      receipt["pi"][c.member] = c.value;
    }
    f.write_pin_receipt(receipt);
    Result<PinnedPi> pins = pinned_pi(f.host);
    if (c.folder.empty()) {
      EXPECT_EQ(pins.ok() ? "ok" : pins.error(), kMissing) << c.member << " " << c.value;
    } else {
      ASSERT_TRUE(pins.ok()) << c.value;
      EXPECT_EQ(install_dir(f.app_data, *pins), f.app_data / "pi" / c.folder);
    }
  }
}

TEST_F(AppPiResolution, AnUnusablePinReceiptIsAMissingRuntime) {
  // With a complete install in place, the pin receipt is the only thing that can cause the
  // refusals below.
  f.install_pi();
  // The last text is a valid receipt followed by stray characters, so a parser that stops after
  // the first value would wrongly accept it.
  const std::string receipts[] = {
      "", "{", "[]", "{\"pi\": 1}", "{\"pi\": {}}", "{\"platform\": \"linux-x64\"}", f.pin_receipt().dump() + " x"};
  for (const std::string& text : receipts) {
    put_file(f.host / "pin-receipt.json", text);
    EXPECT_EQ(outcome(resolve_app_pi(f.app_data, f.host)), kMissing) << text;
  }
  fs::remove(f.host / "pin-receipt.json");
  EXPECT_EQ(outcome(resolve_app_pi(f.app_data, f.host)), kMissing);
}

TEST_F(AppPiResolution, TheNodeProgramMustBeAnExecutableRegularFile) {
  f.install_pi();
  const fs::path node = f.host / "node" / "bin" / "node";
  // Proves that the setup resolves, so the refusals that follow come from the changes to node.
  ASSERT_TRUE(resolve_app_pi(f.app_data, f.host).ok());

  ::chmod(node.c_str(), 0644);
  EXPECT_EQ(outcome(resolve_app_pi(f.app_data, f.host)), kMissing);

  // A link to a working node is refused too.
  put_file(f.temp / "real-node", "#!/bin/sh\n", 0755);
  fs::remove(node);
  fs::create_symlink(f.temp / "real-node", node);
  EXPECT_EQ(outcome(resolve_app_pi(f.app_data, f.host)), kMissing);

  // This removes the link itself and not its target, so nothing is left at the node path.
  fs::remove(node);
  EXPECT_EQ(outcome(resolve_app_pi(f.app_data, f.host)), kMissing);
}

TEST_F(AppPiResolution, TheInstallReceiptMustAgreeWithThePins) {
  struct Case {
    std::string name;
    ordered_json receipt;
    bool resolves;
  };
  auto with = [&](const char* key, ordered_json value) {
    ordered_json r = f.pi_receipt();
    if (value.is_null()) {
      r.erase(key);
    } else {
      r[key] = std::move(value);
    }
    return r;
  };
  ordered_json extra = f.pi_receipt();
  extra["installedAt"] = "2025-01-01T00:00:00Z";
  // The differing hash shares its first 12 characters with the pin, so the folder is the same and
  // only a comparison of the full value notices it. Both climbing paths would lead back to the
  // real script, yet ".." is refused while "." is allowed. The NUL case passes its length, 14, to
  // keep the bytes after the NUL; cut there, the path would name the good script.
  const Case cases[] = {
      {"as written", f.pi_receipt(), true},
      {"extra members", extra, true},
      {"bin with a dot segment", f.pi_receipt("./dist/cli.js"), true},
      {"bin with an inner dot segment", f.pi_receipt("dist/./cli.js"), true},
      {"not an object", ordered_json::array(), false},
      {"package differs", with("package", "@earendil-works/Pi-coding-agent"), false},
      {"package missing", with("package", nullptr), false},
      {"version a number", with("version", 1), false},
      {"version differs", with("version", "1.6.1"), false},
      {"lockfile differs", with("lockfileSha256", "0123456789ab" + std::string(52, 'd')), false},
      {"bin missing", with("bin", nullptr), false},
      {"bin not a string", with("bin", 3), false},
      {"bin empty", f.pi_receipt(""), false},
      {"bin absolute", f.pi_receipt("/dist/cli.js"), false},
      {"bin with an empty segment", f.pi_receipt("dist//cli.js"), false},
      {"bin ending in a slash", f.pi_receipt("dist/cli.js/"), false},
      {"bin climbing out", f.pi_receipt("../pi-coding-agent/dist/cli.js"), false},
      {"bin climbing inside", f.pi_receipt("dist/../dist/cli.js"), false},
      {"bin a folder", f.pi_receipt("dist"), false},
      {"bin with a NUL", f.pi_receipt(std::string("dist/cli.js\0.x", 14)), false},
      {"bin missing on disk", f.pi_receipt("dist/other.js"), false},
  };
  for (const Case& c : cases) {
    // Rewrites the receipt and the script for each case, so cases do not build on one another.
    f.install_pi(c.receipt);
    EXPECT_EQ(outcome(resolve_app_pi(f.app_data, f.host)), c.resolves ? "ok" : kNotInstalled) << c.name;
  }
  put_file(f.pi_folder() / kInstallReceiptFile, "{\"package\":");
  EXPECT_EQ(outcome(resolve_app_pi(f.app_data, f.host)), kNotInstalled);
  fs::remove(f.pi_folder() / kInstallReceiptFile);
  EXPECT_EQ(outcome(resolve_app_pi(f.app_data, f.host)), kNotInstalled);
}

TEST_F(AppPiResolution, TheCommandScriptMustBeAnExecutableFileOfItsOwn) {
  f.install_pi();
  const fs::path script = f.package_folder() / "dist" / "cli.js";
  ::chmod(script.c_str(), 0644);
  EXPECT_EQ(outcome(resolve_app_pi(f.app_data, f.host)), kNotInstalled);
  ::chmod(script.c_str(), 0100);
  // One execute bit is enough, even though this mode gives no read permission.
  EXPECT_TRUE(resolve_app_pi(f.app_data, f.host).ok());

  // A link to a good file beside it is refused.
  put_file(f.package_folder() / "dist" / "real.js", "#!/usr/bin/env node\n", 0755);
  fs::remove(script);
  // The relative target is resolved from the link's own folder, so this link stays inside the
  // package and is still refused.
  fs::create_symlink("real.js", script);
  EXPECT_EQ(outcome(resolve_app_pi(f.app_data, f.host)), kNotInstalled);
}

TEST_F(AppPiResolution, TheCommandScriptMustLieInsideTheInstallFolder) {
  f.install_pi();
  const fs::path dist = f.package_folder() / "dist";
  // A linked folder leading outside, and one leading into a sibling whose
  // name merely begins with the install folder's name.
  const fs::path outside[] = {f.temp / "elsewhere", fs::path(f.pi_folder().string() + "-evil")};
  for (const fs::path& target : outside) {
    put_file(target / "cli.js", "#!/usr/bin/env node\n", 0755);
    // On the second pass dist is a link; remove_all deletes the link and leaves the first target
    // alone.
    fs::remove_all(dist);
    fs::create_directory_symlink(target, dist);
    // The script itself is a regular executable file here; only its canonical location gives the
    // linked folder away.
    EXPECT_EQ(outcome(resolve_app_pi(f.app_data, f.host)), kNotInstalled) << target;
  }
}

TEST_F(AppPiResolution, OnlyTheFolderOfTheCurrentPinsCounts) {
  f.install_pi();
  ASSERT_TRUE(resolve_app_pi(f.app_data, f.host).ok());
  // New pins (an update of the application): the complete old folder is no
  // longer looked at, and it stays where it is.
  const fs::path old_folder = f.pi_folder();
  f.pi.version = "1.7.0";
  f.write_pin_receipt(f.pin_receipt());
  EXPECT_EQ(outcome(resolve_app_pi(f.app_data, f.host)), kNotInstalled);
  f.pi.version = "1.6.0";
  // The version is back to the installed one, so the new hash prefix alone must lead to a
  // different folder.
  f.pi.lockfile_sha256 = "ba9876543210" + std::string(52, 'c');
  f.write_pin_receipt(f.pin_receipt());
  EXPECT_EQ(outcome(resolve_app_pi(f.app_data, f.host)), kNotInstalled);
  EXPECT_TRUE(fs::exists(old_folder / kInstallReceiptFile));
}

TEST(AppPiPaths, ExecutableFileLooksAtThePathItself) {
  testing::TempFolder temp;
  struct Case {
    const char* name;
    mode_t mode;
    bool executable;
  };
  // Any of the three execute bits counts, whoever runs the test: the mode decides, not whether
  // this user could run the file.
  const Case cases[] = {
      {"rwx", 0755, true}, {"owner", 0100, true}, {"group", 0010, true}, {"others", 0001, true}, {"none", 0644, false}};
  for (const Case& c : cases) {
    put_file(temp / c.name, "x", c.mode);
    EXPECT_EQ(executable_file(temp / c.name), c.executable) << c.name;
  }
  fs::create_symlink(temp / "rwx", temp / "link");
  EXPECT_FALSE(executable_file(temp / "link"));
  fs::create_directory(temp / "folder");
  ::chmod((temp / "folder").c_str(), 0755);
  EXPECT_FALSE(executable_file(temp / "folder"));
  EXPECT_FALSE(executable_file(temp / "missing"));
}

TEST(AppPiPaths, LiesInsideComparesWholeComponents) {
  struct Case {
    fs::path inner, folder;
    bool inside;
  };
  // A plain text prefix would accept /a/bc/d as inside /a/b. A folder is not inside itself, and a
  // trailing or doubled slash makes no difference.
  const Case cases[] = {
      {"/a/b/c", "/a/b", true}, {"/a/b/c/d", "/a/b/", true}, {"/a/bc/d", "/a/b", false}, {"/a/b", "/a/b", false},
      {"/a", "/a/b", false},    {"/x/b/c", "/a/b", false},   {"/a//b/c", "/a/b", true},
  };
  for (const Case& c : cases) EXPECT_EQ(lies_inside(c.inner, c.folder), c.inside) << c.inner << " in " << c.folder;
}

TEST(AppPiPaths, PinStringFollowsJsonPointers) {
  // The list {"x", "y"} becomes an array, not an object, because its elements are not key-value
  // pairs.
  ordered_json receipt = {
      {"piInstaller", {{"sha256", "abc"}}}, {"a/b", {{"m~n", "escaped"}}}, {"list", {"x", "y"}}, {"number", 1}};
  struct Case {
    const char* pointer;
    std::string value;  // empty: refused
  };
  // In a JSON pointer "~1" stands for "/" and "~0" for "~"; "~2" is no escape and is refused. So
  // are an index with a leading zero or past the end, a pointer without its first slash, and a
  // value that is not a string.
  const Case cases[] = {{"/piInstaller/sha256", "abc"},
                        {"/a~1b/m~0n", "escaped"},
                        {"/list/1", "y"},
                        {"/list/01", ""},
                        {"/list/2", ""},
                        {"/number", ""},
                        {"/piInstaller", ""},
                        {"/missing/sha256", ""},
                        {"piInstaller/sha256", ""},
                        {"/a~2b/m~0n", ""}};
  for (const Case& c : cases) {
    Result<std::string> got = pin_string(receipt, c.pointer);
    EXPECT_EQ(got.ok() ? *got : "", c.value) << c.pointer;
    if (!got.ok()) {
      EXPECT_EQ(got.error(), kMissing);
    }
  }
}

}  // namespace
}  // namespace quillmar
