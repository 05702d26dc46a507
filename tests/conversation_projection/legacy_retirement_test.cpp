/*
 * Runs the retirement of legacy conversation records in a temporary app data folder and checks
 * which records remain, what the receipts say and what the run counts. A record is retired when
 * the journey named inside it matches the one in its file name; otherwise it is retained, usually
 * with a receipt giving the reason. For a retired record the receipt is first published as
 * approved, then the record is removed, then the receipt is marked as retired. Injected faults and
 * a killed run stop between these steps to show that the next run can finish the work.
 */
#include "conversation_projection/legacy_retirement.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "common/kill_during.h"
#include "common/temp_folder.h"
#include "gtest/gtest.h"
#include "support/fault_injection.h"
#include "support/time.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::put_file;
using testing::read_text;

// The smallest record the retirement accepts; its journeyId is what gets compared with the file
// name.
std::string record_of(const std::string& journey) {
  return R"({"conversation":{"journeyId":")" + journey + R"(","messages":[]},"savedAt":1})";
}

class LegacyRetirement : public ::testing::Test {
 protected:
  Result<LegacyParityRetirementSummary> retire() { return retire_legacy_parity_state_at(app_data); }
  // Gives the summary as JSON or the error sentence, so one comparison covers success and failure
  // alike.
  static std::string counts(const Result<LegacyParityRetirementSummary>& r) {
    return r.ok() ? r->to_json().dump() : r.error();
  }
  // The last argument turns exceptions off: text that is not JSON gives a discarded value instead
  // of a throw.
  ordered_json receipt(const std::string& name) {
    return nlohmann::ordered_json::parse(read_text(receipts / name), nullptr, false);
  }
  std::set<std::string> receipt_names() { return testing::entries(receipts); }

  testing::TempFolder temp;
  const fs::path app_data = temp.path();
  const fs::path ns = app_data / "journey-conversations";
  const fs::path receipts = app_data / "retired-parity-state" / "receipts";
};

TEST_F(LegacyRetirement, EachKindOfCandidate) {
  const fs::path outside = app_data / "outside.json";
  put_file(outside, record_of("linked"));
  put_file(ns / "alpha.json", record_of("alpha"));
  put_file(ns / "beta.json", record_of("gamma"));
  put_file(ns / "broken.json", "{not json");
  put_file(ns / "odd.json", R"({"conversation":{"journeyId":7}})");
  // The target is a proper record for "linked", so the type of the file is the only reason to
  // retain it.
  fs::create_symlink(outside, ns / "linked.json");
  put_file(ns / "backups" / "alpha.json.1700000000", record_of("alpha"));
  put_file(ns / "alpha.json.bak", record_of("other"));
  put_file(ns / "notes.txt", "notes");
  put_file(ns / "deep" / "notes.txt", "notes");
  // Name and content agree, but the space makes the name unfit as a journey id, so this one is
  // retained too.
  put_file(ns / "bad id.json", record_of("bad id"));

  Result<LegacyParityRetirementSummary> first = retire();
  ASSERT_TRUE(first.ok()) << first.error();
  // Retired are alpha.json and its copy in "backups". Retained are beta, broken, odd, linked,
  // alpha.json.bak and "bad id". The two notes.txt files are no candidates and are not counted.
  EXPECT_EQ(counts(first), R"({"retired":2,"retained":6,"alreadyRetired":0})");

  EXPECT_EQ(testing::entries(ns), (std::set<std::string>{"alpha.json.bak", "bad id.json", "beta.json", "broken.json",
                                                         "deep", "linked.json", "notes.txt", "odd.json"}))
      << "the retired records are gone, the emptied backups folder too";
  EXPECT_EQ(read_text(outside), record_of("linked")) << "a link's target is never touched";
  EXPECT_EQ(read_text(ns / "deep" / "notes.txt"), "notes");

  EXPECT_EQ(receipt_names(),
            (std::set<std::string>{"alpha_json.receipt.json", "alpha_json_bak.receipt.json",
                                   "backups_alpha_json_1700000000.receipt.json", "beta_json.receipt.json",
                                   "broken_json.receipt.json", "linked_json.receipt.json", "odd_json.receipt.json"}))
      << "\"bad id.json\" is counted as retained without a receipt";

  struct Expected {
    const char* receipt;
    const char* journey;
    const char* path_class;
    const char* reason;
    const char* status;
  };
  // The journey in a receipt comes from the file name, not from the content: beta.json names
  // "gamma" inside, yet its receipt says "beta". A suffix after ".json" makes a file a backup, in
  // whatever folder it lies.
  const Expected expected[] = {
      {"alpha_json", "alpha", "journey_conversation_projection", "superseded_by_dedicated_thread", "retired"},
      {"backups_alpha_json_1700000000", "alpha", "journey_conversation_backup", "superseded_by_dedicated_thread",
       "retired"},
      {"beta_json", "beta", "journey_conversation_projection", "journey_authority_mismatch", "retained"},
      {"alpha_json_bak", "alpha", "journey_conversation_backup", "journey_authority_mismatch", "retained"},
      {"broken_json", "broken", "journey_conversation_projection", "invalid_record", "retained"},
      {"odd_json", "odd", "journey_conversation_projection", "journey_authority_mismatch", "retained"},
      {"linked_json", "linked", "journey_conversation_projection", "unsafe_file_type", "retained"},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.receipt);
    const std::string text = read_text(receipts / (std::string(e.receipt) + ".receipt.json"));
    ordered_json r = ordered_json::parse(text);
    EXPECT_EQ(r["journeyId"], e.journey);
    EXPECT_EQ(r["pathClass"], e.path_class);
    EXPECT_EQ(r["reasonCode"], e.reason);
    EXPECT_EQ(r["status"], e.status);
    EXPECT_EQ(r["schemaVersion"], "1.0.0");
    EXPECT_TRUE(parse_rfc3339(r["retiredAt"].get<std::string>()).ok());
    EXPECT_TRUE(r["retiredAt"].get<std::string>().ends_with("Z"));
    // Writing the parsed receipt again with sorted keys must give the same text, which checks
    // layout and key order together.
    EXPECT_EQ(text, write_pretty(sorted_keys(r))) << "pretty, keys ascending";
  }

  // A second run retires nothing more and writes the retained receipts again.
  const std::string beta_before = read_text(receipts / "beta_json.receipt.json");
  const std::string alpha_before = read_text(receipts / "alpha_json.receipt.json");
  // Lets the clock move on, so that a receipt written again differs in its retiredAt.
  usleep(2000);
  EXPECT_EQ(counts(retire()), R"({"retired":0,"retained":6,"alreadyRetired":0})");
  EXPECT_NE(read_text(receipts / "beta_json.receipt.json"), beta_before) << "a new retiredAt";
  // alpha.json is gone, so the second run finds no candidate for this receipt and leaves it alone.
  // That is also why alreadyRetired stays 0.
  EXPECT_EQ(read_text(receipts / "alpha_json.receipt.json"), alpha_before);
  EXPECT_EQ(testing::entries(receipts).count("beta_json.receipt.json.tmp"), 0u);
}

TEST_F(LegacyRetirement, EmptyFoldersGoDeepestFirstAndTheNamespaceStays) {
  // Retiring this one record empties "c", and removing "c" empties "b" and then "a". One run can
  // clear all three only by starting with the deepest.
  put_file(ns / "a" / "b" / "c" / "alpha.json.1", record_of("alpha"));
  put_file(ns / "keep" / "inner" / "beta.json", record_of("other"));
  fs::create_directories(ns / "empty" / "nested");
  ASSERT_EQ(counts(retire()), R"({"retired":1,"retained":1,"alreadyRetired":0})");
  EXPECT_EQ(testing::entries(ns), std::set<std::string>{"keep"});
  EXPECT_TRUE(fs::exists(ns / "keep" / "inner" / "beta.json"));

  // With "keep" gone the namespace is empty itself, the one case in which it could be taken for
  // another empty folder.
  fs::remove_all(ns / "keep");
  ASSERT_TRUE(retire().ok());
  EXPECT_TRUE(fs::is_directory(ns)) << "the namespace itself is never removed";
}

TEST_F(LegacyRetirement, TheNamespaceItself) {
  EXPECT_EQ(counts(retire()), R"({"retired":0,"retained":0,"alreadyRetired":0})");
  EXPECT_FALSE(fs::exists(app_data / "retired-parity-state")) << "nothing is created without a store";

  // Since the target does not exist, this counts as no store at all rather than as an unsafe one.
  fs::create_symlink(app_data / "missing", ns);
  EXPECT_EQ(counts(retire()), R"({"retired":0,"retained":0,"alreadyRetired":0})") << "a dangling link is no store";
  fs::remove(ns);

  fs::create_directories(app_data / "real");
  put_file(app_data / "real" / "alpha.json", record_of("alpha"));
  // A link to a real folder is refused as a whole, even though the record behind it could be
  // retired; the check below shows it was not touched.
  fs::create_symlink(app_data / "real", ns);
  EXPECT_EQ(counts(retire()), kLegacyNamespaceUnsafe);
  EXPECT_TRUE(fs::exists(app_data / "real" / "alpha.json"));
  fs::remove(ns);

  put_file(ns, "a file");
  EXPECT_EQ(counts(retire()), kLegacyNamespaceUnsafe);
}

TEST_F(LegacyRetirement, AHugeRecordIsRetainedUnread) {
  put_file(ns / "alpha.json", "");
  // Extends the empty file to one byte over the limit without writing that much data.
  ASSERT_EQ(::truncate((ns / "alpha.json").c_str(), kLegacyRecordMaxBytes + 1), 0);  // sparse
  EXPECT_EQ(counts(retire()), R"({"retired":0,"retained":1,"alreadyRetired":0})");
  EXPECT_EQ(receipt("alpha_json.receipt.json")["reasonCode"], "invalid_record");
  EXPECT_TRUE(fs::exists(ns / "alpha.json"));
}

TEST_F(LegacyRetirement, AReceiptLeftAtApprovalIsFinishedByTheNextRun) {
  put_file(ns / "alpha.json", record_of("alpha"));
  // Stops the run at the removal of the record, after the approved receipt is on disk. What the
  // stopped run wrote stays for the checks below.
  ASSERT_TRUE(testing::killed_at(FaultPoint::Remove, [&] { (void)retire(); }));
  EXPECT_EQ(receipt("alpha_json.receipt.json")["status"], "approved_for_retirement");
  EXPECT_TRUE(fs::exists(ns / "alpha.json"));

  // The record still exists, so finishing it counts as retired now, not as alreadyRetired.
  EXPECT_EQ(counts(retire()), R"({"retired":1,"retained":0,"alreadyRetired":0})");
  EXPECT_EQ(receipt("alpha_json.receipt.json")["status"], "retired");
  EXPECT_FALSE(fs::exists(ns / "alpha.json"));
}

TEST_F(LegacyRetirement, FailuresStopTheRunAndKeepWhatItDid) {
  put_file(ns / "alpha.json", record_of("alpha"));
  {
    // Each fault lives in its own block, so it has ended before the next attempt. This one fails
    // the removal; the next two fail the staging and the publishing of the receipt, both of which
    // come before the removal.
    ScopedFault remove(FaultPoint::Remove, EACCES);
    EXPECT_EQ(counts(retire()), "Could not retire legacy parity projection: Permission denied");
  }
  EXPECT_TRUE(fs::exists(ns / "alpha.json"));
  {
    ScopedFault create(FaultPoint::CreateTemporary, ENOSPC);
    EXPECT_EQ(counts(retire()), "Could not stage retirement receipt: No space left on device");
  }
  {
    ScopedFault rename(FaultPoint::Rename, EIO);
    EXPECT_EQ(counts(retire()), "Could not publish retirement receipt: Input/output error");
  }
  EXPECT_TRUE(fs::exists(ns / "alpha.json")) << "no record goes before its receipt is written";

  // A link planted at the staging name is replaced, never written through.
  const fs::path outside = app_data / "outside.txt";
  put_file(outside, "untouched");
  fs::create_directories(receipts);
  fs::create_symlink(outside, receipts / "alpha_json.receipt.json.tmp");
  // The three failed attempts before this leave nothing that hinders a later run: the record is
  // retired as usual, and the linked file keeps its text.
  EXPECT_EQ(counts(retire()), R"({"retired":1,"retained":0,"alreadyRetired":0})");
  EXPECT_EQ(read_text(outside), "untouched");

  fs::remove_all(app_data / "retired-parity-state");
  put_file(app_data / "retired-parity-state", "in the way");
  // alpha.json has been retired by now, so a new candidate is needed; without one the run would
  // have no receipt to write and would not meet the file in the way.
  put_file(ns / "beta.json", "x");
  EXPECT_TRUE(counts(retire()).starts_with("Could not create retirement receipt directory: ")) << counts(retire());
}

TEST(LegacyRetirementReceiptName, KeepsLettersDigitsAndHyphens) {
  EXPECT_EQ(legacy_retirement_receipt_name("alpha.json"), "alpha_json.receipt.json");
  EXPECT_EQ(legacy_retirement_receipt_name("backups/alpha.json.1"), "backups_alpha_json_1.receipt.json");
  EXPECT_EQ(legacy_retirement_receipt_name("j-1_x.json"), "j-1_x_json.receipt.json");
  // The accented letter takes two bytes but gives one "_", and the dot gives the second. In the
  // next case the invalid byte and the slash give one "_" each.
  EXPECT_EQ(legacy_retirement_receipt_name("caf\xC3\xA9.json"), "caf__json.receipt.json") << "one _ per character";
  EXPECT_EQ(legacy_retirement_receipt_name("\xFF/a.json"), "__a_json.receipt.json");
}

}  // namespace
}  // namespace quillmar
