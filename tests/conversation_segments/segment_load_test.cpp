// load_conversation_segments as the page calls it.
#include <cerrno>
#include <filesystem>
#include <string>

#include "conversation_segments/segment_fixture.h"
#include "conversation_segments/segment_store.h"
#include "gtest/gtest.h"
#include "support/fault_injection.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class SegmentLoad : public testing::SegmentFixture {
 protected:
  // The shared arguments also carry sessionFile, which this command is called without. Members of
  // extra replace the defaults, so a test can change one argument at a time.
  Result<ordered_json> load(const json& extra = json::object()) {
    json a = args(extra);
    a.erase("sessionFile");
    return run("load_conversation_segments", a);
  }
};

TEST_F(SegmentLoad, NothingStoredIsNull) {
  EXPECT_EQ(outcome(load()), "null");
  fs::create_directories(manifest_path().parent_path());
  // A link whose target does not exist counts as nothing stored, whereas a link to an existing
  // file is refused as invalid in the last test.
  fs::create_symlink(state / "nowhere.json", manifest_path());
  EXPECT_EQ(outcome(load()), "null");
}

TEST_F(SegmentLoad, AnswersTheStoredManifestOfItsGeneration) {
  Result<ordered_json> refreshed = refresh(1);
  ASSERT_TRUE(refreshed.ok()) << refreshed.error();
  Result<ordered_json> loaded = load();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(*loaded, *refreshed);

  // The session id is not part of the manifest's path, so the file is still found and the refusal
  // comes from comparing its content.
  EXPECT_EQ(outcome(load({{"sessionId", "pi-session-other"}})), kSegmentManifestAuthorityMismatch);
  EXPECT_EQ(outcome(load({{"threadId", "quillmar.thread"}})), "Pi session id contains unsupported characters.");
  EXPECT_EQ(outcome(load({{"journeyId", "../journey"}})), "Journey id contains unsupported characters.");
  EXPECT_EQ(outcome(load({{"generation", 0}})), kSegmentGenerationNotPositive);
  {
    ScopedFault eio(FaultPoint::Examine, EIO);
    EXPECT_EQ(outcome(load()), kSegmentsUninspectable);
  }

  // Another generation's manifest placed here.
  ordered_json other = *refreshed;
  // The file name still says generation 1 while the content says 2, and the content decides.
  other["generation"] = 2;
  testing::write_file(manifest_path(), write_pretty(other));
  EXPECT_EQ(outcome(load()), kSegmentManifestAuthorityMismatch);
  testing::write_file(manifest_path(), "{\"journeyId\":");
  EXPECT_EQ(outcome(load()), kSegmentManifestMalformed);
}

TEST_F(SegmentLoad, OnlyARegularFileWithinTheBoundIsRead) {
  Result<ordered_json> refreshed = refresh(0);
  ASSERT_TRUE(refreshed.ok()) << refreshed.error();
  const std::string bytes = write_pretty(*refreshed);

  // Padded with white space to exactly the bound, then one byte more.
  testing::write_file(manifest_path(), bytes + std::string(kSegmentManifestMaxBytes - bytes.size(), ' '));
  // White space after a JSON document is legal, so the padded file parses to the same manifest and
  // only its size is put to the test.
  Result<ordered_json> largest = load();
  ASSERT_TRUE(largest.ok()) << largest.error();
  EXPECT_EQ(*largest, *refreshed);
  testing::write_file(manifest_path(), bytes + std::string(kSegmentManifestMaxBytes + 1 - bytes.size(), ' '));
  EXPECT_EQ(outcome(load()), kSegmentManifestInvalid);

  // A link to a valid manifest, and a folder.
  const fs::path elsewhere = state / "elsewhere.json";
  testing::write_file(elsewhere, bytes);
  fs::remove(manifest_path());
  fs::create_symlink(elsewhere, manifest_path());
  // The target holds valid bytes, so it is the link itself that is refused.
  EXPECT_EQ(outcome(load()), kSegmentManifestInvalid);
  fs::remove(manifest_path());
  fs::create_directory(manifest_path());
  EXPECT_EQ(outcome(load()), kSegmentManifestInvalid);
}

}  // namespace
}  // namespace quillmar
