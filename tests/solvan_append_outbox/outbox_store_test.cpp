/*
 * Exercises the outbox document's read, its write and its lock, using a fresh folder for each
 * test. The reading tests plant a file, link or FIFO at the outbox path and check which states
 * count as empty, invalid or unavailable. The writing tests fix the exact text and then break the
 * write at each step, by injected errors and by killing the process, to show that a reader finds
 * either the old document or the new one. The last test shows that an exception under the lock
 * disables the outbox for good.
 */
#include "solvan_append_outbox/outbox_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include "common/kill_during.h"
#include "gtest/gtest.h"
#include "solvan_append_outbox/outbox_fixture.h"
#include "support/fault_injection.h"
#include "support/time.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::legacy_item;
using testing::outbox_of;
using testing::read_text;
using testing::write_file;

using OutboxStore = testing::OutboxFolder;

// ---- reading -------------------------------------------------------------------

TEST_F(OutboxStore, NoFileReadsEmptyAndCreatesNothing) {
  Result<ordered_json> document = read();
  ASSERT_TRUE(document.ok()) << document.error();
  EXPECT_EQ((*document)["schemaVersion"], "1.0.0");
  EXPECT_EQ((*document)["items"], ordered_json::array());
  // With no file to take it from, savedAt is made up by the read, so only its format can be
  // checked.
  EXPECT_TRUE(parse_rfc3339((*document)["savedAt"].get<std::string>()).ok());
  EXPECT_TRUE(testing::entries(root()).empty());
}

TEST_F(OutboxStore, ADanglingLinkReadsEmptyAndTheNextWriteReplacesIt) {
  // The link exists but its target doesn't, which counts as no file. The write must replace the
  // link itself; following it would create nowhere.json instead.
  fs::create_symlink(root() / "nowhere.json", path());
  Result<ordered_json> document = read();
  ASSERT_TRUE(document.ok()) << document.error();
  EXPECT_TRUE((*document)["items"].empty());
  ASSERT_TRUE(write_solvan_append_outbox(path(), outbox_of({legacy_item()})).ok());
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(path())));
  EXPECT_FALSE(fs::exists(root() / "nowhere.json"));
  EXPECT_EQ((*read())["items"].size(), 1u);
}

TEST_F(OutboxStore, WhatIsNotARegularFileIsInvalid) {
  write_file(root() / "real.json", write_pretty(outbox_of({legacy_item()})));
  fs::create_directory(root() / "folder");
  ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0600), 0);
  // A link is refused even when it leads to a valid outbox, unlike the dangling link above, which
  // reads as empty.
  for (const char* target : {"real.json", "folder", "fifo"}) {
    // Removes the link from the round before, not its target. In the first round there is nothing
    // to remove, which `remove` reports without throwing.
    fs::remove(path());
    fs::create_symlink(root() / target, path());
    EXPECT_EQ(read().error(), "solvan_append_outbox_invalid") << target;
  }
  fs::remove(path());
  fs::create_directory(path());
  EXPECT_EQ(read().error(), "solvan_append_outbox_invalid");
  fs::remove(path());
  ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);  // refused without opening it
  EXPECT_EQ(read().error(), "solvan_append_outbox_invalid");
}

TEST_F(OutboxStore, ReadsUpToSixtyFourMebibytes) {
  std::string text = write_compact(outbox_of({legacy_item()}));
  // Trailing spaces are legal after a JSON value, so the file reaches exactly the byte bound and
  // still parses. One more space, below, is refused for size alone.
  text.resize(kOutboxMaxBytes, ' ');
  write_file(path(), text);
  Result<ordered_json> document = read();
  ASSERT_TRUE(document.ok()) << document.error();
  EXPECT_EQ((*document)["items"].size(), 1u);
  write_file(path(), text + " ");
  EXPECT_EQ(read().error(), "solvan_append_outbox_invalid");
}

TEST_F(OutboxStore, ReadsUpToTheItemBound) {
  std::vector<ordered_json> items;
  for (size_t i = 0; i < kOutboxMaxItems; ++i) items.push_back(legacy_item("turn-" + std::to_string(i)));
  ordered_json document = outbox_of(items);
  write_file(path(), write_compact(document));
  Result<ordered_json> read_back = read();
  ASSERT_TRUE(read_back.ok()) << read_back.error();
  EXPECT_EQ((*read_back)["items"].size(), kOutboxMaxItems);
  // Every item is valid and has its own id, so the count alone makes this document invalid.
  document["items"].push_back(legacy_item("turn-last"));
  write_file(path(), write_compact(document));
  EXPECT_EQ(read().error(), "solvan_append_outbox_invalid");
}

TEST_F(OutboxStore, RefusesABrokenDocumentOrItem) {
  struct Case {
    std::string text;
    const char* code;
  };
  // The fault sits in the second item, so a check that stopped after the first would miss it.
  ordered_json bad_item = outbox_of({legacy_item("turn-1"), legacy_item("turn-2")});
  bad_item["items"][1]["messages"][0]["content"] = "";
  ordered_json big_item = outbox_of({legacy_item()});
  // Too much content has a code of its own, distinct from a malformed item.
  big_item["items"][0]["messages"][0]["content"] = std::string(140000, 'x');
  // The second text holds a complete document followed by another value, so parsing must reach the
  // end of the file. The last two show that savedAt isn't checked on reading: it may be missing or
  // even a number.
  const std::vector<Case> cases = {
      {"not json", "solvan_append_outbox_invalid"},
      {"{\"items\":[],\"schemaVersion\":\"1.0.0\"} {}", "solvan_append_outbox_invalid"},
      {"{\"items\":[],\"schemaVersion\":\"1.1.0\"}", "solvan_append_outbox_invalid"},
      {"{\"items\":[],\"schemaVersion\":1}", "solvan_append_outbox_invalid"},
      {"{\"items\":[]}", "solvan_append_outbox_invalid"},
      {"{\"items\":{},\"schemaVersion\":\"1.0.0\"}", "solvan_append_outbox_invalid"},
      {"[]", "solvan_append_outbox_invalid"},
      {write_compact(bad_item), "solvan_append_item_invalid"},
      {write_compact(big_item), "solvan_append_item_oversized"},
      {"{\"items\":[],\"schemaVersion\":\"1.0.0\"}", nullptr},
      {"{\"items\":[],\"savedAt\":7,\"schemaVersion\":\"1.0.0\"}", nullptr},
  };
  for (const Case& c : cases) {
    write_file(path(), c.text);
    Result<ordered_json> document = read();
    if (c.code == nullptr) {
      EXPECT_TRUE(document.ok()) << c.text << ": " << document.error();
    } else {
      EXPECT_FALSE(document.ok()) << c.text;
      if (!document.ok()) {
        EXPECT_EQ(document.error(), c.code) << c.text;
      }
    }
  }
}

TEST_F(OutboxStore, AFailedStatusQueryIsUnavailableNotEmpty) {
  const std::string stored = write_pretty(outbox_of({legacy_item()}));
  write_file(path(), stored);
  {
    // The inner block ends the fault before the file is compared. Were the failed query taken for
    // a missing file, the caller would see an empty outbox and could write over the stored item.
    ScopedFault fault(FaultPoint::Examine, EIO);
    EXPECT_EQ(read().error(), "solvan_append_outbox_unavailable");
  }
  EXPECT_EQ(read_text(path()), stored);
}

TEST_F(OutboxStore, AMissingOrClosedFolderOnTheWayReadsEmpty) {
  // A regular file stands where a folder is expected, so the path below it can't exist.
  write_file(root() / "file", "x");
  EXPECT_TRUE(read_solvan_append_outbox(root() / "file" / kOutboxFileName).ok());     // ENOTDIR
  EXPECT_TRUE(read_solvan_append_outbox(root() / "missing" / kOutboxFileName).ok());  // ENOENT
  // The link names itself, so following it never ends. This too reads as no document, not as a
  // failure.
  fs::create_symlink("loop", root() / "loop");
  EXPECT_TRUE(read_solvan_append_outbox(root() / "loop").ok());  // ELOOP
}

// ---- writing -------------------------------------------------------------------

TEST_F(OutboxStore, WritesTheCanonicalTextWithTwoFlushes) {
  ordered_json item = legacy_item();
  item["messages"][1]["content"] = "Ol\xc3\xa1 \"quoted\"\n";
  // Keys out of order everywhere, and an extra top-level member.
  ordered_json document = {{"schemaVersion", "1.0.0"},
                           {"zeta", {{"b", 1}, {"a", 2}}},
                           {"savedAt", "old"},
                           {"items", ordered_json::array({item})}};
  ordered_json& stored = document["items"][0];
  ordered_json reordered = ordered_json::object();
  // Putting sourceInterface in first moves it to the front. The loop assigns it again, but an
  // existing key keeps its place in an `ordered_json`, so the item ends up out of byte order.
  reordered["sourceInterface"] = stored["sourceInterface"];
  for (auto& [key, value] : stored.items()) reordered[key] = value;
  reordered["messages"][0] = {{"role", "user"},
                              {"metadata", {{"sourceTurnId", "turn-1"}, {"generation", 1}}},
                              {"id", "user-turn-1"},
                              {"createdAt", "2026-01-02T03:04:05.678Z"},
                              {"content", "Hello"}};
  // `stored` refers into `document`, so this puts the shuffled item in place. It has to come after
  // the loop that reads from it.
  stored = reordered;

  // With error 0 these two inject no failure and serve as counters: the write succeeds, having
  // flushed the file once and its folder once.
  ScopedFault file_flush(FaultPoint::FsyncFile, 0);
  ScopedFault folder_flush(FaultPoint::FsyncFolder, 0);
  ASSERT_TRUE(write_solvan_append_outbox(path(), document).ok());
  EXPECT_EQ(file_flush.hits(), 1);
  EXPECT_EQ(folder_flush.hits(), 1);

  const std::string text = read_text(path());
  ordered_json written = *parse_strict_json(text);
  EXPECT_NE(written["savedAt"], "old");
  EXPECT_TRUE(parse_rfc3339(written["savedAt"].get<std::string>()).ok());
  // 24 characters is the length of a UTC time with milliseconds, such as 2026-01-02T03:04:05.000Z.
  EXPECT_EQ(written["savedAt"].get<std::string>().size(), 24u);
  ordered_json expected = sorted_keys(document);
  // The write replaces savedAt with a time the test can't predict, so that value is copied over
  // before the texts are compared. Everything else must match byte for byte.
  expected["savedAt"] = written["savedAt"];
  EXPECT_EQ(text, write_pretty(expected));
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.rfind("{\n  \"items\": [\n    {\n      \"conversationId\"", 0), 0u) << text.substr(0, 80);
  EXPECT_NE(text.find("\"content\": \"Ol\xc3\xa1 \\\"quoted\\\"\\n\""), std::string::npos);
  EXPECT_NE(text.find("\"metadata\": {\n            \"generation\": 1,\n            \"sourceTurnId\""),
            std::string::npos);
  // An unknown top-level member survives the write, and its nested keys are sorted as well.
  EXPECT_NE(text.find("\"zeta\": {\n    \"a\": 2,\n    \"b\": 1\n  }"), std::string::npos);
  EXPECT_FALSE(fs::exists(temporary()));
}

TEST_F(OutboxStore, ADocumentPastTheByteBoundIsFullAndTouchesNothing) {
  const std::string stored = write_pretty(outbox_of({legacy_item()}));
  write_file(path(), stored);
  ordered_json document = outbox_of({});
  // The padding alone is as long as the bound, so the surrounding JSON pushes the text past it.
  document["padding"] = std::string(kOutboxMaxBytes, 'p');
  EXPECT_EQ(write_solvan_append_outbox(path(), document).error(), "solvan_append_outbox_full");
  EXPECT_EQ(read_text(path()), stored);
  EXPECT_FALSE(fs::exists(temporary()));
}

TEST_F(OutboxStore, ALinkAtTheTemporaryNameIsNotWrittenThrough) {
  write_file(root() / "victim", "keep");
  // Opening the temporary name through this link would overwrite the victim file. Renaming the
  // link into place would leave the outbox path a link, which reads refuse.
  fs::create_symlink(root() / "victim", temporary());
  ASSERT_TRUE(write_solvan_append_outbox(path(), outbox_of({legacy_item()})).ok());
  EXPECT_EQ(read_text(root() / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(path())));
  EXPECT_TRUE(read().ok());
}

TEST_F(OutboxStore, FileFailuresAreUnavailableAndKeepTheOldDocument) {
  const std::string stored = write_pretty(outbox_of({legacy_item()}));
  // These four points come before the new file takes the outbox name, so a failure at any of them
  // must leave the stored text unchanged.
  for (FaultPoint point : {FaultPoint::CreateTemporary, FaultPoint::Write, FaultPoint::FsyncFile, FaultPoint::Rename}) {
    write_file(path(), stored);
    {
      ScopedFault fault(point, EIO);
      EXPECT_EQ(write_solvan_append_outbox(path(), outbox_of({})).error(), "solvan_append_outbox_unavailable");
    }
    EXPECT_EQ(read_text(path()), stored);
  }
  {
    // The new document is already in place when this flush fails. The caller gets an error
    // although the next read finds the new, empty list, so an error doesn't prove that the old
    // document is still there.
    ScopedFault fault(FaultPoint::FsyncFolder, EIO);  // after the rename
    EXPECT_EQ(write_solvan_append_outbox(path(), outbox_of({})).error(), "solvan_append_outbox_unavailable");
  }
  EXPECT_TRUE((*read())["items"].empty());
  // A file in place of the parent folder reads as empty, but a write there must fail.
  write_file(root() / "blocker", "");
  EXPECT_EQ(write_solvan_append_outbox(root() / "blocker" / kOutboxFileName, outbox_of({})).error(),
            "solvan_append_outbox_unavailable");
}

TEST_F(OutboxStore, AKillAtEachStepLeavesTheOldOrTheNewDocument) {
  struct Step {
    FaultPoint point;
    bool renamed;  // the kill comes after the rename
  };
  // Only a kill at the folder flush comes late enough for the new document to be seen. The old one
  // has one item and the new one two, so the item count tells them apart.
  const Step steps[] = {{FaultPoint::CreateTemporary, false},
                        {FaultPoint::Write, false},
                        {FaultPoint::FsyncFile, false},
                        {FaultPoint::Rename, false},
                        {FaultPoint::FsyncFolder, true}};
  const ordered_json old_document = outbox_of({legacy_item("turn-old")});
  const ordered_json new_document = outbox_of({legacy_item("turn-new"), legacy_item("turn-2")});
  for (const Step& step : steps) {
    ASSERT_TRUE(write_solvan_append_outbox(path(), old_document).ok());
    ASSERT_TRUE(testing::killed_at(step.point, [&] { (void)write_solvan_append_outbox(path(), new_document); }))
        << static_cast<int>(step.point);
    Result<ordered_json> document = read();
    ASSERT_TRUE(document.ok()) << document.error();
    EXPECT_EQ((*document)["items"].size(), step.renamed ? 2u : 1u) << static_cast<int>(step.point);
    // A kill before the rename may leave a temporary behind. The next write must succeed in spite
    // of it and leave none.
    ASSERT_TRUE(write_solvan_append_outbox(path(), new_document).ok());
    EXPECT_FALSE(fs::exists(temporary()));
    EXPECT_EQ((*read())["items"].size(), 2u);
  }
}

TEST_F(OutboxStore, AProcessKilledWhileWritingLeavesAWholeDocument) {
  std::random_device seed_source;
  const unsigned seed = seed_source();
  // Adds the seed to any failure message, so that the same sequence of delays can be drawn again.
  SCOPED_TRACE(seed);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  ASSERT_TRUE(write_solvan_append_outbox(path(), outbox_of({})).ok());
  for (int round = 0; round < 30; ++round) {
    // Each step writes a document of one more item than the last.
    auto step = [&](long n) {
      std::vector<ordered_json> items;
      // The count runs from 1 to 40 and then starts over: n = 39 writes 40 items and n = 40 writes
      // one. The documents therefore keep changing in length.
      for (long i = 0; i <= n % 40; ++i) items.push_back(legacy_item("turn-" + std::to_string(i)));
      return write_solvan_append_outbox(path(), outbox_of(items)).ok();
    };
    ASSERT_TRUE(testing::kill_during(step, static_cast<unsigned>(delay_us(rng))));
    Result<ordered_json> document = read();
    // Which step the kill interrupted isn't known, so the test asks only that the document is
    // whole, not how many items it holds.
    ASSERT_TRUE(document.ok()) << "round " << round << ": " << document.error();
  }
  // Whatever temporary a kill left, the next write goes through.
  ASSERT_TRUE(write_solvan_append_outbox(path(), outbox_of({legacy_item()})).ok());
  EXPECT_FALSE(fs::exists(temporary()));
  EXPECT_EQ((*read())["items"].size(), 1u);
}

// ---- the lock ------------------------------------------------------------------

TEST(OutboxLock, AHolderThatThrowsDisablesTheOutbox) {
  SolvanAppendOutboxState state;
  // The guard is a temporary that is gone by the end of this statement. The lock is therefore free
  // again below, and an ordinary release doesn't disable it.
  ASSERT_TRUE(lock_outbox(state).ok());
  try {
    Result<PoisonMutex::Guard> held = lock_outbox(state);
    ASSERT_TRUE(held.ok());
    throw std::runtime_error("fault under the lock");
  } catch (const std::runtime_error&) {
  }
  // Asked twice, because a refused attempt must not clear the poisoned state.
  EXPECT_EQ(lock_outbox(state).error(), "solvan_append_outbox_unavailable");
  EXPECT_EQ(lock_outbox(state).error(), "solvan_append_outbox_unavailable");
}

}  // namespace
}  // namespace quillmar
