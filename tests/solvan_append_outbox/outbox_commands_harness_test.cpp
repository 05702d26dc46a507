// The outbox's listings and the settlement timings as the page calls them
// over the harness, against a home the harness created.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "gtest/gtest.h"
#include "main/harness_fixture.h"
#include "solvan_append_outbox/outbox_fixture.h"
#include "support/process_init.h"

namespace quillmar::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json error(std::string text) { return {{"ok", false}, {"error", std::move(text)}}; }

// Gives each test its own harness process with a freshly created home, so files written by one
// test can't reach another. Tests plant or read files under `state` directly and make their calls
// through `harness`.
class OutboxCommandHarness : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init_process(); }
  void SetUp() override {
    json created = harness.invoke("create_solvan_home", {{"userName", "ada"}});
    ASSERT_EQ(created["ok"], true) << created;
    // The first call under the new binding makes its per-home folder.
    json listed = harness.invoke("list_solvan_append_outbox", {{"journeyId", "journey-1"}});
    ASSERT_EQ(listed["ok"], true) << listed;
    // The per-home folder's name isn't known here, so it is found by search. That works only after
    // the listing above has made the folder. The iterators throw if an entry under the share
    // folder lacks `homes`, and with several homes the last one visited would win.
    for (const auto& data : fs::directory_iterator(harness.home() / ".local" / "share")) {
      for (const auto& home : fs::directory_iterator(data.path() / "homes")) state = home.path();
    }
    ASSERT_FALSE(state.empty());
  }

  // Builds a record that the append command accepts: journeyId, runId and phases are the members
  // whose absence or mismatch is refused below. Passing another journey makes a record that
  // disagrees with the command's own argument.
  json timing(const std::string& run_id, const std::string& journey = "journey-1") {
    return {{"schemaVersion", "0.1.0"}, {"journeyId", journey}, {"runId", run_id}, {"phases", json::array()}};
  }
  // The command's journeyId is fixed to journey-1 whatever the record says, which lets a test set
  // the two against each other.
  json append_timing(const json& record) {
    return harness.invoke("append_settlement_timing", {{"journeyId", "journey-1"}, {"record", record}});
  }
  fs::path timings() const { return state / "settlement-timings" / "journey-1.json"; }
  // Throws when the file is missing or isn't JSON, so call it only after an append has succeeded.
  json stored_timings() const { return json::parse(read_text(timings())); }

  HarnessProcess harness;
  fs::path state;
};

TEST_F(OutboxCommandHarness, ListsTheAskedJourneysItemsInStoredOrder) {
  EXPECT_EQ(harness.invoke("list_solvan_append_outbox", {{"journeyId", "journey-1"}}),
            (json{{"ok", true}, {"result", json::array()}}));
  // The outbox file is planted directly, with journey-2's item between the two of journey-1. The
  // listing has to drop the middle one and keep turn-b ahead of turn-a, so it sorts neither by id
  // nor by version.
  write_file(state / kOutboxFileName,
             write_pretty(outbox_of({legacy_item("turn-b", "journey-1"), pi_backed_item("turn-x", "journey-2"),
                                     pi_backed_item("turn-a", "journey-1")})));
  json listed = harness.invoke("list_solvan_append_outbox", {{"journeyId", "journey-1"}});
  ASSERT_EQ(listed["ok"], true) << listed;
  ASSERT_EQ(listed["result"].size(), 2u);
  // Whole-object equality also proves what is left out: the stored item's messages and
  // sourceInterface don't reach the page.
  EXPECT_EQ(listed["result"][0], (json{{"schemaVersion", "1.0.0"},
                                       {"itemId", "turn-b"},
                                       {"journeyId", "journey-1"},
                                       {"threadId", "thread-1"},
                                       {"generation", 1},
                                       {"conversationId", "conversation-1"},
                                       {"createdAt", "2026-01-02T03:04:06.000Z"}}));
  EXPECT_EQ(listed["result"][1]["itemId"], "turn-a");
  EXPECT_EQ(listed["result"][1]["schemaVersion"], "1.1.0");
  // A Pi-backed item is stored with 14 members. The listing keeps the same seven as for a legacy
  // item, so the run, session and entry members stay out too.
  EXPECT_EQ(listed["result"][1].size(), 7u);

  // A refused Journey id reads nothing: not even the broken outbox below.
  ordered_json broken = outbox_of({legacy_item("turn-b", "journey-1"), legacy_item("turn-x", "journey-2")});
  // The broken item belongs to journey-2, yet journey-1's listing below fails: the whole document
  // is checked before it is filtered by journey.
  broken["items"][1]["sourceInterface"] = "elsewhere";
  write_file(state / kOutboxFileName, write_pretty(broken));
  EXPECT_EQ(harness.invoke("list_solvan_append_outbox", {{"journeyId", "a/b"}}),
            error("Journey id contains unsupported characters."));
  EXPECT_EQ(harness.invoke("list_solvan_append_outbox", {{"journeyId", "journey-1"}}),
            error("solvan_append_item_invalid"));
}

TEST_F(OutboxCommandHarness, ListsTheJourneysConflictsAndRebinds) {
  // One log line matches, one isn't JSON and one belongs to another journey. The unreadable line
  // is skipped without failing the listing, and the extra member `n` comes back unchanged.
  write_file(state / kConflictsLog, "{\"journeyId\":\"journey-1\",\"n\":1}\nbroken\n{\"journeyId\":\"journey-2\"}\n");
  json conflicts = harness.invoke("list_solvan_append_conflicts", {{"journeyId", "journey-1"}});
  EXPECT_EQ(conflicts, (json{{"ok", true}, {"result", json::array({{{"journeyId", "journey-1"}, {"n", 1}}})}}));
  EXPECT_EQ(harness.invoke("list_solvan_append_rebinds", {{"journeyId", "journey-1"}}),
            (json{{"ok", true}, {"result", json::array()}}));
  EXPECT_EQ(harness.invoke("list_solvan_append_rebinds", {{"journeyId", ""}}),
            error("Journey id contains unsupported characters."));
}

TEST_F(OutboxCommandHarness, TimingsKeepTheNewestRecords) {
  // One append more than the 256 records kept, so run-1 alone falls out and run-2 becomes the
  // first.
  for (int i = 1; i <= 257; ++i) ASSERT_EQ(append_timing(timing("run-" + std::to_string(i)))["ok"], true);
  json stored = stored_timings();
  ASSERT_EQ(stored["records"].size(), 256u);
  EXPECT_EQ(stored["records"][0]["runId"], "run-2");
  EXPECT_EQ(stored["records"][255]["runId"], "run-257");
  EXPECT_EQ(stored["journeyId"], "journey-1");
  EXPECT_EQ(stored["schemaVersion"], "0.1.0");
  const std::string text = read_text(timings());
  // `rfind` with position 0 matches only at the start, so this is a prefix test. It fixes the
  // two-space indent and the sorted keys, at the top level and inside a record.
  EXPECT_EQ(text.rfind("{\n  \"journeyId\": \"journey-1\",\n  \"records\": [\n    {\n      \"journeyId\"", 0), 0u);
  EXPECT_NE(text.find("\"runId\": \"run-2\",\n      \"schemaVersion\""), std::string::npos);
  EXPECT_FALSE(fs::exists(state / "settlement-timings" / "journey-1.json.tmp"));
}

TEST_F(OutboxCommandHarness, TimingRecordsAreCheckedBeforeAnythingIsWritten) {
  ASSERT_EQ(append_timing(timing("run-0"))["ok"], true);
  const std::string before = read_text(timings());
  json record = timing("run-1");
  // The member is added empty first so that its key and quotes are already counted when the filler
  // is measured. Each `p` then adds exactly one byte, which brings the compact record to 32768
  // bytes, the largest size accepted.
  record["padding"] = "";
  record["padding"] = std::string(32768 - record.dump().size(), 'p');
  ASSERT_EQ(record.dump().size(), 32768u);
  EXPECT_EQ(append_timing(record)["ok"], true);
  const std::string after = read_text(timings());
  // One more byte makes 32769, and the record is refused under a code of its own.
  record["padding"] = record["padding"].get<std::string>() + "p";
  EXPECT_EQ(append_timing(record), error("settlement_timing_record_oversized"));
  // In order: not an object, no journeyId, another journey's id, an empty runId, no phases. A
  // missing journeyId counts as a mismatch, not as an invalid record. The codes below pair with
  // these by index, so both lists must change together.
  json refused[] = {json::array(),
                    {{"runId", "r"}, {"phases", json::array()}},
                    timing("run-1", "journey-2"),
                    timing(""),
                    {{"journeyId", "journey-1"}, {"runId", "run-1"}}};
  const char* codes[] = {"settlement_timing_record_invalid", "settlement_timing_record_journey_mismatch",
                         "settlement_timing_record_journey_mismatch", "settlement_timing_record_invalid",
                         "settlement_timing_record_invalid"};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(append_timing(refused[i]), error(codes[i])) << refused[i];
  // Compared with the text taken after the largest record went in: none of the refusals altered
  // the log. The next check shows that the accepted record did change it.
  EXPECT_EQ(read_text(timings()), after);
  EXPECT_NE(before, after);
  EXPECT_EQ(harness.invoke("append_settlement_timing", {{"journeyId", "a/b"}, {"record", timing("run-1")}}),
            error("Journey id contains unsupported characters."));
  // An id containing a slash would name a path inside a subfolder, so the refusal must come before
  // any folder is made.
  EXPECT_FALSE(fs::exists(state / "settlement-timings" / "a"));
}

TEST_F(OutboxCommandHarness, AnUnreadableTimingLogIsReplaced) {
  fs::create_directories(timings().parent_path());
  // Two kinds of unusable log: text that doesn't parse, and valid JSON whose `records` is an
  // object instead of an array. In both cases the append succeeds and the old content is dropped.
  for (const std::string& old : {std::string("not json"), std::string("{\"records\":{\"a\":1}}")}) {
    write_file(timings(), old);
    ASSERT_EQ(append_timing(timing("run-new"))["ok"], true);
    json stored = stored_timings();
    ASSERT_EQ(stored["records"].size(), 1u) << old;
    EXPECT_EQ(stored["records"][0]["runId"], "run-new");
  }
  fs::remove(timings());
  // Opening a FIFO for reading can block until a writer appears, so the append has to get past it
  // without waiting. `symlink_status` then shows that the name itself now holds a regular file.
  ASSERT_EQ(::mkfifo(timings().c_str(), 0600), 0);
  ASSERT_EQ(append_timing(timing("run-fifo"))["ok"], true);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(timings())));
  EXPECT_EQ(stored_timings()["records"].size(), 1u);
}

TEST_F(OutboxCommandHarness, PastTwoMebibytesTheOldestGoAndTheNewestStays) {
  json record = timing("run-0");
  // Each record takes about 30,090 bytes in compact form, so 80 of them come to roughly 2.4
  // million, past the bound of 2,097,152. The count limit of 256 plays no part here.
  record["padding"] = std::string(30000, 'p');
  for (int i = 0; i < 80; ++i) {
    record["runId"] = "run-" + std::to_string(i);
    ASSERT_EQ(append_timing(record)["ok"], true);
  }
  json stored = stored_timings();
  // Rebuilds the stored document without indentation, because the size checks below are made on
  // compact text.
  json compact = {{"journeyId", "journey-1"}, {"records", stored["records"]}, {"schemaVersion", "0.1.0"}};
  EXPECT_LE(compact.dump().size(), 2097152u);
  EXPECT_EQ(stored["records"].back()["runId"], "run-79");
  // Shows that something was dropped, and keeps `80 - kept - 1` below from wrapping around as an
  // unsigned number.
  ASSERT_LT(stored["records"].size(), 80u);
  const size_t kept = stored["records"].size();
  EXPECT_EQ(stored["records"][0]["runId"], "run-" + std::to_string(80 - kept));
  // The newest record dropped would not have fitted.
  record["runId"] = "run-" + std::to_string(80 - kept - 1);
  // The extra 1 is the comma that would join the record to the array. Together with the upper
  // bound above this pins the count: 69 records fit, run-11 to run-79, and adding run-10 would go
  // over.
  EXPECT_GT(compact.dump().size() + record.dump().size() + 1, 2097152u);
}

}  // namespace
}  // namespace quillmar::testing
