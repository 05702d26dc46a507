/*
 * Feeds session texts to project_conversation_segment_manifest and checks how it cuts them at
 * compaction entries. A checkpoint closes a segment that runs through its parent, and the next
 * segment starts at the first kept entry, so the retained tail lies in both. Turns are then placed
 * by their entry ids and may count in two segments. SessionText numbers entries e1, e2 and so on
 * as they are added, checkpoints included, so adding one in the middle shifts the later ids that
 * the expectations name. Unusable input gives a single sentence instead of a manifest.
 */
#include "conversation_segments/segment_manifest.h"

#include <functional>
#include <string>
#include <vector>

#include "conversation_segments/session_text.h"
#include "gtest/gtest.h"

namespace quillmar {
namespace {

using testing::SessionText;

// Fixes the identity the expected texts repeat, among them generation 2; without turns the
// segments are cut all the same.
Result<ordered_json> manifest_of(const std::string& text, const std::vector<SegmentTurnCoordinate>& turns = {}) {
  return project_conversation_segment_manifest(text, "journey-1", "thread-1", 2, "pi-session-1", turns);
}

std::string outcome(const Result<ordered_json>& r) { return r.ok() ? "ok" : r.error(); }

TEST(SegmentManifest, AnEmptyBranchIsOneEmptyCurrentSegment) {
  // An empty text and a text with only the session header give the same result, as the header is
  // not counted as an entry. The turn t1 names entries that are not there, so it is dropped
  // without an error. Values that do not exist are left out of the segment, not written as null.
  for (const std::string& text : {std::string(), SessionText().text()}) {
    Result<ordered_json> manifest = manifest_of(text, {{"t1", "e1", "e2"}});
    ASSERT_TRUE(manifest.ok()) << manifest.error();
    EXPECT_EQ(write_compact(*manifest),
              R"({"generation":2,"journeyId":"journey-1","piSessionId":"pi-session-1","schemaVersion":"1.0.0",)"
              R"("segments":[{"segment":1,"segmentId":"segment-1","status":"current","turnCount":0}],)"
              R"("sourceEntryCount":0,"threadId":"thread-1"})");
  }
}

TEST(SegmentManifest, OneCheckpointClosesASegmentThatOverlapsTheNext) {
  SessionText s;
  s.message("user");                                           // e1
  s.message("assistant");                                      // e2
  s.message("user");                                           // e3, kept
  s.message("assistant");                                      // e4, the parent
  // Closes e1 to e4 as segment-1, with t1 and t2. Segment-2 starts at the kept e3, not at e6, and
  // so holds t2 and t3: two turns each, out of three.
  s.compaction("e3", {{"summary", "The user asked twice."}});  // e5
  s.message("user");                                           // e6
  s.message("assistant");                                      // e7
  const std::vector<SegmentTurnCoordinate> turns = {{"t1", "e1", "e2"}, {"t2", "e3", "e4"}, {"t3", "e6", "e7"}};
  Result<ordered_json> manifest = manifest_of(s.text(), turns);
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  EXPECT_EQ((*manifest)["sourceEntryCount"], 7);
  const ordered_json& segments = (*manifest)["segments"];
  ASSERT_EQ(segments.size(), 2u);
  // openedAt is the time of the segment's first entry and closedAt that of the checkpoint: e1 at
  // second 11, e5 at 15. The next segment opens at 13, the time of e3, before this one closes.
  EXPECT_EQ(write_compact(segments[0]),
            R"({"closedAt":"2026-01-02T03:04:15.000Z","compactionEntryId":"e5","firstTurnId":"t1","lastTurnId":"t2",)"
            R"("openedAt":"2026-01-02T03:04:11.000Z","retainedTailFromEntryId":"e3","segment":1,)"
            R"("segmentId":"segment-1","sourceFromEntryId":"e1","sourceThroughEntryId":"e4","status":"closed",)"
            R"("summaryHead":"The user asked twice.","turnCount":2})");
  // The retained tail (turn t2) belongs to both segments.
  EXPECT_EQ(write_compact(segments[1]),
            R"({"firstTurnId":"t2","lastTurnId":"t3","openedAt":"2026-01-02T03:04:13.000Z","segment":2,)"
            R"("segmentId":"segment-2","sourceFromEntryId":"e3","sourceThroughEntryId":"e7","status":"current",)"
            R"("turnCount":2})");
}

TEST(SegmentManifest, CheckpointsARealBranchCanHold) {
  // One session and the outcome it must give. The text is built when the loop reaches the case,
  // and the name tells which case failed.
  struct Case {
    const char* name;
    std::function<std::string()> session;
    std::string expected;  // "ok" or the sentence
  };
  const std::vector<Case> cases = {
      {"a root checkpoint without a parent",
       [] {
         // The checkpoint is itself e1, so it also names itself as the kept entry. The parent is
         // checked first, and its sentence is the one reported.
         SessionText s;
         s.add("compaction", {{"firstKeptEntryId", "e1"}, {"parentId", nullptr}});
         return s.text();
       },
       std::string(kCompactionNoParent)},
      {"a root checkpoint whose parent is not on the branch",
       [] {
         SessionText s;
         s.add("compaction", {{"firstKeptEntryId", "e1"}, {"parentId", "elsewhere"}});
         return s.text();
       },
       std::string(kCompactionParentUnresolved)},
      {"no first kept entry",
       [] {
         SessionText s;
         s.message("user");
         s.add("compaction");
         return s.text();
       },
       std::string(kCompactionNoRetainedTail)},
      {"a kept entry not on the branch",
       [] {
         SessionText s;
         s.message("user");
         s.compaction("elsewhere");
         return s.text();
       },
       std::string(kCompactionTailUnresolved)},
      {"the checkpoint kept itself",
       [] {
         // The checkpoint is e2. It is on the branch, so the id resolves, but a kept entry has to
         // come before its checkpoint.
         SessionText s;
         s.message("user");
         s.compaction("e2");
         return s.text();
       },
       std::string(kCompactionInvalid)},
      {"a kept tool result",
       [] {
         // The kept e2 is the tool result. It is on the branch and ahead of the parent e3, yet a
         // retained tail may not begin with one.
         SessionText s;
         s.message("user");
         s.message("toolResult");
         s.message("assistant");
         s.compaction("e2");
         return s.text();
       },
       std::string(kCompactionInvalid)},
      {"a kept entry that is no message",
       [] {
         SessionText s;
         s.add("model_change");
         s.message("user");
         s.compaction("e1");
         return s.text();
       },
       std::string(kCompactionInvalid)},
      {"the parent kept",
       [] {
         // The shortest possible tail: e2 is both the last entry of the closed segment and the
         // first of the next.
         SessionText s;
         s.message("user");
         s.message("assistant");
         s.compaction("e2");
         return s.text();
       },
       "ok"},
      {"a kept user message, custom message or branch summary",
       [] {
         SessionText s;
         s.message("user");
         s.compaction("e1");
         s.add("custom_message");
         s.compaction("e3");
         s.add("branch_summary");
         s.compaction("e5");
         // A message without a role is accepted as a kept entry too, unlike the tool result above.
         s.add("message", {{"message", {{"content", "no role"}}}});
         s.compaction("e7");
         return s.text();
       },
       "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(manifest_of(c.session())), c.expected) << c.name;
  }
}

TEST(SegmentManifest, CheckpointAndEntryBounds) {
  auto checkpoints = [](int count) {
    SessionText s;
    // The message just added is both the parent and the kept entry, so each round adds two entries
    // and one closed segment.
    for (int i = 0; i < count; ++i) s.compaction(s.message("user"));
    return s.text();
  };
  Result<ordered_json> full = manifest_of(checkpoints(255));
  ASSERT_TRUE(full.ok()) << full.error();
  // 255 checkpoints give 255 closed segments and the current one, 256 in all, with index 254 the
  // last closed. One checkpoint more is refused outright, not cut short.
  ASSERT_EQ((*full)["segments"].size(), 256u);
  EXPECT_EQ((*full)["segments"][254]["status"], "closed");
  EXPECT_EQ((*full)["segments"][255]["segmentId"], "segment-256");
  EXPECT_EQ(outcome(manifest_of(checkpoints(256))), kSegmentCheckpointBound);

  // Entries of a long straight branch, in the header's session.
  auto entries = [](size_t count) {
    std::string text = SessionText().text();
    // Only saves reallocations; lines with long ids exceed 48 bytes and the string then grows by
    // itself.
    text.reserve(text.size() + count * 48);
    for (size_t i = 1; i <= count; ++i) {
      text += R"({"type":"message","id":"e)" + std::to_string(i) + '"';
      // Each entry names the one before it as its parent, which keeps all of them on one branch;
      // e1 has none and is the root.
      if (i > 1) text += R"(,"parentId":"e)" + std::to_string(i - 1) + '"';
      text += "}\n";
    }
    return text;
  };
  Result<ordered_json> largest = manifest_of(entries(kSegmentSourceEntryLimit));
  ASSERT_TRUE(largest.ok()) << largest.error();
  // The header line comes on top of the limit, since only entries are counted.
  EXPECT_EQ((*largest)["sourceEntryCount"], 1000000);
  EXPECT_EQ(outcome(manifest_of(entries(kSegmentSourceEntryLimit + 1))), kSegmentSourceEntryBound);
}

TEST(SegmentManifest, LineEnds) {
  SessionText s;
  s.message("user");
  s.message("assistant");
  const Result<ordered_json> plain = manifest_of(s.text());
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ((*plain)["sourceEntryCount"], 2);
  const std::string lines = s.text();
  // A torn tail (a final line without its line feed, final blank lines) is
  // not part of the session.
  for (const std::string& text : {s.text("\r\n"), lines + "\n", lines + " \r\n\n", lines + "{\"type\":"}) {
    Result<ordered_json> manifest = manifest_of(text);
    ASSERT_TRUE(manifest.ok()) << manifest.error();
    EXPECT_EQ(*manifest, *plain) << text;
  }
  // Here the last entry is complete JSON but lacks its line end. It still counts as torn, so one
  // of the two entries is left.
  for (const std::string& text : {s.text("\n", false), s.text("\r\n", false)}) {
    Result<ordered_json> manifest = manifest_of(text);
    ASSERT_TRUE(manifest.ok()) << manifest.error();
    EXPECT_EQ((*manifest)["sourceEntryCount"], 1) << text;
  }
  // Offset of the first byte after the header line, where the blank lines go in.
  const size_t second = lines.find('\n') + 1;
  // Blank lines are refused once an entry follows them. The broken JSON that was ignored above as
  // a torn tail is refused here because a line feed completes its line.
  for (const std::string& text : {lines.substr(0, second) + "\n" + lines.substr(second),
                                  lines.substr(0, second) + "  \n" + lines.substr(second), lines + "{\"type\":\n"}) {
    EXPECT_EQ(outcome(manifest_of(text)), kSegmentSourceJsonlInvalid) << text;
  }
}

TEST(SegmentManifest, SummaryHeadsAndTimes) {
  SessionText s;
  s.message("user");
  s.compaction("e1", {{"summary", std::string(500, 'a')}});
  s.message("user");
  // These are exactly 400 characters, yet the last one is dropped, so the limit of 400 does not
  // count whole characters. The one that does not fit takes four bytes and is left out entirely,
  // never split, which leaves 399 letters.
  s.compaction("e3", {{"summary", std::string(399, 'b') + "\xF0\x9F\x98\x80"}});
  s.message("user");
  // A summary that is not text and a time that is null are left out of the segment; they do not
  // make the checkpoint invalid.
  s.add("compaction", {{"firstKeptEntryId", "e5"}, {"summary", 7}, {"timestamp", nullptr}});
  s.message("user");
  s.compaction("e7", {{"summary", ""}});
  Result<ordered_json> manifest = manifest_of(s.text());
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  const ordered_json& segments = (*manifest)["segments"];
  EXPECT_EQ(segments[0]["summaryHead"], std::string(400, 'a'));
  EXPECT_EQ(segments[1]["summaryHead"], std::string(399, 'b'));
  EXPECT_FALSE(segments[2].contains("summaryHead"));
  EXPECT_FALSE(segments[2].contains("closedAt"));
  // An empty summary is still a summary: the member is present and empty, unlike the missing one
  // above.
  EXPECT_EQ(segments[3]["summaryHead"], "");
}

TEST(SegmentManifest, TurnsMapByTheirUserEntryElseTheirAssistantEntry) {
  SessionText s;
  s.message("user");       // e1
  s.message("assistant");  // e2
  s.message("user");       // e3
  s.message("assistant");  // e4
  s.compaction("e4");      // e5: segment-1 is e1..e4, segment-2 e4..e7
  s.message("user");       // e6
  s.message("assistant");  // e7
  const std::vector<SegmentTurnCoordinate> turns = {
      {"first", "e1", "e2"},
      {"answer-only", "elsewhere", "e6"},  // its user entry is on another branch
      {"nowhere", "elsewhere", "gone"},
      {"both", "e4", "e4"},  // in the overlap
      {"late", "e6", "e7"},
  };
  // Segment-1 gets first and both; segment-2 gets answer-only, both and late. The turn called
  // nowhere matches no entry and counts in neither, so four mapped turns give counts of 2 and 3.
  Result<ordered_json> manifest = manifest_of(s.text(), turns);
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  const ordered_json& segments = (*manifest)["segments"];
  EXPECT_EQ(segments[0]["turnCount"], 2);
  EXPECT_EQ(segments[0]["firstTurnId"], "first");
  EXPECT_EQ(segments[0]["lastTurnId"], "both");
  EXPECT_EQ(segments[1]["turnCount"], 3);
  // First and last follow the order of the turn list, not of the entries: answer-only is listed
  // before both, although its e6 comes after e4 in the session.
  EXPECT_EQ(segments[1]["firstTurnId"], "answer-only");
  EXPECT_EQ(segments[1]["lastTurnId"], "late");
}

TEST(SegmentManifest, OptionalEntryIds) {
  ordered_json object{{"kept", "a"}};
  // An absent id leaves the object as it is: the existing member is neither erased nor set to
  // null.
  set_optional_entry_id(object, "kept", std::nullopt);
  set_optional_entry_id(object, "added", std::string("b"));
  EXPECT_EQ(write_compact(object), R"({"kept":"a","added":"b"})");
}

}  // namespace
}  // namespace quillmar
