/*
 * Checks the bounded JSON-lines logs kept beside the outbox: failures, rebinds, conflicts and
 * recovery skips. Each test writes through the recording functions, or plants a file by hand, and
 * reads the result back as raw text or as parsed records. Adding a record rewrites the log: lines
 * that do not parse are dropped and the oldest records give way to the newest. Failures and
 * listings are given the log's own path, while the other recorders take the outbox path and find
 * their log from it.
 */
#include "solvan_append_outbox/side_logs.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "solvan_append_outbox/outbox_fixture.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::legacy_item;
using testing::pi_backed_item;
using testing::read_text;
using testing::write_file;

using SideLogs = testing::OutboxFolder;

// Splits at line feeds and checks that the text ends with one. For "a\nb\n" the starts are 0, 2
// and 4, and 4 equals the size; without the last feed, `start` would stop at 2 and the check would
// fail.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "the last line has no line feed";
  return lines;
}

TEST_F(SideLogs, AFailureRecordCarriesTheItemTheCodeAndTheTail) {
  const fs::path failures = log(kFailuresLog);
  // The recorder hands the code back as an Error, so a caller can record and return the failure in
  // one step.
  Error code =
      record_solvan_append_failure(failures, "solvan_append_timed_out", "stderr", pi_backed_item(), milliseconds(1234));
  EXPECT_EQ(code.text, "solvan_append_timed_out");
  std::vector<std::string> lines = lines_of(read_text(failures));
  ASSERT_EQ(lines.size(), 1u);
  ordered_json record = *parse_strict_json(lines[0]);
  // Parsing and writing again must give the same bytes, which pins both the compact form and the
  // sorted keys.
  EXPECT_EQ(lines[0], write_compact(sorted_keys(record)));
  std::vector<std::string> keys;
  for (auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"conversationId", "elapsedMs", "exitCode", "generation", "itemId", "journeyId",
                                      "reason", "recordedAt", "runId", "schemaVersion", "stderrTail", "timedOut"}));
  EXPECT_EQ(record["elapsedMs"], 1234);
  EXPECT_TRUE(record["exitCode"].is_null());
  EXPECT_EQ(record["runId"], "run-turn-1");
  EXPECT_EQ(record["schemaVersion"], "1.0.0");
  EXPECT_EQ(record["stderrTail"], "stderr");
  // Nothing passed in says that time ran out; the flag follows from the code
  // "solvan_append_timed_out".
  EXPECT_EQ(record["timedOut"], true);

  // A page item has no run; another code is no time-out.
  (void)record_solvan_append_failure(failures, "solvan_append_rejected", "", legacy_item(), milliseconds(0));
  ordered_json second = *parse_strict_json(lines_of(read_text(failures)).at(1));
  EXPECT_TRUE(second["runId"].is_null());
  EXPECT_EQ(second["timedOut"], false);
}

TEST_F(SideLogs, TheTailKeepsTheLastBytesAndMarksACutCharacter) {
  const fs::path failures = log(kFailuresLog);
  // "é" (two bytes) straddles the cut: its second byte is the tail's first.
  std::string detail = "start\xc3\xa9" + std::string(4095, 't');
  (void)record_solvan_append_failure(failures, "solvan_append_process_failed", detail, legacy_item(), milliseconds(1));
  ordered_json record = *parse_strict_json(lines_of(read_text(failures)).at(0));
  // The detail is 5 + 2 + 4095 = 4102 bytes. Its last 4096 begin with the second byte of "é",
  // which is no character by itself, so U+FFFD takes its place and the text remains valid UTF-8.
  EXPECT_EQ(record["stderrTail"], "\xef\xbf\xbd" + std::string(4095, 't'));
}

TEST_F(SideLogs, EachLogKeepsItsNewestRecords) {
  const fs::path failures = log(kFailuresLog);
  // Details run from "0" to "200", one more than the 200 records kept, so "0" is the one dropped.
  for (int i = 0; i < 201; ++i) {
    (void)record_solvan_append_failure(failures, "solvan_append_rejected", std::to_string(i), legacy_item(),
                                       milliseconds(i));
  }
  std::vector<ordered_json> kept = read_bounded_jsonl_records(failures);
  ASSERT_EQ(kept.size(), 200u);
  EXPECT_EQ(kept.front()["stderrTail"], "1");
  EXPECT_EQ(kept.back()["stderrTail"], "200");

  // The rebinds log holds 64 records: of "turn-0" to "turn-64", the first falls out.
  for (int i = 0; i < 65; ++i) {
    record_solvan_append_journey_rebind(path(), legacy_item("turn-" + std::to_string(i)), std::string("journey-0"));
  }
  kept = read_bounded_jsonl_records(log(kRebindsLog));
  ASSERT_EQ(kept.size(), 64u);
  EXPECT_EQ(kept.front()["itemId"], "turn-1");
  EXPECT_EQ(kept.back()["itemId"], "turn-64");
  // The rewrite must leave no temporary file beside the log.
  EXPECT_FALSE(fs::exists(log("solvan-append-rebinds.jsonl.tmp")));
}

TEST_F(SideLogs, ARebindRecordNamesBothJourneys) {
  record_solvan_append_journey_rebind(path(), pi_backed_item(), std::string("journey-old"));
  // Without an earlier Journey the member is written as null and not left out; the same holds for
  // the run id of an item that has none.
  record_solvan_append_journey_rebind(path(), legacy_item(), std::nullopt);
  std::vector<std::string> lines = lines_of(read_text(log(kRebindsLog)));
  ASSERT_EQ(lines.size(), 2u);
  ordered_json first = *parse_strict_json(lines[0]);
  EXPECT_EQ(lines[0], write_compact(sorted_keys(first)));
  EXPECT_EQ(first["previousJourneyId"], "journey-old");
  EXPECT_EQ(first["journeyId"], "journey-1");
  EXPECT_EQ(first["runId"], "run-turn-1");
  EXPECT_EQ(first["threadId"], "thread-1");
  EXPECT_EQ(first["generation"], 1);
  ordered_json second = *parse_strict_json(lines[1]);
  EXPECT_TRUE(second["previousJourneyId"].is_null());
  EXPECT_TRUE(second["runId"].is_null());
}

TEST_F(SideLogs, UnreadableLinesAndLinksCountAsNoRecords) {
  const fs::path rebinds = log(kRebindsLog);
  write_file(rebinds,
             "{\"journeyId\":\"journey-1\",\"n\":1}\r\n\n   \nnot json\n[1,2]\n{\"journeyId\":\"journey-1\",\"n\":2}");
  std::vector<ordered_json> records = read_bounded_jsonl_records(rebinds);
  // The carriage return, the blank lines and the unfinished last line do no harm, and "not json"
  // is passed over. An array counts as a record too, since reading asks for valid JSON and not for
  // an object.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["n"], 1);
  EXPECT_EQ(records[1], ordered_json::array({1, 2}));
  EXPECT_EQ(records[2]["n"], 2);
  record_solvan_append_journey_rebind(path(), legacy_item(), std::nullopt);
  std::vector<std::string> lines = lines_of(read_text(rebinds));
  // Three readable records and the new one. The first has lost its carriage return because the
  // kept records are written afresh.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "{\"journeyId\":\"journey-1\",\"n\":1}");
  EXPECT_EQ(lines[1], "[1,2]");

  // A link, even to a good log, lists empty; the next record replaces it.
  const fs::path conflicts = log(kConflictsLog);
  fs::create_symlink(rebinds, conflicts);
  EXPECT_TRUE(read_bounded_jsonl_records(conflicts).empty());
  record_solvan_append_conflict(path(), kConflictSiteEnqueue, legacy_item(), legacy_item());
  // symlink_status looks at the entry itself, where a plain status would follow the link and prove
  // nothing.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(conflicts)));
  EXPECT_EQ(read_bounded_jsonl_records(conflicts).size(), 1u);
  // The link's target still has its four lines, so the write replaced the link and did not go
  // through it.
  EXPECT_EQ(lines_of(read_text(rebinds)).size(), 4u);

  // A FIFO is passed over without blocking.
  const fs::path skips = log(kRecoverySkipsLog);
  // An ordinary open of a FIFO for reading waits for a writer. None comes here, so a reader that
  // did this would hang the test.
  ASSERT_EQ(::mkfifo(skips.c_str(), 0600), 0);
  EXPECT_TRUE(read_bounded_jsonl_records(skips).empty());
}

TEST_F(SideLogs, DifferingKeysNameTheTopLevelAndTheMessageMembers) {
  ordered_json existing = legacy_item();
  ordered_json candidate = legacy_item();
  candidate["messages"][1]["content"] = "Other.";
  // A change inside a message is named twice: once for the whole array and once for the member at
  // its position.
  EXPECT_EQ(differing_item_keys(existing, candidate), (std::vector<std::string>{"messages", "messages[1].content"}));

  candidate = legacy_item();
  // A position that one side lacks is named as a whole, "messages[2]", without its members.
  candidate["messages"].push_back(candidate["messages"][1]);
  candidate["messages"][0]["createdAt"] = "2026-01-02T03:04:05Z";
  EXPECT_EQ(differing_item_keys(existing, candidate),
            (std::vector<std::string>{"messages", "messages[0].createdAt", "messages[2]"}));

  // A Pi-backed candidate: its extra members; an integer never equals a float.
  candidate = pi_backed_item();
  // The JSON library itself calls 1 and 1.0 equal, so "generation" is listed only if the number
  // types are compared as well.
  candidate["generation"] = 1.0;
  EXPECT_EQ(differing_item_keys(existing, candidate),
            (std::vector<std::string>{"generation", "piAssistantEntryId", "piSessionFile", "piSessionId",
                                      "piUserEntryId", "runId", "schemaVersion"}));

  // No candidate messages: every existing position.
  candidate = legacy_item();
  candidate.erase("messages");
  EXPECT_EQ(differing_item_keys(existing, candidate),
            (std::vector<std::string>{"messages", "messages[0]", "messages[1]"}));
}

TEST_F(SideLogs, AConflictRecordKeepsBothItems) {
  ordered_json existing = legacy_item();
  ordered_json candidate = legacy_item();
  candidate["messages"][1]["content"] = "Other.";
  record_solvan_append_conflict(path(), kConflictSiteNormalizeLegacy, existing, candidate);
  std::vector<ordered_json> records = read_bounded_jsonl_records(log(kConflictsLog));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["site"], "normalize_legacy");
  EXPECT_EQ(records[0]["existing"], existing);
  EXPECT_EQ(records[0]["candidate"], candidate);
  EXPECT_EQ(records[0]["itemId"], "turn-1");
  EXPECT_EQ(records[0]["journeyId"], "journey-1");
  EXPECT_EQ(records[0]["differingKeys"], ordered_json::array({"messages", "messages[1].content"}));
}

TEST_F(SideLogs, RecoverySkipsAreRecordedWhenTheirReasonChanges) {
  const fs::path skips = log(kRecoverySkipsLog);
  // Reads the file again at each call, so it shows what the latest recording left on disk.
  auto reasons = [&] {
    std::vector<std::string> out;
    for (const ordered_json& r : read_bounded_jsonl_records(skips)) out.push_back(r["reason"]);
    return out;
  };
  // Within one run: the same reason twice is one record, another reason two,
  // the first again three.
  record_solvan_append_recovery_skips(path(), "journey-1", {{"run-1", "reason-a"}, {"run-1", "reason-a"}}, 2);
  EXPECT_EQ(reasons(), (std::vector<std::string>{"reason-a"}));
  record_solvan_append_recovery_skips(path(), "journey-1", {{"run-1", "reason-a"}}, 0);
  EXPECT_EQ(reasons(), (std::vector<std::string>{"reason-a"}));
  record_solvan_append_recovery_skips(path(), "journey-1", {{"run-1", "reason-b"}, {"run-1", "reason-a"}}, 1);
  // Each skip is compared with the newest record of its Journey and run, including those added in
  // the same call. So "reason-b" follows the stored "reason-a", and the second "reason-a" then
  // differs from "reason-b".
  EXPECT_EQ(reasons(), (std::vector<std::string>{"reason-a", "reason-b", "reason-a"}));
  // Another Journey's or run's record does not stand for this one.
  record_solvan_append_recovery_skips(path(), "journey-2", {{"run-1", "reason-a"}, {"run-2", "reason-a"}}, 0);
  // Three records before, and two new pairs of Journey and run.
  EXPECT_EQ(reasons().size(), 5u);

  std::vector<ordered_json> records = read_bounded_jsonl_records(skips);
  // The later call that passed 0 added nothing and left the count of the first record as it was.
  EXPECT_EQ(records[0]["recoveredInSameAttempt"], 2);
  EXPECT_EQ(records[1]["recoveredInSameAttempt"], 1);
  // Both records came from one call and share its time.
  EXPECT_EQ(records[1]["recordedAt"], records[2]["recordedAt"]);
  EXPECT_EQ(write_compact(records[0]), write_compact(sorted_keys(records[0])));

  // Past 64 records the oldest go.
  std::vector<RecoverySkip> many;
  for (int i = 0; i < 64; ++i) many.push_back({"run-x" + std::to_string(i), "reason-a"});
  record_solvan_append_recovery_skips(path(), "journey-1", many, 0);
  records = read_bounded_jsonl_records(skips);
  ASSERT_EQ(records.size(), 64u);
  // 5 + 64 = 69 records, so the five oldest go and the first of the new ones leads.
  EXPECT_EQ(records.front()["runId"], "run-x0");
}

TEST_F(SideLogs, ListingTakesTheJourneysRecordsInFileOrder) {
  const fs::path rebinds = log(kRebindsLog);
  write_file(rebinds,
             "{\"journeyId\":\"journey-1\",\"n\":1}\n{\"journeyId\":\"journey-2\",\"n\":2}\n"
             "{\"journeyId\":7,\"n\":3}\n{\"journeyId\":\"journey-1\",\"n\":4}\n");
  std::vector<ordered_json> records = journey_log_records(rebinds, "journey-1");
  // A Journey id that is a number matches no Journey and is passed over without an error.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["n"], 1);
  EXPECT_EQ(records[1]["n"], 4);
  EXPECT_TRUE(journey_log_records(log(kConflictsLog), "journey-1").empty());
}

}  // namespace
}  // namespace quillmar
