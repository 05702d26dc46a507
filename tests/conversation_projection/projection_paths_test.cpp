/*
 * Checks where the projection file of a Journey's thread and generation is placed, and which
 * refusal wins when several arguments are wrong. Each test writes or leaves out the Journey's
 * thread document and then asks for a path. The thread id named in that document decides between
 * the Journey folder itself and a folder below threads. Only the thread document is ever created
 * here, so the expected paths are computed names and no projection file has to exist.
 */
#include "conversation_projection/projection_paths.h"

#include <filesystem>
#include <string>

#include "common/temp_folder.h"
#include "gtest/gtest.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

class ProjectionPath : public ::testing::Test {
 protected:
  void write_thread_document(const std::string& text) const {
    fs::create_directories(root / "journey-threads");
    testing::write_file(root / "journey-threads" / "journey-1.json", text);
  }
  Result<fs::path> path(const std::string& thread, uint64_t generation = 2) const {
    return conversation_projection_path_at(root, "journey-1", thread, generation);
  }

  // Declared first because members are initialised in order and both paths below are derived from
  // it.
  testing::TempFolder temp;
  const fs::path root = temp.path();
  const fs::path journey = root / "dedicated-journey-conversations" / "journey-1";
};

TEST_F(ProjectionPath, OwnThreadLivesInTheJourneyFolderOthersBelowThreads) {
  write_thread_document(R"({"schemaVersion":"1.0.0","thread":{"threadId":"quillmar-thread-journey-1"}})");
  EXPECT_EQ(*path("quillmar-thread-journey-1"), journey / "generation-2.json");
  EXPECT_EQ(*path("desktop-1", 7), journey / "threads" / "desktop-1" / "generation-7.json");
}

TEST_F(ProjectionPath, OwnThreadNeedsAReadableDocument) {
  EXPECT_EQ(*path("quillmar-thread-journey-1"),
            journey / "threads" / "quillmar-thread-journey-1" / "generation-2.json");
  // A document that does not parse counts like an absent one: the path falls back to the threads
  // folder and no error is returned.
  write_thread_document("not json");
  EXPECT_EQ(*path("quillmar-thread-journey-1"),
            journey / "threads" / "quillmar-thread-journey-1" / "generation-2.json");
  write_thread_document(R"({"thread":{"threadId":"quillmar-thread-journey-1"}})");
  EXPECT_EQ(*path("quillmar-thread-journey-1"), journey / "generation-2.json");
}

TEST_F(ProjectionPath, TopLevelThreadIdIsHonouredWithoutAThreadMember) {
  write_thread_document(R"({"threadId":"quillmar-thread-journey-1"})");
  EXPECT_EQ(*path("quillmar-thread-journey-1"), journey / "generation-2.json");
}

TEST_F(ProjectionPath, RefusalsInOrder) {
  write_thread_document(R"({"thread":{"threadId":"own"}})");
  EXPECT_EQ(path("own", 0).error(), kGenerationNotPositive);
  EXPECT_EQ(path("desktop-1", 0).error(), kGenerationNotPositive);
  // With thread id and generation both wrong, the thread id is reported; below, a wrong Journey id
  // also comes before generation 0.
  EXPECT_EQ(path("a/b", 0).error(), "Pi session id contains unsupported characters.");
  EXPECT_EQ(path("a.b").error(), "Pi session id contains unsupported characters.");
  EXPECT_EQ(conversation_projection_path_at(root, "j.1", "desktop-1", 0).error(),
            "Journey id contains unsupported characters.");
  // This function checks the other way round: the generation first, the Journey id only once the
  // generation is positive.
  EXPECT_EQ(dedicated_journey_conversation_path_at(root, "j.1", 0).error(), kGenerationNotPositive);
  EXPECT_EQ(dedicated_journey_conversation_path_at(root, "j.1", 1).error(),
            "Journey id contains unsupported characters.");
}

}  // namespace
}  // namespace quillmar
