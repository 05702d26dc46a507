/*
 * Exercises current_runtime_dir, which turns a resources folder into the canonical path of its
 * runtime or an error sentence for the user. Each refusal test starts from an intact
 * RuntimeFolder, changes the script, node link or receipt on disk, and then asks for the folder
 * again. Nothing is started in those tests, since verification only reads files. The last test
 * instead takes the folder found without an argument and runs its host.
 */
#include "solvan_host_bridge/runtime_dir.h"

#include <functional>
#include <vector>

#include "gtest/gtest.h"
#include "solvan_host/solvan_host.h"
#include "solvan_host_bridge/runtime_folder.h"
#include "support/process_init.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::RuntimeFolder;

const std::string kMissing = "Quillmar is missing its Solvan host runtime. Reinstall the app.";
const std::string kOtherPlatform =
    "This Quillmar carries a Solvan host runtime for another computer (linux-x64 needed). Reinstall the app.";

TEST(HostRuntimeDirTest, IntactFolderGivesItsCanonicalPath) {
  RuntimeFolder folder;
  Result<fs::path> dir = current_runtime_dir(folder.resources());
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(*dir, fs::canonical(folder.runtime()));

  // Links along the way are resolved.
  testing::TempFolder other;
  fs::create_symlink(folder.resources(), other / "resources");
  dir = current_runtime_dir(other / "resources");
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(*dir, fs::canonical(folder.runtime()));
}

TEST(HostRuntimeDirTest, DamagedFoldersAreRefused) {
  struct Case {
    const char* name;
    std::function<void(RuntimeFolder&)> damage;
    std::string error;
  };
  // The rows also fix the order of checks. An array receipt has neither a platform nor a digest,
  // yet it gives the platform sentence, so the platform is judged first. Rows about other damage
  // therefore keep "linux-x64" in their receipts.
  const std::vector<Case> cases = {
      {"host.mjs changed by one byte",
       [](RuntimeFolder& f) {
         std::string bytes = testing::read_file(f.host_script()).value();
         // Flipping one bit keeps the file's length, so only the digest can reveal the change.
         bytes[bytes.size() / 2] ^= 1;
         testing::write_file(f.host_script(), bytes);
       },
       kMissing},
      {"host.mjs missing", [](RuntimeFolder& f) { fs::remove(f.host_script()); }, kMissing},
      {"host.mjs a folder",
       [](RuntimeFolder& f) {
         fs::remove(f.host_script());
         fs::create_directory(f.host_script());
       },
       kMissing},
      {"receipt missing", [](RuntimeFolder& f) { fs::remove(f.receipt()); }, kMissing},
      {"receipt not JSON", [](RuntimeFolder& f) { testing::write_file(f.receipt(), "{\"platform\":"); }, kMissing},
      {"receipt without /host/sha256",
       [](RuntimeFolder& f) {
         f.write_receipt({{"platform", "linux-x64"}, {"host", ordered_json::object()}});
       },
       kMissing},
      {"receipt whose host is text",
       [](RuntimeFolder& f) {
         f.write_receipt({{"platform", "linux-x64"}, {"host", f.host_digest()}});
       },
       kMissing},
      {"digest in capitals",
       [](RuntimeFolder& f) {
         std::string digest = f.host_digest();
         // The digest has the same value but is spelled with A-F, so it must match as text. The
         // cast matters because toupper is undefined for negative char values.
         for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         f.write_receipt({{"platform", "linux-x64"}, {"host", {{"sha256", digest}}}});
       },
       kMissing},
      {"node missing", [](RuntimeFolder& f) { fs::remove(f.node()); }, kMissing},
      {"node a dangling link",
       [](RuntimeFolder& f) {
         // The node path is itself a link, so this removes the link and leaves the Node.js it
         // points to.
         fs::remove(f.node());
         fs::create_symlink(f.runtime() / "nowhere", f.node());
       },
       kMissing},
      {"another platform",
       [](RuntimeFolder& f) {
         f.write_receipt({{"platform", "darwin-x64"}, {"host", {{"sha256", f.host_digest()}}}});
       },
       kOtherPlatform},
      {"no platform",
       [](RuntimeFolder& f) {
         f.write_receipt({{"host", {{"sha256", f.host_digest()}}}});
       },
       kOtherPlatform},
      {"receipt an array", [](RuntimeFolder& f) { f.write_receipt(ordered_json::array()); }, kOtherPlatform},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps one case's damage out of the next.
    RuntimeFolder folder;
    c.damage(folder);
    Result<fs::path> dir = current_runtime_dir(folder.resources());
    ASSERT_FALSE(dir.ok()) << *dir;
    EXPECT_EQ(dir.error(), c.error);
  }
}

TEST(HostRuntimeDirTest, PinnedModulesAreVerifiedToo) {
  RuntimeFolder folder;
  fs::create_directories(folder.runtime() / "lib");
  testing::write_file(folder.runtime() / "lib" / "a.mjs", "export const a = 1;\n");
  // The host digest and platform are right in every receipt written here, so the modules member
  // alone decides the outcome.
  auto pin = [&](ordered_json modules) {
    folder.write_receipt(
        {{"host", {{"modules", modules}, {"sha256", folder.host_digest()}}}, {"platform", "linux-x64"}});
  };
  std::string digest = sha256_hex("export const a = 1;\n");
  pin({{"lib/a.mjs", digest}});
  EXPECT_TRUE(current_runtime_dir(folder.resources()).ok());
  // The module on disk stays as written. The receipts give it a wrong digest, name a file that
  // does not exist, leave the runtime folder by a relative or absolute path, give a number as
  // digest, and use an array where an object belongs.
  for (ordered_json modules : {ordered_json{{"lib/a.mjs", sha256_hex("changed")}}, ordered_json{{"lib/b.mjs", digest}},
                               ordered_json{{"../a.mjs", digest}}, ordered_json{{"/etc/passwd", digest}},
                               ordered_json{{"lib/a.mjs", 1}}, ordered_json::array()}) {
    pin(modules);
    Result<fs::path> dir = current_runtime_dir(folder.resources());
    ASSERT_FALSE(dir.ok()) << modules;
    EXPECT_EQ(dir.error(), kMissing);
  }
}

TEST(HostRuntimeDirTest, ReceiptMembersOfOtherUsesAreIgnored) {
  RuntimeFolder folder;
  // The size and the second sha256 are filler values. The folder still verifies, so neither may
  // become part of the check unnoticed.
  folder.write_receipt({{"platform", "linux-x64"},
                        {"host", {{"sha256", folder.host_digest()}, {"size", 5}}},
                        {"solvanContext", {{"sha256", "0"}}}});
  EXPECT_TRUE(current_runtime_dir(folder.resources()).ok());
}

// The folder the build staged beside bin/ verifies, and its host is admitted.
TEST(HostRuntimeDirTest, StagedRuntimeVerifiesAndItsHostAnswers) {
  init_process();
  Result<fs::path> dir = current_runtime_dir();
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(dir->filename(), "solvan-host");

  testing::TempFolder folder;
  SolvanHost host(SolvanHostConfig::for_runtime(*dir));
  HostResult result = host.request("inspectHomeForAdoption", {{"request", {{"homePath", folder.path().string()}}}});
  // An empty folder may well be refused as a home. Rejected still proves that the host started and
  // answered, while another kind of error fails the test.
  if (!result.ok()) {
    EXPECT_NE(result.error().as<SolvanHostError::Rejected>(), nullptr) << diagnostic(result.error());
  }
  EXPECT_TRUE(host.running());
}

}  // namespace
}  // namespace quillmar
