/*
 * Checks how a finished turn becomes a Pi-backed item and how such items are compared with others.
 * A journal record and a session text are made to agree, each case disturbs one of them, and the
 * builder must return either the item or the code for that disagreement. The matchers are then
 * tried on a page item and on the journal record. The last test passes both kinds of item through
 * the normalizing step, which keeps the Pi-backed one or logs a conflict beside the outbox.
 */
#include "solvan_append_outbox/pi_backed_items.h"

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pi_session/session_text.h"
#include "solvan_append_outbox/outbox_fixture.h"
#include "solvan_append_outbox/turn_exchange.h"

namespace quillmar {
namespace {

constexpr const char* kCommittedAt = testing::kExchangeCommittedAt;
constexpr const char* kSessionFile = "/state/pi-sessions/session-1.jsonl";

std::string session(const std::string& answer) { return testing::exchange_session(answer); }
TurnJournalRecord completed_record() { return testing::completed_record(); }

// Needs both the terminal evidence and its Pi part to be present, since neither is checked. The
// case that resets the Pi part must not reach a later call of this.
TurnPiExecutionEvidence& pi_of(TurnJournalRecord& r) { return *r.terminal_evidence->pi_execution; }

// One disturbance of evidence that otherwise agrees. `change` may alter the record, the session
// text or both, and works on fresh copies, so cases don't affect each other.
struct Case {
  const char* name;
  std::function<void(TurnJournalRecord&, std::string& session_text)> change;
  const char* code;  // nullptr: the item is built
};

TEST(PiBackedItems, TheItemIsBuiltOnlyFromAgreeingEvidence) {
  const std::string long_answer = std::string(70000, 'a');
  const std::vector<Case> cases = {
      {"agreeing evidence", [](auto&, auto&) {}, nullptr},
      {"truncated evidence beginning the longer text",
       [&](TurnJournalRecord& r, std::string& s) {
         // The session holds 70000 characters and the evidence only the first 65536, marked as
         // truncated. A proper prefix of a longer text counts as agreement.
         s = session(long_answer);
         pi_of(r).assistant_text = long_answer.substr(0, 65536);
         pi_of(r).assistant_text_truncated = true;
       },
       nullptr},
      {"truncated evidence as long as the text",
       [&](TurnJournalRecord& r, std::string& s) {
         // Here the session text is itself 65536 characters long, so nothing was cut off. The
         // truncated mark contradicts that, even though the two texts are equal.
         s = session(long_answer.substr(0, 65536));
         pi_of(r).assistant_text = long_answer.substr(0, 65536);
         pi_of(r).assistant_text_truncated = true;
       },
       "solvan_append_pi_evidence_mismatch"},
      {"another answer", [](TurnJournalRecord& r, auto&) { pi_of(r).assistant_text = "Hi!"; },
       "solvan_append_pi_evidence_mismatch"},
      {"committedAt off by one",
       [](TurnJournalRecord& r, auto&) { pi_of(r).committed_at = "2026-01-02T03:05:09.001Z"; },
       "solvan_append_pi_evidence_mismatch"},
      {"entryCount off by one", [](TurnJournalRecord& r, auto&) { pi_of(r).entry_count = 3; },
       "solvan_append_pi_evidence_mismatch"},
      {"entries out of order",
       [](TurnJournalRecord& r, auto&) {
         // Both ids exist in the session, but the user entry now comes after the assistant entry.
         // That counts as a missing turn, not as mismatched evidence.
         pi_of(r).user_entry_id = "entry-assistant";
         pi_of(r).assistant_entry_id = "entry-user";
       },
       "solvan_append_pi_turn_missing"},
      {"an entry off the branch", [](TurnJournalRecord& r, auto&) { pi_of(r).user_entry_id = "entry-gone"; },
       "solvan_append_pi_turn_missing"},
      {"an empty session", [](auto&, std::string& s) { s = testing::session_header("session-1"); },
       "solvan_append_pi_turn_missing"},
      {"a session that is not JSONL", [](auto&, std::string& s) { s += "not json\n"; },
       "solvan_append_pi_transcript_invalid"},
      {"settled", [](TurnJournalRecord& r, auto&) { r.phase = TurnPhase::Settled; },
       "solvan_append_pi_evidence_incomplete"},
      {"cancelled", [](TurnJournalRecord& r, auto&) { r.terminal_outcome = TurnTerminalOutcome::Cancelled; },
       "solvan_append_pi_evidence_incomplete"},
      {"no Pi evidence", [](TurnJournalRecord& r, auto&) { r.terminal_evidence->pi_execution.reset(); },
       "solvan_append_pi_evidence_incomplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TurnJournalRecord record = completed_record();
    std::string text = session("Hi.");
    c.change(record, text);
    // The projection's outcome is passed straight in, so a session that can't be parsed also
    // surfaces as the builder's error.
    Result<ordered_json> item =
        create_pi_backed_solvan_append_item(record, kSessionFile, project_active_pi_branch_texts(text));
    if (c.code != nullptr) {
      EXPECT_EQ(item ? std::string("ok") : item.error(), c.code);
      // Leaves before the content check below, which would read the Pi evidence that one of the
      // refused cases has removed.
      continue;
    }
    ASSERT_TRUE(item.ok()) << item.error();
    // The item takes the evidence's text, so in the truncated case its content is 65536 characters
    // long, not the session's 70000.
    EXPECT_EQ((*item)["messages"][1]["content"], pi_of(record).assistant_text);
  }
}

TEST(PiBackedItems, TheItemNamesTheRunTheSessionAndPisTimes) {
  Result<ordered_json> item = create_pi_backed_solvan_append_item(completed_record(), kSessionFile,
                                                                  project_active_pi_branch_texts(session("Hi.")));
  ASSERT_TRUE(item.ok()) << item.error();
  // Comparing the written text makes the order of the keys count as well as their values.
  EXPECT_EQ(write_compact(*item), write_compact(testing::exchange_pi_item(testing::legacy_item(), kSessionFile)));
}

TEST(PiBackedItems, TheMatchersJudgeTheExchangeNotThePagesTimes) {
  const ordered_json pi_backed = *create_pi_backed_solvan_append_item(completed_record(), kSessionFile,
                                                                      project_active_pi_branch_texts(session("Hi.")));
  ordered_json page = testing::legacy_item();
  // The builder dates its item by the commit time, so the page item needs the same createdAt to
  // match. The unchanged legacy item is refused below for this reason alone.
  page["createdAt"] = kCommittedAt;
  EXPECT_TRUE(legacy_outbox_item_matches_pi_backed_item(page, pi_backed));  // message times differ
  ordered_json spaced = page;
  // A single trailing space is enough to break the match: message content is compared exactly,
  // without trimming.
  spaced["messages"][1]["content"] = "Hi. ";
  EXPECT_FALSE(legacy_outbox_item_matches_pi_backed_item(spaced, pi_backed));
  EXPECT_FALSE(legacy_outbox_item_matches_pi_backed_item(testing::legacy_item(), pi_backed));  // item createdAt
  EXPECT_FALSE(legacy_outbox_item_matches_pi_backed_item(pi_backed, pi_backed));               // not "1.0.0"

  const TurnJournalRecord record = completed_record();
  EXPECT_TRUE(outbox_item_matches_journal_record(pi_backed, record));
  EXPECT_TRUE(outbox_item_matches_journal_record(page, record));
  ordered_json other_entry = pi_backed;
  // For a Pi-backed item the entry ids must agree with the record's evidence too, so one foreign
  // id is a mismatch.
  other_entry["piUserEntryId"] = "entry-other";
  EXPECT_FALSE(outbox_item_matches_journal_record(other_entry, record));
  page["piUserEntryId"] = "entry-other";  // judged on its identity alone
  EXPECT_TRUE(outbox_item_matches_journal_record(page, record));
  ordered_json other_generation = pi_backed;
  // The turn, journey and thread are unchanged here, so the generation alone decides the mismatch.
  other_generation["generation"] = 2;
  EXPECT_FALSE(outbox_item_matches_journal_record(other_generation, record));
}

using NormalizeLegacy = testing::OutboxFolder;

TEST_F(NormalizeLegacy, ANonMatchingPageItemLeavesARecord) {
  const ordered_json pi_backed = *create_pi_backed_solvan_append_item(completed_record(), kSessionFile,
                                                                      project_active_pi_branch_texts(session("Hi.")));
  ordered_json page = testing::legacy_item();
  page["createdAt"] = kCommittedAt;
  Result<ordered_json> kept = normalize_legacy_enqueue_item(path(), page, pi_backed);
  ASSERT_TRUE(kept.ok()) << kept.error();
  // The Pi-backed item is what comes back, not the page's version, and an agreeing pair leaves
  // nothing in the conflicts log.
  EXPECT_EQ(*kept, pi_backed);
  EXPECT_TRUE(read_bounded_jsonl_records(log(kConflictsLog)).empty());

  page["messages"][1]["content"] = "Hi. ";
  EXPECT_EQ(normalize_legacy_enqueue_item(path(), page, pi_backed).error(), "solvan_append_item_conflict");
  // The error alone would lose the evidence. The log record keeps both sides whole, the Pi-backed
  // item as `existing` and the page's as `candidate`, along with the site that found the conflict.
  std::vector<ordered_json> records = read_bounded_jsonl_records(log(kConflictsLog));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["site"], "normalize_legacy");
  EXPECT_EQ(records[0]["existing"], pi_backed);
  EXPECT_EQ(records[0]["candidate"], page);
}

}  // namespace
}  // namespace quillmar
