/*
 * Tests the small JSON document that holds the outcome of the last key check and the user's
 * decline. state_text fixes its exact text, write_state puts it in place through a .tmp file
 * beside it, and read_state takes it back, giving the default state for text it cannot accept.
 * status then joins the document with the key file, and status_json turns the result into the
 * answer with its fixed member order.
 */
#include "openrouter_key/key_state.h"

#include <sys/stat.h>

#include <string>

#include "common/temp_folder.h"
#include "gtest/gtest.h"
#include "support/json.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using openrouter_key::KeyCheck;
using openrouter_key::KeyFile;
using openrouter_key::KeyState;
using openrouter_key::LastCheck;
using testing::mode_of;
using testing::read_text;
using testing::write_file;

// A missing last check is left out and not written as null, which is what shortens the document
// from seven lines to three.
TEST(KeyStateTest, DocumentHasSevenOrThreeLines) {
  EXPECT_EQ(openrouter_key::state_text(KeyState{LastCheck{1765843200123, KeyCheck::Worked}, false}),
            "{\n  \"lastCheck\": {\n    \"atMs\": 1765843200123,\n    \"outcome\": \"worked\"\n  },\n"
            "  \"declined\": false\n}");
  EXPECT_EQ(openrouter_key::state_text(KeyState{std::nullopt, true}), "{\n  \"declined\": true\n}");
}

TEST(KeyStateTest, ReadsLenientlyAndFallsBackToTheDefault) {
  testing::TempFolder folder;
  const fs::path path = folder / "openrouter-key.v1.json";
  struct Case {
    std::string text;
    KeyState state;
  };
  const LastCheck refused{42, KeyCheck::Refused};
  // Unknown members, a null lastCheck and absent members are tolerated, but one bad known value
  // discards the whole document: with atMs at -1 even a valid "declined": true is lost. An atMs of
  // 0 is valid, and a repeated member is not, even with equal values.
  const Case cases[] = {
      {R"({"lastCheck":{"atMs":42,"outcome":"refused"},"declined":true})", {refused, true}},
      {R"({"lastCheck":{"atMs":42,"outcome":"refused","extra":1},"other":[1],"declined":false})", {refused, false}},
      {R"({"lastCheck":null,"declined":true})", {std::nullopt, true}},
      {R"({})", {}},
      {R"({"declined":true})", {std::nullopt, true}},
      {R"({"lastCheck":{"atMs":0,"outcome":"unreachable"}})", {LastCheck{0, KeyCheck::Unreachable}, false}},
      // Everything below reads as the default state.
      {R"({"lastCheck":{"atMs":-1,"outcome":"worked"},"declined":true})", {}},
      {R"({"lastCheck":{"atMs":1.5,"outcome":"worked"},"declined":true})", {}},
      {R"({"lastCheck":{"atMs":1,"outcome":"fine"},"declined":true})", {}},
      {R"({"lastCheck":{"outcome":"worked"},"declined":true})", {}},
      {R"({"lastCheck":{"atMs":1},"declined":true})", {}},
      {R"({"lastCheck":"worked","declined":true})", {}},
      {R"({"declined":true,"declined":true})", {}},
      {R"({"declined":"true"})", {}},
      {R"({"declined":true)", {}},
      {R"([true])", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    write_file(path, c.text);
    EXPECT_EQ(openrouter_key::read_state(path), c.state) << c.text;
  }
  // A missing file is no error either; it reads as the default state.
  fs::remove(path);
  EXPECT_EQ(openrouter_key::read_state(path), KeyState{});
}

TEST(KeyStateTest, WriteReplacesThroughAStagingFileWithTheDefaultMode) {
  testing::TempFolder folder;
  const fs::path path = folder / "openrouter-key.v1.json";
  // These 34 bytes are longer than the 22 to be written, so a staging file that was reused without
  // being emptied would leave a tail in the document.
  write_file(folder / "openrouter-key.v1.json.tmp", "stale and longer than the document");
  // Fixes the umask so the mode is known: 0666 without 022 gives 0644. It is put back before the
  // assertion, which could leave the test early.
  mode_t old = ::umask(022);
  Status written = openrouter_key::write_state(path, KeyState{std::nullopt, true});
  ::umask(old);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(read_text(path), "{\n  \"declined\": true\n}");
  EXPECT_EQ(mode_of(path), 0644u);
  EXPECT_FALSE(fs::exists(folder / "openrouter-key.v1.json.tmp"));

  // A folder in the document's place: the rename fails and the staging file stays.
  const fs::path blocked = folder / "blocked.json";
  fs::create_directories(blocked / "x");
  Status refused = openrouter_key::write_state(blocked, KeyState{});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("Could not record the key's state: ", 0), 0u) << refused.error();
  // Differs from KeyFile, which deletes its staging file when the rename fails.
  EXPECT_EQ(read_text(folder / "blocked.json.tmp"), "{\n  \"declined\": false\n}");
}

TEST(KeyStateTest, StatusShowsTheLastCheckOnlyWithAKeyAndTheDeclineOnlyWithout) {
  testing::TempFolder folder;
  KeyFile key_file(folder / "openrouter-key.secret");
  const fs::path path = folder / "openrouter-key.v1.json";
  // Holds both a check and a decline; the two statuses below come from this same unchanged
  // document, and just the presence of the key file decides which of them shows.
  write_file(path, R"({"lastCheck":{"atMs":7,"outcome":"worked"},"declined":true})");
  Result<openrouter_key::OpenRouterKeyStatus> none = openrouter_key::status(key_file, path);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(write_compact(openrouter_key::status_json(*none)),
            R"({"configured":false,"lastCheck":null,"declined":true})");
  write_file(folder / "openrouter-key.secret", "sk-or-abc");
  Result<openrouter_key::OpenRouterKeyStatus> kept = openrouter_key::status(key_file, path);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(write_compact(openrouter_key::status_json(*kept)),
            R"({"configured":true,"lastCheck":{"atMs":7,"outcome":"worked"},"declined":false})");
}

}  // namespace
}  // namespace quillmar
