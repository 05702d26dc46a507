// publish_conversation_segment_projections and the receipt it writes.
#include "conversation_segments/segment_publish.h"

#include <cerrno>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/kill_during.h"
#include "conversation_projection/projection_documents.h"
#include "conversation_segments/segment_fixture.h"
#include "conversation_segments/segment_loaders.h"
#include "gtest/gtest.h"
#include "support/fault_injection.h"
#include "support/hash.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using SegmentPublish = testing::SegmentFixture;

// Drives publish with bundles of items and compares the answer, which is a message total or a
// refusal sentence, with the stored segment files and the receipt. Where a manifest is needed,
// refresh(n) comes first; it declares n closed segments and a current one numbered n + 1. Segment
// files are written item by item and the receipt last, so several tests expect a new file beside
// an old receipt. The loaders then tell whether manifest, receipt and files agree.
TEST_F(SegmentPublish, BundleAndManifestBounds) {
  // Refused before the manifest is read: there is none yet.
  EXPECT_EQ(outcome(publish(json::array())), kSegmentBundleBound);
  json many = json::array();
  for (int i = 0; i < 257; ++i) many.push_back(item("segment-1", "current", payload(0)));
  EXPECT_EQ(outcome(publish(many)), kSegmentBundleBound);
  EXPECT_EQ(outcome(publish(json::array({item("segment-1", "current", payload(0))}))), kSegmentManifestUnavailable);

  // 256 items: every segment of the largest manifest.
  ASSERT_TRUE(refresh(255).ok());
  json all = json::array();
  for (int n = 1; n <= 256; ++n) {
    all.push_back(item("segment-" + std::to_string(n), n == 256 ? "current" : "closed", payload(1)));
  }
  // The answer counts messages, not items: 255 closed segments with one message each, plus 1 in
  // the current one.
  EXPECT_EQ(outcome(publish(all)), "256");

  // A closed item for the current segment.
  EXPECT_EQ(outcome(publish(json::array({item("segment-256", "closed", payload(1))}))), kSegmentMetadataInvalid);
  EXPECT_EQ(outcome(publish(json::array({item("segment-256", "draft", payload(1))}))), kSegmentMetadataInvalid);
  // An id the manifest does not name gets its own sentence. The last test puts segment-257 into
  // the manifest, and there the same id is refused as invalid metadata.
  EXPECT_EQ(outcome(publish(json::array({item("segment-257", "current", payload(1))}))), kSegmentUndeclared);

  // A manifest past its bound; no folder is made.
  fs::remove_all(folder());
  const std::string manifest = testing::read_text(manifest_path());
  // Trailing spaces leave the JSON valid, so only the size can cause the refusal. The file ends up
  // one byte above 1 MiB: a manifest of 1000 bytes gets 1047577 spaces. The subtraction is
  // unsigned, so the text must not already be longer than the target.
  testing::write_file(manifest_path(), manifest + std::string(1048577 - manifest.size(), ' '));
  EXPECT_EQ(outcome(publish(json::array({item("segment-256", "current", payload(1))}))), kSegmentManifestBound);
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(SegmentPublish, PayloadChecks) {
  ASSERT_TRUE(refresh(0).ok());
  ordered_json good = ordered_json::parse(payload(1));
  // Returns the good payload's text with one change, made on a copy so that cases do not pile up.
  // A null value removes the member the pointer names, so this helper cannot set a member to null.
  auto with = [&](const char* pointer, const ordered_json& value) {
    ordered_json changed = good;
    if (value.is_null()) {
      const ordered_json::json_pointer at(pointer);
      // Erasing needs the parent object: for /conversation/liveIdentity, the member liveIdentity
      // is taken out of the object at /conversation.
      changed.at(at.parent_pointer()).erase(at.back());
    } else {
      changed[ordered_json::json_pointer(pointer)] = value;
    }
    return changed.dump();
  };
  // The generation 1.0 is a case of its own: nlohmann compares it equal to the integer 1 but
  // writes it as 1.0. It has to be refused, so a plain == on the parsed values would not be
  // enough.
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"{\"conversation\":", kSegmentPayloadMalformed},
      {with("/conversation", nullptr), kSegmentNoConversation},
      {with("/conversation/liveIdentity", nullptr), kSegmentNoAuthority},
      {with("/conversation/messages", ordered_json::object()), kSegmentMessagesInvalid},
      {with("/conversation/journeyId", "journey-2"), kSegmentPayloadAuthorityMismatch},
      {with("/conversation/id", "thread-2"), kSegmentPayloadAuthorityMismatch},
      {with("/conversation/liveIdentity/journeyId", "journey-2"), kSegmentPayloadAuthorityMismatch},
      {with("/conversation/liveIdentity/harnessConversationId", "thread-2"), kSegmentPayloadAuthorityMismatch},
      {with("/conversation/liveIdentity/generation", 1.0), kSegmentPayloadAuthorityMismatch},
      {with("/conversation/liveIdentity/piSessionId", "pi-session-2"), kSegmentPayloadAuthorityMismatch},
  };
  for (const auto& [bytes, sentence] : cases) {
    EXPECT_EQ(outcome(publish(json::array({item("segment-1", "current", bytes)}))), sentence) << bytes;
  }
  EXPECT_FALSE(fs::exists(receipt_path()));

  // Items the bridge refuses before the body runs, and the array form it reads.
  const std::string refused = "invalid args `projections` for command `publish_conversation_segment_projections`: ";
  const std::vector<std::pair<json, std::string>> shapes = {
      {json{{"segmentId", "segment-1"}, {"status", "current"}}, "missing field `payload`"},
      {json{{"segmentId", "segment-1"}, {"status", 1}, {"payload", payload(1)}},
       "invalid type: integer `1`, expected a string"},
      {json::array({"segment-1", "current"}),
       "invalid length 2, expected struct ConversationSegmentProjectionPayload with 3 elements"},
      {json("segment-1"), "invalid type: string \"segment-1\", expected struct ConversationSegmentProjectionPayload"},
  };
  for (const auto& [shape, reason] : shapes) EXPECT_EQ(outcome(publish(json::array({shape}))), refused + reason);
  // By position the elements are segmentId, status and payload. The answer is just the 2 messages
  // sent, as the manifest has no closed segment to add.
  EXPECT_EQ(outcome(publish(json::array({json::array({"segment-1", "current", payload(2)})}))), "2");
  EXPECT_EQ(outcome(publish(json::array({json{
                {"segmentId", "segment-1"}, {"status", "current"}, {"payload", payload(3)}, {"note", "ignored"}}}))),
            "3");
}

// The total is the historical count plus the messages of the current item. The historical count
// starts from the previous receipt if that has a usable one, otherwise from the stored files of
// closed segments, and closed items of the bundle are added. A manifest without closed segments
// gives 0.
TEST_F(SegmentPublish, MessageCounts) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Item {
    std::string id;
    std::string status;
    size_t messages;
  };
  struct Case {
    const char* name;
    // The current item must be numbered one higher, because refresh puts the current segment after
    // these: with 4 closed segments it is segment-5.
    int closed;                                // closed segments of the manifest
    std::optional<std::string> receipt;        // complete.json before, as text
    std::map<std::string, std::string> files;  // stored files before ("link:" a link to that text)
    std::vector<Item> items;
    uint64_t historical, total;
  };
  auto text_of = [](const ordered_json& members) { return write_pretty(members); };
  const std::string three = payload(3), five = payload(5);
  // In the second case 40 from the receipt plus 12 from segment-3 gives 52, and 3 current messages
  // make 55; the 2 messages stored before are replaced, not counted. In the fifth, segment-1 gives
  // 3 while the link, the text that is not JSON and the absent segment-2 give nothing, so the
  // total is 3 + 2 = 5.
  const std::vector<Case> cases = {
      {"a receipt of 40 and a current item of 5",
       2,
       text_of({{"currentSegmentId", "segment-3"}, {"historicalMessageCount", 40}}),
       {},
       {{"segment-3", "current", 5}},
       40,
       45},
      {"the previous current segment closed with 12, a new current one with 3",
       3,
       text_of({{"currentSegmentId", "segment-3"}, {"historicalMessageCount", 40}}),
       {{"segment-3", payload(2)}},
       {{"segment-3", "closed", 12}, {"segment-4", "current", 3}},
       52,
       55},
      {"the current segment alone, whatever the receipt says",
       0,
       text_of({{"currentSegmentId", "segment-1"}, {"historicalMessageCount", 40}}),
       {},
       {{"segment-1", "current", 7}},
       0,
       7},
      {"a first publication of every segment",
       2,
       std::nullopt,
       {},
       {{"segment-1", "closed", 4}, {"segment-2", "closed", 6}, {"segment-3", "current", 1}},
       10,
       11},
      {"no receipt: the stored closed files count",
       4,
       std::nullopt,
       {{"segment-1", three}, {"segment-3", "link:" + five}, {"segment-4", "not json"}},
       {{"segment-5", "current", 2}},
       3,
       5},
      {"a receipt that is not JSON counts as none",
       4,
       std::string("{\"historicalMessageCount\": 40"),
       {{"segment-1", three}, {"segment-2", five}},
       {{"segment-5", "current", 2}},
       8,
       10},
      {"a historical count without a receipt's own is counted from the files",
       2,
       text_of({{"historicalMessageCount", -1}}),
       {{"segment-2", five}},
       {{"segment-1", "closed", 4}, {"segment-3", "current", 1}},
       9,
       10},
      {"sums saturate",
       2,
       text_of({{"historicalMessageCount", kMax}}),
       {},
       {{"segment-1", "closed", 4}, {"segment-3", "current", 1}},
       kMax,
       kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Manifest, receipt and segment files lie below this folder, so it has to go before refresh
    // writes the next case's manifest.
    fs::remove_all(state / "conversation-segments");
    ASSERT_TRUE(refresh(c.closed).ok());
    if (c.receipt) {
      fs::create_directories(folder());
      testing::write_file(receipt_path(), *c.receipt);
    }
    for (const auto& [id, text] : c.files) {
      fs::create_directories(folder());
      if (text.starts_with("link:")) {
        // The target holds a valid payload of 5 messages, so being a link is the one reason to
        // leave it out of the count. substr(5) drops the "link:" prefix.
        testing::write_file(state / "linked.json", text.substr(5));
        fs::create_symlink(state / "linked.json", segment_file(id));
      } else {
        testing::write_file(segment_file(id), text);
      }
    }
    json items = json::array();
    for (const Item& i : c.items) items.push_back(item(i.id, i.status, payload(i.messages)));
    Result<ordered_json> total = publish(items);
    ASSERT_TRUE(total.ok()) << total.error();
    EXPECT_EQ(*total, c.total);
    EXPECT_EQ(receipt()["historicalMessageCount"], c.historical);
    EXPECT_EQ(receipt()["totalMessageCount"], c.total);
  }
}

TEST_F(SegmentPublish, WhatIsWrittenAndTheReceipt) {
  ASSERT_TRUE(refresh(2).ok());
  const std::string first = payload(2, "turn-1", "first"), second = payload(3, "turn-2", "second");
  const std::string current = payload(1, "turn-3");
  ASSERT_TRUE(publish(json::array({item("segment-1", "closed", first), item("segment-2", "closed", second),
                                   item("segment-3", "current", current)}))
                  .ok());
  const std::string manifest = testing::read_text(manifest_path());
  // Compared as text, so key order, indentation and the missing final newline are part of the
  // expectation. The hashes cover the bytes of the payloads and of the manifest file, not parsed
  // JSON. The counts are 2 + 3 = 5 closed messages and 5 + 1 = 6 in all.
  EXPECT_EQ(testing::read_text(receipt_path()),
            "{\n"
            "  \"currentLastTurnId\": \"turn-3\",\n"
            "  \"currentSegmentId\": \"segment-3\",\n"
            "  \"generation\": 1,\n"
            "  \"historicalMessageCount\": 5,\n"
            "  \"journeyId\": \"" +
                journey() +
                "\",\n"
                "  \"manifestSha256\": \"" +
                sha256_hex(manifest) +
                "\",\n"
                "  \"piSessionId\": \"" +
                session_id() +
                "\",\n"
                "  \"projectionHashes\": [\n"
                "    {\n"
                "      \"segmentId\": \"segment-1\",\n"
                "      \"sha256\": \"" +
                sha256_hex(first) +
                "\"\n"
                "    },\n"
                "    {\n"
                "      \"segmentId\": \"segment-2\",\n"
                "      \"sha256\": \"" +
                sha256_hex(second) +
                "\"\n"
                "    },\n"
                "    {\n"
                "      \"segmentId\": \"segment-3\",\n"
                "      \"sha256\": \"" +
                sha256_hex(current) +
                "\"\n"
                "    }\n"
                "  ],\n"
                "  \"schemaVersion\": \"1.0.0\",\n"
                "  \"threadId\": \"" +
                thread() +
                "\",\n"
                "  \"totalMessageCount\": 6\n"
                "}");
  EXPECT_EQ(testing::read_text(segment_file("segment-1")), first);

  // A closed file holding messages that was not current is kept with its
  // entry; an empty one is healed; the current item is always written.
  testing::write_file(segment_file("segment-2"), payload(0, std::nullopt, "emptied"));
  const std::string healed = payload(4, "turn-2", "healed"), later = payload(2, "turn-4");
  // segment-1 is kept, so the 9 messages offered for it add nothing; segment-2 is replaced because
  // its file was emptied. The total is 11: 5 from the previous receipt, 4 healed and 2 current.
  Result<ordered_json> total =
      publish(json::array({item("segment-1", "closed", payload(9, "turn-1", "other")),
                           item("segment-2", "closed", healed), item("segment-3", "current", later)}));
  ASSERT_TRUE(total.ok()) << total.error();
  EXPECT_EQ(testing::read_text(segment_file("segment-1")), first);
  EXPECT_EQ(testing::read_text(segment_file("segment-2")), healed);
  EXPECT_EQ(testing::read_text(segment_file("segment-3")), later);
  const ordered_json hashes = receipt()["projectionHashes"];
  // Has to stop the test on a wrong size, because indexing a const nlohmann array past its end is
  // undefined.
  ASSERT_EQ(hashes.size(), 3u);
  // The entry carries the hash of the text that stayed on disk, not of the one just offered.
  EXPECT_EQ(hashes[0], (ordered_json{{"segmentId", "segment-1"}, {"sha256", sha256_hex(first)}}));
  EXPECT_EQ(hashes[1], (ordered_json{{"segmentId", "segment-2"}, {"sha256", sha256_hex(healed)}}));
  EXPECT_EQ(hashes[2], (ordered_json{{"segmentId", "segment-3"}, {"sha256", sha256_hex(later)}}));
  // A kept closed segment: its messages come from the previous receipt.
  EXPECT_EQ(*total, 5 + 4 + 2);
  EXPECT_EQ(loaders(), std::make_pair(std::string("ok"), std::string("ok")));
}

// A payload is read against the stored projections kept in memory; what it
// answers and writes is what a reading of the payload alone gives.
TEST_F(SegmentPublish, APayloadReadAgainstKeptProjectionsPublishesWhatItAloneWould) {
  ASSERT_TRUE(refresh(0).ok());
  const std::string kept = payload(40, "turn-1");
  // Replaces the first match only. The searched text has to occur, because otherwise find returns
  // npos and replace throws out_of_range.
  auto with = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  const std::string grown = payload(41, "turn-2");
  const std::pair<const char*, std::string> cases[] = {
      {"the kept bytes", kept},
      {"a message and a turn more", grown},
      {"fewer messages", payload(12, "turn-1")},
      {"the last turn renamed", with(kept, "\"turn-1\"", "\"turn-9\"")},
      {"no turns", payload(40)},
      {"a broken new message", with(grown, "\"m40\"", "m40")},
      {"a key repeated in a new message", with(grown, "\"id\": \"m40\"", "\"id\": \"m40\", \"id\": \"x\"")},
      {"a key repeated beside the lists", with(kept, "\"schemaVersion\"", "\"note\": 1, \"note\"")},
      {"another session beside kept lists", with(kept, session_id(), "pi-session-other")},
      {"the messages no list", with(kept, "\"messages\": [", "\"messages\": 3, \"was\": [")},
  };
  for (const auto& [name, bytes] : cases) {
    std::string answers[2], receipts[2], files[2];
    // Round 0 publishes with nothing kept in memory and is the reference; round 1 reads the kept
    // text through parsed_projection first. Both must give the same answer, receipt and file.
    for (int keep = 0; keep < 2; ++keep) {
      forget_projection_documents();
      if (keep == 1) {
        ASSERT_TRUE(parsed_projection(kept).ok());
      }
      // Without the removal a refused payload would show the files of an earlier round instead of
      // "none". A missing path makes remove return false, so the first round passes too.
      fs::remove(receipt_path());
      fs::remove(segment_file("segment-1"));
      answers[keep] = outcome(publish(json::array({item("segment-1", "current", bytes)})));
      receipts[keep] = fs::exists(receipt_path()) ? testing::read_text(receipt_path()) : "none";
      files[keep] = fs::exists(segment_file("segment-1")) ? testing::read_text(segment_file("segment-1")) : "none";
    }
    EXPECT_EQ(answers[1], answers[0]) << name;
    EXPECT_EQ(receipts[1], receipts[0]) << name;
    EXPECT_EQ(files[1], files[0]) << name;
  }
  forget_projection_documents();
  // The memory is not emptied again from here on, so a longer, a broken and a failed publication
  // follow one another on what the earlier ones left.
  ASSERT_TRUE(parsed_projection(kept).ok());
  EXPECT_EQ(outcome(publish(json::array({item("segment-1", "current", grown)}))), "41");
  EXPECT_EQ(receipt()["currentLastTurnId"], "turn-2");
  EXPECT_EQ(outcome(publish(json::array({item("segment-1", "current", with(grown, "\"m40\"", "m40"))}))),
            kSegmentPayloadMalformed);
  EXPECT_EQ(receipt()["currentLastTurnId"], "turn-2") << "the receipt of the last publication stands";
  {
    // A write that fails after the payload was read against kept texts.
    ScopedFault rename(FaultPoint::Rename, EIO);
    EXPECT_EQ(outcome(publish(json::array({item("segment-1", "current", payload(42, "turn-3"))}))),
              kSegmentProjectionUnpublished);
  }
  // The failed rename left the last published text in place. The fault ended with its block, so
  // the same payload goes through on the next try.
  EXPECT_EQ(testing::read_text(segment_file("segment-1")), grown);
  EXPECT_EQ(outcome(publish(json::array({item("segment-1", "current", payload(42, "turn-3"))}))), "42");
  EXPECT_EQ(receipt()["currentLastTurnId"], "turn-3");
}

TEST_F(SegmentPublish, ThePreviousCurrentSegmentClosesAndTheEntriesKeepTheirOrder) {
  ASSERT_TRUE(refresh(2).ok());
  ASSERT_TRUE(publish(json::array({item("segment-1", "closed", payload(1)), item("segment-2", "closed", payload(1)),
                                   item("segment-3", "current", payload(1, "turn-3"))}))
                  .ok());
  const ordered_json before = receipt()["projectionHashes"];
  // This turns segment-3 from current into closed and makes segment-4 current, while the receipt
  // still names segment-3 as its current segment.
  ASSERT_TRUE(refresh(3).ok());
  const std::string closed = payload(6, "turn-3", "closed"), current = payload(1, "turn-4");
  // segment-3 already holds a message, yet its closed item is written because the last receipt had
  // it as current. Segments 1 and 2 are not in the bundle, and their entries carry over unchanged.
  ASSERT_TRUE(publish(json::array({item("segment-3", "closed", closed), item("segment-4", "current", current)})).ok());
  const ordered_json after = receipt()["projectionHashes"];
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], before[1]);
  EXPECT_EQ(after[2], (ordered_json{{"segmentId", "segment-3"}, {"sha256", sha256_hex(closed)}}));
  EXPECT_EQ(after[3], (ordered_json{{"segmentId", "segment-4"}, {"sha256", sha256_hex(current)}}));
  EXPECT_EQ(testing::read_text(segment_file("segment-3")), closed);
}

TEST_F(SegmentPublish, ABundleWithoutOneCurrentItemKeepsTheReceipt) {
  ASSERT_TRUE(refresh(1).ok());
  ASSERT_TRUE(publish(json::array({item("segment-2", "current", payload(1))})).ok());
  const std::string receipt_before = testing::read_text(receipt_path());

  const std::string one = payload(2, std::nullopt, "one"), two = payload(3, std::nullopt, "two");
  // Items are handled in order: the first current one is written, and the second is refused before
  // its write. A refusal therefore does not undo earlier files; it only keeps the receipt from
  // being replaced.
  EXPECT_EQ(outcome(publish(json::array({item("segment-2", "current", one), item("segment-2", "current", two)}))),
            kSegmentDuplicateCurrent);
  EXPECT_EQ(testing::read_text(segment_file("segment-2")), one);
  EXPECT_EQ(testing::read_text(receipt_path()), receipt_before);

  const std::string closed = payload(4, std::nullopt, "closed");
  // The missing current item is answered only after the closed file has been written, so the new
  // segment-1 stays on disk without an entry in the receipt.
  EXPECT_EQ(outcome(publish(json::array({item("segment-1", "closed", closed)}))), kSegmentNoCurrent);
  EXPECT_EQ(testing::read_text(segment_file("segment-1")), closed);
  EXPECT_EQ(testing::read_text(receipt_path()), receipt_before);
}

TEST_F(SegmentPublish, APublicationKilledBeforeItsReceiptIsRepairedByTheNext) {
  ASSERT_TRUE(refresh(1).ok());
  ASSERT_TRUE(
      publish(json::array({item("segment-1", "closed", payload(1)), item("segment-2", "current", payload(1))})).ok());
  const std::string receipt_before = testing::read_text(receipt_path());
  const json bundle = json::array({item("segment-2", "current", payload(3, "turn-9"))});

  // The folder flush after the projection's rename is the first; the
  // receipt is not written yet.
  ASSERT_TRUE(testing::killed_at(FaultPoint::FsyncFolder, [&] { (void)publish(bundle); }));
  EXPECT_EQ(testing::read_text(segment_file("segment-2")), bundle[0]["payload"].get<std::string>());
  EXPECT_EQ(testing::read_text(receipt_path()), receipt_before);
  // The new file's hash is not the one in the old receipt, so both loaders refuse until a
  // publication runs to its end.
  EXPECT_EQ(loaders(),
            std::make_pair(std::string(kSegmentProjectionUnverified), std::string(kCurrentProjectionUnverified)));

  // Sending the same bundle again is enough, since a current item is written whatever the file
  // holds and the receipt then takes the new hash.
  ASSERT_TRUE(publish(bundle).ok());
  EXPECT_EQ(loaders(), std::make_pair(std::string("ok"), std::string("ok")));
}

TEST_F(SegmentPublish, OnlyWellFormedSegmentIdsReachAPath) {
  const fs::path thread_folder = folder().parent_path();
  // The refused ids cover climbing out of the folder, a number below 1, a leading zero and a
  // number above 256; segment-256 is the accepted end of the range.
  for (const std::string id : {"../x", "segment-0", "segment-01", "segment-257", "segment-2/../../x", "segment-256"}) {
    SCOPED_TRACE(id);
    const bool accepted = id == "segment-256";
    fs::remove_all(state / "conversation-segments");
    // The subfolder has to exist for segment-2/../../x to resolve. Two steps up from it is the
    // thread folder, so that id and ../x both lead to x.json beside the manifest.
    fs::create_directories(folder() / "segment-2");
    // A stored manifest naming the id, and a file with messages where the id leads.
    auto plant = [&](const ordered_json& segments) {
      testing::write_file(manifest_path(), write_pretty(ordered_json{{"segments", segments}}));
    };
    const fs::path planted = folder() / (id + ".json");
    testing::write_file(planted, payload(9));

    plant({{{"segmentId", id}, {"status", "closed"}}, {{"segmentId", "segment-2"}, {"status", "current"}}});
    // The well-formed id gets past the item checks and fails only for want of a current item. Its
    // planted file holds messages and is kept, which the historical count of 9 below relies on.
    EXPECT_EQ(outcome(publish(json::array({item(id, "closed", payload(1))}))),
              accepted ? kSegmentNoCurrent : kSegmentMetadataInvalid);
    ASSERT_TRUE(publish(json::array({item("segment-2", "current", payload(1))})).ok());
    // The stored closed file counts only when its id is well formed.
    EXPECT_EQ(receipt()["historicalMessageCount"], accepted ? 9 : 0);
    // With the good id the loader gets as far as the receipt, which has an entry for segment-2
    // alone.
    EXPECT_EQ(outcome(load_all()), accepted ? kSegmentProjectionReceiptMissing : kSegmentIdUnavailable);

    plant({{{"segmentId", "segment-1"}, {"status", "closed"}}, {{"segmentId", id}, {"status", "current"}}});
    // The receipt is made to fit the new manifest and the planted file, so the form of the id is
    // the one thing left for load_current to refuse.
    ordered_json matching = receipt();
    matching["manifestSha256"] = sha256_hex(testing::read_text(manifest_path()));
    matching["projectionHashes"].push_back({{"segmentId", id}, {"sha256", sha256_hex(payload(9))}});
    write_receipt(matching);
    EXPECT_EQ(outcome(load_current()), accepted ? json(payload(9)).dump() : std::string(kCurrentSegmentUnavailable));
    // 10 is the 9 historical messages of the receipt plus the 1 sent now.
    EXPECT_EQ(outcome(publish(json::array({item(id, "current", payload(1))}))),
              accepted ? "10" : std::string(kSegmentMetadataInvalid));

    EXPECT_EQ(testing::read_text(planted), accepted ? payload(1) : payload(9));
    // Looks for stray files one level above the segment files. x.json may be there because the
    // test planted it, and the check before this one shows that it was not overwritten.
    for (const fs::directory_entry& entry : fs::directory_iterator(thread_folder)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "generation-1.json" || name == "generation-1.segments" || name == "x.json") << name;
    }
  }
}

}  // namespace
}  // namespace quillmar
