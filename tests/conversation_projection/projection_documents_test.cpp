#include "conversation_projection/projection_documents.h"

#include <string>

#include "gtest/gtest.h"

namespace quillmar {
namespace {

class KeptProjections : public ::testing::Test {
 protected:
  void SetUp() override { forget_projection_documents(); }
  void TearDown() override { forget_projection_documents(); }
};

TEST_F(KeptProjections, TheSameBytesGiveTheKeptDocumentAndOtherBytesTheirOwn) {
  const std::string a = R"({"conversation":{"id":"a"},"n":1})";
  const std::string b = R"({"conversation":{"id":"b"},"n":2})";  // the same length, other bytes
  ASSERT_EQ(a.size(), b.size());
  auto first = parsed_projection(a);
  ASSERT_TRUE(first.ok());
  auto again = parsed_projection(std::string(a));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(first->get(), again->get()) << "kept, not parsed again";
  auto other = parsed_projection(b);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->get(), first->get());
  EXPECT_EQ((**other)["conversation"]["id"], "b");
  EXPECT_EQ((**first)["conversation"]["id"], "a");
}

TEST_F(KeptProjections, TextThatIsNotStrictJsonFailsEveryTimeAndIsNotKept) {
  for (const char* bad : {"{", R"({"a":1,"a":2})", "", "[1,]"}) {
    EXPECT_FALSE(parsed_projection(bad).ok()) << bad;
    EXPECT_FALSE(parsed_projection(bad).ok()) << bad;
  }
}

TEST_F(KeptProjections, AWrittenDocumentIsGivenForItsBytes) {
  const std::string text = R"({"conversation":{"id":"w"}})";
  auto document = std::make_shared<const ordered_json>(*parse_strict_json(text));
  keep_projection_document(text, document);
  auto read = parsed_projection(text);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->get(), document.get());
}

TEST_F(KeptProjections, TheMetadataLineIsMadeOncePerTextAndAgainForOtherBytes) {
  int made = 0;
  auto make = [&made](const ordered_json& projection) -> Result<std::string> {
    ++made;
    return projection["conversation"]["id"].get<std::string>();
  };
  const std::string a = R"({"conversation":{"id":"a"}})";
  const std::string b = R"({"conversation":{"id":"b"}})";
  EXPECT_EQ(*projection_metadata_line(a, make), "a");
  EXPECT_EQ(*projection_metadata_line(a, make), "a");
  EXPECT_EQ(made, 1);
  EXPECT_EQ(*projection_metadata_line(b, make), "b");
  EXPECT_EQ(made, 2);
  EXPECT_FALSE(projection_metadata_line("{", make).ok());
}

TEST_F(KeptProjections, OnlyTheLatestFewAreKept) {
  std::vector<std::shared_ptr<const ordered_json>> firsts;
  for (size_t i = 0; i <= kKeptProjectionDocuments; ++i) {
    firsts.push_back(*parsed_projection(R"({"n":)" + std::to_string(i) + "}"));
  }
  // The oldest fell out: its bytes are parsed again into a new document;
  // the latest is still kept.
  EXPECT_NE(parsed_projection(R"({"n":0})")->get(), firsts[0].get());
  EXPECT_EQ(parsed_projection(R"({"n":)" + std::to_string(kKeptProjectionDocuments) + "}")->get(), firsts.back().get());
}

}  // namespace
}  // namespace quillmar
