/*
 * Checks how `resolve_app_anthropic` gets from the pins in the host folder and the receipt in the
 * install folder to the provider's entry file. The fixture lays out a complete install, and the
 * tests then spoil single parts of it. Unusable pins give `kMissing`; usable pins without a
 * matching install give `kNotInstalled`. The pins also determine the name of the install folder,
 * so changing them can make an intact install count as absent.
 */
#include "anthropic_provider/anthropic_provider.h"

#include <gtest/gtest.h>

#include "pi_toolchain/toolchain_fixture.h"
#include "solvan_host_bridge/runtime_dir.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::put_file;

// Held as `std::string` so that the conditional expressions below can choose between a message and
// the literal "ok".
const std::string kMissing(kMissingHostRuntime);
const std::string kNotInstalled(kAnthropicNotInstalled);

// Folds success and error into one string, so a table row needs a single comparison and a mismatch
// prints the actual error.
std::string outcome(const Result<fs::path>& r) { return r.ok() ? "ok" : r.error(); }

class AnthropicProvider : public ::testing::Test {
 protected:
  testing::ToolchainFixture f;
};

TEST_F(AnthropicProvider, ResolvesTheCanonicalEntryFile) {
  f.install_anthropic();
  // The link stands for the parent of the application-data folder, so the path passed in differs
  // from the canonical one expected back.
  fs::create_directory_symlink(f.temp / "data", f.temp / "linked");
  Result<fs::path> entry = resolve_app_anthropic(f.temp / "linked" / f.app_data.filename(), f.host);
  ASSERT_TRUE(entry.ok()) << entry.error();
  // Not executable, and reached through a link: the canonical file.
  EXPECT_EQ(*entry, fs::canonical(f.provider_folder() / "provider" / "src" / "index.ts"));
  // The folder name carries the first 12 digits of the source digest, then those of the lockfile
  // digest.
  EXPECT_EQ(f.provider_folder(), f.app_data / "anthropic" / "anthropic-abcdef012345-fedcba987654");
}

TEST_F(AnthropicProvider, PinsMustHaveTheirFormEvenWithACompleteInstall) {
  f.install_anthropic();
  struct Case {
    const char* member;
    ordered_json value;  // null: member removed
    bool resolves;
  };
  // A digest must be 64 lowercase hex digits. The uppercase row has the right length, 12 + 52, and
  // fails on letter case alone; 63 and 65 miss the length by one. The version only has to be a
  // non-empty string.
  const Case cases[] = {
      {"claudeCode", "3.0.0", true},  // never compared with the install
      {"claudeCode", "", false},
      {"claudeCode", nullptr, false},
      {"claudeCode", 2, false},
      {"sourceSha256", "ABCDEF012345" + std::string(52, '1'), false},
      {"sourceSha256", std::string(63, '1'), false},
      {"lockfileSha256", std::string(65, '2'), false},
      {"lockfileSha256", nullptr, false},
  };
  for (const Case& c : cases) {
    // Each round starts from a fresh receipt, so changes do not add up.
    ordered_json receipt = f.pin_receipt();
    if (c.value.is_null()) {
      receipt["anthropic"].erase(c.member);
    } else {
      receipt["anthropic"][c.member] = c.value;
    }
    f.write_pin_receipt(receipt);
    EXPECT_EQ(outcome(resolve_app_anthropic(f.app_data, f.host)), c.resolves ? "ok" : kMissing)
        << c.member << " " << c.value;
  }
  put_file(f.host / "pin-receipt.json", "not json");
  EXPECT_EQ(outcome(resolve_app_anthropic(f.app_data, f.host)), kMissing);
}

TEST_F(AnthropicProvider, TheInstallReceiptMustNameThePinsAndTheEntry) {
  struct Case {
    std::string name;
    const char* member;
    ordered_json value;  // null: member removed
    bool resolves;
  };
  // The row with older pins keeps the first 12 digits, so the folder name still matches and only
  // comparing the whole digest with the receipt can tell the two apart.
  const Case cases[] = {
      {"extra members", "installedAt", "yesterday", true},
      {"kind in other letter case", "kind", "Anthropic", false},
      {"kind missing", "kind", nullptr, false},
      {"entry with a leading ./", "entry", "./provider/src/index.ts", false},
      {"entry not a string", "entry", 1, false},
      {"source digest of older pins", "sourceSha256", "abcdef012345" + std::string(52, '9'), false},
      {"lockfile digest missing", "lockfileSha256", nullptr, false},
  };
  for (const Case& c : cases) {
    ordered_json receipt = f.provider_receipt();
    if (c.value.is_null()) {
      receipt.erase(c.member);
    } else {
      receipt[c.member] = c.value;
    }
    f.install_anthropic(receipt);
    EXPECT_EQ(outcome(resolve_app_anthropic(f.app_data, f.host)), c.resolves ? "ok" : kNotInstalled) << c.name;
  }
  // Valid JSON, but an array where an object is needed.
  put_file(f.provider_folder() / "install-receipt.json", "[]");
  EXPECT_EQ(outcome(resolve_app_anthropic(f.app_data, f.host)), kNotInstalled);
  fs::remove(f.provider_folder() / "install-receipt.json");
  EXPECT_EQ(outcome(resolve_app_anthropic(f.app_data, f.host)), kNotInstalled);
}

TEST_F(AnthropicProvider, TheEntryMustBeARegularFileInsideTheInstall) {
  f.install_anthropic();
  const fs::path entry = f.provider_folder() / kAnthropicEntry;
  const fs::path src = entry.parent_path();

  // A link to a regular file inside the install folder.
  put_file(src / "real.ts", "export default {}\n");
  fs::remove(entry);
  // The target is a regular file within the install, so the refusal concerns the link itself.
  fs::create_symlink("real.ts", entry);
  EXPECT_EQ(outcome(resolve_app_anthropic(f.app_data, f.host)), kNotInstalled);

  fs::remove(entry);
  fs::create_directory(entry);
  EXPECT_EQ(outcome(resolve_app_anthropic(f.app_data, f.host)), kNotInstalled);

  fs::remove(entry);
  EXPECT_EQ(outcome(resolve_app_anthropic(f.app_data, f.host)), kNotInstalled);

  // A linked folder that leads outside the install.
  put_file(f.temp / "elsewhere" / "index.ts", "export default {}\n");
  fs::remove_all(src);
  // The entry's last component is now a regular file and only its parent is a link. Looking at the
  // entry alone would accept it; the resolved location is what rules it out.
  fs::create_directory_symlink(f.temp / "elsewhere", src);
  EXPECT_EQ(outcome(resolve_app_anthropic(f.app_data, f.host)), kNotInstalled);
}

TEST_F(AnthropicProvider, NewPinsNameANewFolder) {
  f.install_anthropic();
  ASSERT_TRUE(resolve_app_anthropic(f.app_data, f.host).ok());
  // Changing the leading digits changes the folder name. `pin_receipt` builds its result from this
  // member, so it has to be set first.
  f.anthropic.lockfile_sha256 = "000000000000" + std::string(52, '2');
  f.write_pin_receipt(f.pin_receipt());
  EXPECT_EQ(outcome(resolve_app_anthropic(f.app_data, f.host)), kNotInstalled);
}

}  // namespace
}  // namespace quillmar
