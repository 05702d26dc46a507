// load_conversation_segment_projections and
// load_current_conversation_segment_projection after publications.
#include "conversation_segments/segment_loaders.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "conversation_segments/segment_fixture.h"
#include "conversation_segments/segment_publish.h"
#include "gtest/gtest.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using SegmentLoaders = testing::SegmentFixture;

// The pair loaders() gives when both commands succeed: the whole history first, the current
// segment second.
const std::pair<std::string, std::string> kBothLoad{"ok", "ok"};

TEST_F(SegmentLoaders, TheVerifiedTextsAndTheStoredConversation) {
  ASSERT_TRUE(refresh(1).ok());
  // With a manifest but no publication yet, the current loader answers null while the full loader
  // refuses for want of a receipt.
  EXPECT_EQ(outcome(load_current()), "null");
  EXPECT_EQ(outcome(load_all()), kSegmentReceiptUnavailable);

  const std::string closed = payload(2, "turn-1"), current = payload(1, "turn-2");
  // The current segment can be published alone. The full loader then still refuses, because the
  // closed segment-1 has no stored text until the next publication brings both.
  ASSERT_TRUE(publish(json::array({item("segment-2", "current", current)})).ok());
  EXPECT_EQ(outcome(load_all()), kSegmentProjectionUnavailable);
  ASSERT_TRUE(publish(json::array({item("segment-1", "closed", closed), item("segment-2", "current", current)})).ok());

  Result<ordered_json> all = load_all();
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(*all, (ordered_json::array({{{"payload", closed}, {"segmentId", "segment-1"}, {"status", "closed"}},
                                        {{"payload", current}, {"segmentId", "segment-2"}, {"status", "current"}}})));

  // The stored conversation has no turns, the receipt's last turn is turn-2.
  EXPECT_EQ(outcome(load_current()), "null");
  write_projection("turn-2");
  // The text is answered as a JSON string, hence the quoted and escaped form. It is given when the
  // stored conversation ends with the receipt's turn-2, withheld when it ends with turn-3, and
  // given again when no conversation is stored.
  EXPECT_EQ(outcome(load_current()), json(current).dump());
  write_projection("turn-3");
  EXPECT_EQ(outcome(load_current()), "null");
  fs::remove(projection_path());
  EXPECT_EQ(outcome(load_current()), json(current).dump());
  // No turns on either side count as the same.
  write_projection();
  const std::string without_turns = payload(1);
  ASSERT_TRUE(publish(json::array({item("segment-2", "current", without_turns)})).ok());
  EXPECT_TRUE(receipt()["currentLastTurnId"].is_null());
  EXPECT_EQ(outcome(load_current()), json(without_turns).dump());
}

TEST_F(SegmentLoaders, WhatNoLongerMatchesItsReceipt) {
  ASSERT_TRUE(refresh(1).ok());
  const std::string closed = payload(2), current = payload(1);
  const json bundle = json::array({item("segment-1", "closed", closed), item("segment-2", "current", current)});
  ASSERT_TRUE(publish(bundle).ok());
  ASSERT_EQ(loaders(), kBothLoad);

  // One byte changed in each file.
  for (const std::string id : {"segment-1", "segment-2"}) {
    std::string text = testing::read_text(segment_file(id));
    // Puts a blank in place of the line feed before the closing brace. The length stays the same
    // and the text is still valid JSON, so neither a size check nor a parse would notice the
    // change.
    text[text.size() - 2] = ' ';
    testing::write_file(segment_file(id), text);
  }
  EXPECT_EQ(loaders(),
            std::make_pair(std::string(kSegmentProjectionUnverified), std::string(kCurrentProjectionUnverified)));

  // Identical files behind links.
  for (const std::string id : {"segment-1", "segment-2"}) {
    const fs::path copy = state / (id + "-copy.json");
    testing::write_file(copy, id == "segment-1" ? closed : current);
    // The link takes the place of the file and leads to the very bytes that were published, so the
    // refusals are about the link and not the content.
    fs::remove(segment_file(id));
    fs::create_symlink(copy, segment_file(id));
  }
  EXPECT_EQ(loaders(), std::make_pair(std::string(kSegmentHistoryBound), std::string(kCurrentProjectionInvalid)));

  // A manifest rewritten after the publication.
  for (const std::string id : {"segment-1", "segment-2"}) fs::remove(segment_file(id));
  ASSERT_TRUE(publish(bundle).ok());
  ASSERT_EQ(loaders(), kBothLoad);
  // A second checkpoint gives the manifest three segments, while the receipt still belongs to the
  // one with two.
  ASSERT_TRUE(refresh(2).ok());
  EXPECT_EQ(loaders(), std::make_pair(std::string(kSegmentReceiptAuthorityMismatch),
                                      std::string(kSegmentReceiptAuthorityMismatch)));

  // A receipt of another version, or that is not JSON.
  ASSERT_TRUE(publish(json::array({item("segment-3", "current", current)})).ok());
  ordered_json other = receipt();
  other["schemaVersion"] = "1.0.1";
  write_receipt(other);
  EXPECT_EQ(loaders(), std::make_pair(std::string(kSegmentReceiptAuthorityMismatch),
                                      std::string(kSegmentReceiptAuthorityMismatch)));
  testing::write_file(receipt_path(), "{");
  EXPECT_EQ(loaders(), std::make_pair(std::string(kSegmentReceiptMalformed), std::string(kSegmentReceiptMalformed)));
}

// Two payloads of the largest size make the largest bundle; the loaders
// read them back, and refuse one byte more of stored files.
TEST_F(SegmentLoaders, SizeBounds) {
  ASSERT_TRUE(refresh(1).ok());
  // Blanks after the closing brace keep the payload valid JSON at any size. The size must not be
  // below the length of the unpadded text, since the unsigned subtraction would wrap around.
  auto padded = [&](size_t size, const std::string& note) {
    std::string text = payload(1, std::nullopt, note);
    text.append(size - text.size(), ' ');
    return text;
  };
  std::vector<SegmentProjectionItem> items = {{"segment-1", "closed", padded(kSegmentPayloadMaxBytes, "closed")},
                                              {"segment-2", "current", padded(kSegmentPayloadMaxBytes, "current")}};
  // One byte too many in one payload breaks two bounds. As a pair the total is reported first;
  // sent alone the total fits, and the bound of the single payload refuses it.
  items[1].payload.push_back(' ');
  Result<uint64_t> over = publish_items(items);
  EXPECT_EQ(over.ok() ? "ok" : over.error(), kSegmentBundleBound);
  over = publish_items({items[1]});
  EXPECT_EQ(over.ok() ? "ok" : over.error(), kSegmentMetadataInvalid);
  items[1].payload.pop_back();
  Result<uint64_t> total = publish_items(items);
  ASSERT_TRUE(total.ok()) << total.error();
  EXPECT_EQ(*total, 2u);
  // Releases the large texts before the loader builds its own copies.
  items.clear();

  {
    BoundHome home = app->bound_home();
    Result<ordered_json> all = load_conversation_segment_projections(home, at(), session_file());
    ASSERT_TRUE(all.ok()) << all.error();
    // Measured through a reference, so the large string is not copied.
    EXPECT_EQ((*all)[0]["payload"].get_ref<const std::string&>().size(), kSegmentPayloadMaxBytes);
    EXPECT_EQ((*all)[1]["payload"].get_ref<const std::string&>().size(), kSegmentPayloadMaxBytes);
  }
  // The current file one byte past its own bound brings the whole past its
  // bound too.
  std::ofstream(segment_file("segment-2"), std::ios::app) << ' ';
  EXPECT_EQ(loaders(), std::make_pair(std::string(kSegmentHistoryBound), std::string(kCurrentProjectionInvalid)));
}

}  // namespace
}  // namespace quillmar
