/*
 * Checks how a Journey id becomes the path of its thread file, and how such a file is read and its
 * authority found. The path test works on names alone; the others write small files into a
 * temporary folder and read them back.
 */
#include "journey_thread/journey_thread.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/temp_folder.h"
#include "gtest/gtest.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

TEST(JourneyThreadPath, JoinsTheFolderAndTheIdWithoutTouchingTheDisk) {
  Result<fs::path> path = journey_thread_path_at("/state", "journey_1-A");
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, fs::path("/state/journey-threads/journey_1-A.json"));
  EXPECT_FALSE(fs::exists("/state"));
  // Dots are refused as well as slashes, so an id can neither climb out of the folder nor bring
  // its own suffix.
  for (const char* bad : {"", "a/b", "..", "a.b"}) {
    Result<fs::path> refused = journey_thread_path_at("/state", bad);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error(), "Journey id contains unsupported characters.");
  }
}

class JourneyThreadDocument : public ::testing::Test {
 protected:
  testing::TempFolder temp;
  const fs::path path = temp / "journey-1.json";
};

TEST_F(JourneyThreadDocument, ThreadMemberOrTheDocumentItself) {
  testing::write_file(path, R"({"schemaVersion":"1.0.0","thread":{"threadId":"t"}})");
  Result<ordered_json> document = read_journey_thread_document(path);
  ASSERT_TRUE(document.ok()) << document.error();
  EXPECT_EQ(journey_thread_authority(*document), (ordered_json{{"threadId", "t"}}));

  testing::write_file(path, R"({"threadId":"t"})");
  document = read_journey_thread_document(path);
  ASSERT_TRUE(document.ok()) << document.error();
  // Compares addresses: without a `thread` member the result is the document itself and not a
  // copy, so it lives no longer than the document.
  EXPECT_EQ(&journey_thread_authority(*document), &*document);
}

TEST_F(JourneyThreadDocument, ReadOnlyAsABoundedRegularFileOfJson) {
  EXPECT_FALSE(read_journey_thread_document(path).ok());  // missing

  testing::write_file(temp / "real.json", R"({"thread":{}})");
  fs::create_symlink(temp / "real.json", path);
  EXPECT_FALSE(read_journey_thread_document(path).ok());
  // With the link still in place, the next write would go through it to real.json.
  fs::remove(path);

  testing::write_file(path, R"({"thread":{}} trailing)");
  EXPECT_FALSE(read_journey_thread_document(path).ok());

  testing::write_file(path, R"({"thread":{}})");
  // truncate lengthens the file here, filling it with zero bytes to one past the limit.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kJourneyThreadDocumentMaxBytes + 1)), 0);
  EXPECT_FALSE(read_journey_thread_document(path).ok());
}

}  // namespace
}  // namespace quillmar
