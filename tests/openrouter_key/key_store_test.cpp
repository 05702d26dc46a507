/*
 * Tests where the OpenRouter key is kept: in a key file in the app's data folder, with a keychain
 * item as a second place from which a key is moved into the file when the file has none. KeyFile
 * is tested alone first, for reading, replacing through a staging file, and failures part way. The
 * KeptKeyTest fixtures then go through openrouter_context and kept_key with the data folder
 * redirected to a temporary one. The keychain item is shared by the tests that use it, so it is
 * cleared around each of them.
 */
#include "openrouter_key/key_store.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/fake_desktop.h"
#include "common/scoped_env.h"
#include "common/temp_folder.h"
#include "gtest/gtest.h"
#include "main/app.h"
#include "main/app_config.h"
#include "main/app_parts.h"
#include "main/command_table.h"
#include "main/dispatcher.h"
#include "support/fault_injection.h"
#include "support/json.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using openrouter_key::Keychain;
using openrouter_key::KeyFile;
using testing::mode_of;
using testing::read_file;
using testing::write_file;

class KeyStoreTest : public ::testing::Test {
 protected:
  fs::path key_path() const { return folder / "openrouter-key.secret"; }

  testing::TempFolder folder;
};

// Trimming covers Unicode white space such as U+00A0 and U+2028 at the ends, but inner spaces
// stay: unlike typed_key, read does not refuse "sk or 1". A blank file counts as no key and not as
// an error.
TEST_F(KeyStoreTest, KeyFileReadsTheKeyWithoutSurroundingWhiteSpace) {
  struct Case {
    std::string content;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"sk-or-1\n", "sk-or-1"}, {"  sk-or-1 \t", "sk-or-1"}, {"\u00a0sk or 1\u2028", "sk or 1"},
      {"   ", std::nullopt},    {"\n", std::nullopt},        {"", std::nullopt},
  };
  for (const Case& c : cases) {
    write_file(key_path(), c.content);
    KeyFile file(key_path());
    Result<std::optional<std::string>> key = file.read();
    ASSERT_TRUE(key.ok()) << key.error();
    EXPECT_EQ(*key, c.key) << c.content;
    Result<bool> present = file.present();
    ASSERT_TRUE(present.ok());
    // present must agree with read: a file holding nothing but white space exists, yet no key is
    // present.
    EXPECT_EQ(*present, c.key.has_value()) << c.content;
  }
}

// A missing file is a successful read with no key. A folder in its place or bytes that are not
// UTF-8 are errors, so a caller can tell "no key" from "key not readable".
TEST_F(KeyStoreTest, KeyFileReadFailuresNameTheCause) {
  KeyFile file(key_path());
  Result<std::optional<std::string>> missing = file.read();
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  fs::create_directory(key_path());
  Result<std::optional<std::string>> folder_read = file.read();
  ASSERT_FALSE(folder_read.ok());
  EXPECT_EQ(folder_read.error(), "The key file could not be read (Is a directory).");
  // Fails as well and does not answer false, which would look like a missing key.
  EXPECT_FALSE(file.present().ok());
  fs::remove(key_path());

  write_file(key_path(), "sk-\xff");
  Result<std::optional<std::string>> invalid = file.read();
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().rfind("The key file could not be read (", 0), 0u) << invalid.error();
}

TEST_F(KeyStoreTest, KeyFileWriteKeepsExactBytesOwnerOnly) {
  write_file(key_path(), "old");
  fs::permissions(key_path(), fs::perms(0644));
  // A staging file left by a crash does not stop the next write.
  write_file(folder / "openrouter-key.secret.tmp", "stale");
  KeyFile file(key_path());
  // Write stores the bytes as given, outer white space included; trimming happens on reading.
  ASSERT_TRUE(file.write(" sk-new\n").ok());
  EXPECT_EQ(read_file(key_path()), " sk-new\n");
  EXPECT_EQ(mode_of(key_path()), 0600u);
  EXPECT_FALSE(fs::exists(folder / "openrouter-key.secret.tmp"));
}

TEST_F(KeyStoreTest, FailedWriteLeavesTheOldKeyAndNoStagingFile) {
  write_file(key_path(), "old");
  // A folder in the key file's place makes the rename fail.
  fs::path blocked = folder / "blocked";
  fs::create_directories(blocked / "openrouter-key.secret" / "x");
  KeyFile file(blocked / "openrouter-key.secret");
  Status written = file.write("new");
  // The write has to fail at the rename, after the staging file was made, so the check below shows
  // that the file is cleaned up.
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().rfind("The key could not be kept (", 0), 0u) << written.error();
  EXPECT_FALSE(fs::exists(blocked / "openrouter-key.secret.tmp"));
  EXPECT_TRUE(fs::exists(blocked / "openrouter-key.secret" / "x"));
}

TEST_F(KeyStoreTest, FileFaultsKeepTheOldKey) {
  struct Case {
    FaultPoint point;
    int error;
    std::string expected;
  };
  // The steps stand in the order in which a write takes them. The old file is not touched before
  // the rename, so a failure at any of these points leaves the old key whole.
  const Case cases[] = {
      {FaultPoint::CreateTemporary, EACCES, "The key could not be kept (Permission denied)."},
      {FaultPoint::Write, ENOSPC, "The key could not be kept (No space left on device)."},
      {FaultPoint::FsyncFile, EIO, "The key could not be kept (Input/output error)."},
      {FaultPoint::Close, EIO, "The key could not be kept (Input/output error)."},
      {FaultPoint::Rename, EXDEV, "The key could not be kept (Invalid cross-device link)."},
  };
  write_file(key_path(), "sk-old");
  KeyFile file(key_path());
  for (const Case& c : cases) {
    {
      // The inner block ends the fault before the files are looked at, and before the next case
      // sets its own.
      ScopedFault fault(c.point, c.error);
      Status written = file.write("sk-new");
      ASSERT_FALSE(written.ok()) << c.expected;
      EXPECT_EQ(written.error(), c.expected);
    }
    EXPECT_EQ(read_file(key_path()), "sk-old") << c.expected;
    EXPECT_FALSE(fs::exists(folder / "openrouter-key.secret.tmp")) << c.expected;
  }
  // The folder is not flushed.
  ScopedFault folder_flush(FaultPoint::FsyncFolder, EIO);
  ASSERT_TRUE(file.write("sk-new").ok());
  EXPECT_EQ(read_file(key_path()), "sk-new");
  // Success alone could also mean that an error was ignored; zero hits show that the flush is not
  // even tried.
  EXPECT_EQ(folder_flush.hits(), 0);
}

// The wanted end is "no file", so a file that is already gone counts as success, and a caller need
// not look first.
TEST_F(KeyStoreTest, RemovingAMissingKeyFileSucceeds) {
  KeyFile file(key_path());
  EXPECT_TRUE(file.remove().ok());
  write_file(key_path(), "k");
  EXPECT_TRUE(file.remove().ok());
  EXPECT_FALSE(fs::exists(key_path()));
}

// The redirect is the last member: it needs the temporary folder's path, and it is undone before
// that folder is destroyed. The App is built before the redirect, so these tests rely on the data
// folder being worked out at the time of the call.
class KeptKeyTest : public ::testing::Test {
 protected:
  fs::path app_data() const { return *app_data_root(); }
  fs::path key_path() const { return app_data() / "openrouter-key.secret"; }

  testing::FakeDesktop desktop;
  App app{desktop};
  testing::TempFolder data_home;
  testing::ScopedDataHome scoped{data_home.path()};
};

TEST_F(KeptKeyTest, ContextCreatesTheFolderAndNamesItsFiles) {
  // Asking for the path must not create the folder; that is left to openrouter_context, and this
  // line makes sure the check after it proves something.
  ASSERT_FALSE(fs::exists(app_data()));
  Result<openrouter_key::KeyContext> context = openrouter_key::openrouter_context(key_place(app));
  ASSERT_TRUE(context.ok()) << context.error();
  EXPECT_TRUE(fs::is_directory(app_data()));
  EXPECT_EQ(context->key_file.path(), key_path());
  EXPECT_EQ(context->state_path, app_data() / "openrouter-key.v1.json");
  // The keychain tests build their own Keychain with this same identifier, and so reach the item
  // the app would use.
  EXPECT_EQ(context->keychain.service(), application_context().identifier);
}

TEST_F(KeptKeyTest, GivesTheTrimmedKeyNoneOrTheReadFailure) {
  // This call also creates the data folder, which the write_file below needs.
  Result<std::optional<std::string>> none = openrouter_key::kept_key(key_place(app));
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());

  write_file(key_path(), "  sk-or-v1-abc\n");
  Result<std::optional<std::string>> key = openrouter_key::kept_key(key_place(app));
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*key, "sk-or-v1-abc");

  fs::remove(key_path());
  fs::create_directory(key_path());
  Result<std::optional<std::string>> broken = openrouter_key::kept_key(key_place(app));
  ASSERT_FALSE(broken.ok());
  // The read failure is passed on with its text. Taking it for "no key" would hide a key that is
  // there but cannot be read.
  EXPECT_EQ(broken.error(), "The key file could not be read (Is a directory).");
}

TEST_F(KeptKeyTest, UnresolvableDataFolderFails) {
  fs::path blocker = data_home.path() / "file";
  write_file(blocker, "");
  // Overrides the fixture's redirect until the end of the test. A folder cannot be created beneath
  // a regular file, so making the app's folder has to fail.
  testing::ScopedDataHome inside_a_file(blocker);
  Result<std::optional<std::string>> key = openrouter_key::kept_key(key_place(app));
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().rfind("Could not create app data directory: ", 0), 0u) << key.error();
}

// A real Secret Service, only under the private session of
// with_secret_service.sh (never the user's own keyring).
class KeptKeyKeychainTest : public KeptKeyTest {
 protected:
  void SetUp() override {
    if (std::getenv("QUILLMAR_PRIVATE_SECRET_SERVICE") == nullptr) {
      GTEST_SKIP() << "No private Secret Service: run the ctest entry openrouter_key.keychain "
                      "(tests/openrouter_key/with_secret_service.sh).";
    }
    // An error here means that no service answers, which skips the test. Either answer lets it go
    // on, and the removal then gives it an empty start.
    Result<bool> present = keychain.present();
    if (!present.ok()) GTEST_SKIP() << "No Secret Service answers: " << present.error();
    ASSERT_TRUE(keychain.remove().ok());
  }
  void TearDown() override { (void)keychain.remove(); }

  Keychain keychain{application_context().identifier};
};

// The file receives the item's exact bytes, white space included, while the returned key is
// trimmed. The item goes once the file is written, so the key is then kept in one place.
TEST_F(KeptKeyKeychainTest, AKeyLeftInTheKeychainMovesIntoTheKeyFile) {
  ASSERT_TRUE(keychain.write(" sk-or-moved\n").ok());
  ASSERT_EQ(*keychain.present(), true);

  Result<std::optional<std::string>> key = openrouter_key::kept_key(key_place(app));
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(*key, "sk-or-moved");
  EXPECT_EQ(read_file(key_path()), " sk-or-moved\n");
  EXPECT_EQ(mode_of(key_path()), 0600u);
  Result<bool> still = keychain.present();
  ASSERT_TRUE(still.ok());
  EXPECT_FALSE(*still);
}

// A key in the file wins, and the item is then neither moved nor deleted, even though the two
// differ.
TEST_F(KeptKeyKeychainTest, AKeptKeyLeavesTheKeychainItemAlone) {
  fs::create_directories(app_data());
  write_file(key_path(), "sk-file");
  ASSERT_TRUE(keychain.write("sk-keychain").ok());
  Result<std::optional<std::string>> key = openrouter_key::kept_key(key_place(app));
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*key, "sk-file");
  EXPECT_TRUE(*keychain.present());
  EXPECT_EQ(*keychain.read(), "sk-keychain");
}

TEST_F(KeptKeyKeychainTest, ADamagedItemStaysAndNothingFails) {
  // The keychain takes any bytes on writing; that they are not UTF-8 comes out on reading.
  ASSERT_TRUE(keychain.write("sk-\xff\xfe").ok());
  Result<std::optional<std::string>> damaged = keychain.read();
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error(), "The kept key is damaged; replace it.");

  Result<std::optional<std::string>> key = openrouter_key::kept_key(key_place(app));
  ASSERT_TRUE(key.ok()) << key.error();
  // The damaged item is treated as no key, so the caller can go on. The item is neither copied
  // into the file nor deleted.
  EXPECT_FALSE(key->has_value());
  EXPECT_FALSE(fs::exists(key_path()));
  EXPECT_TRUE(*keychain.present());
}

TEST_F(KeptKeyKeychainTest, AnUnwritableKeyFileLeavesTheItemForTheNextCall) {
  ASSERT_TRUE(keychain.write("sk-later").ok());
  fs::create_directories(app_data());
  fs::create_directory(key_path());  // the rename over a folder fails
  // Asks for the context and not for kept_key, because kept_key would go on to read the folder and
  // fail. The failed move does not fail the context.
  Result<openrouter_key::KeyContext> context = openrouter_key::openrouter_context(key_place(app));
  ASSERT_TRUE(context.ok()) << context.error();
  // The item may be deleted only after the file is safely written; the other order would lose the
  // key here.
  EXPECT_TRUE(*keychain.present());

  fs::remove(key_path());
  Result<std::optional<std::string>> key = openrouter_key::kept_key(key_place(app));
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*key, "sk-later");
  EXPECT_FALSE(*keychain.present());
}

// Both places must be emptied: an item left behind would be moved into the file by the next
// kept_key call, and the removed key would be back.
TEST_F(KeptKeyKeychainTest, RemoveKeyCommandDeletesTheFileAndTheItem) {
  fs::create_directories(app_data());
  write_file(key_path(), "sk-file");
  ASSERT_TRUE(keychain.write("sk-keychain").ok());
  Result<nlohmann::ordered_json> removed =
      run_command(app, *find_command("remove_openrouter_key"), nlohmann::json::object());
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(write_compact(*removed), R"({"configured":false,"lastCheck":null,"declined":false})");
  EXPECT_FALSE(fs::exists(key_path()));
  EXPECT_FALSE(*keychain.present());
  EXPECT_EQ(read_file(app_data() / "openrouter-key.v1.json"), "{\n  \"declined\": false\n}");
}

// Matches KeyFile: removing nothing succeeds, and reading nothing gives no key and no error.
TEST_F(KeptKeyKeychainTest, RemovingAMissingItemSucceeds) {
  EXPECT_TRUE(keychain.remove().ok());
  Result<std::optional<std::string>> none = keychain.read();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace quillmar
