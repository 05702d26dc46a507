// Materialising a Journey's delivery debt from its journal and Pi session.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "main/app_parts.h"
#include "solvan_append_outbox/authority_fixture.h"
#include "solvan_append_outbox/outbox_authority.h"
#include "solvan_append_outbox/turn_exchange.h"
#include "turn_journal/turn_journal_store.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::outbox_of;
using testing::read_text;

// Runs the materialisation for journey-1 and reads the results back from the journal and outbox
// files, so the tests judge what was stored and not what is in memory.
class Materialize : public testing::OutboxAuthorityTest {
 public:
  static TurnJournalRecord completed(TurnPhase phase) { return testing::completed_record(phase); }

  // Returns the first record only, which is enough because these tests save one record at a time.
  TurnJournalRecord stored_record() const {
    Result<TurnJournalDocument> document = read_turn_journal(journal_path());
    EXPECT_TRUE(document.ok()) << document.error();
    return document->records.at(0);
  }

  std::string materialize() {
    testing::CallHome home = testing::call_home(*app);
    Status done = materialize_completed_journal_delivery_debt(turn_journals(*app, home),
                                                              app->states().solvan_append_outbox, "journey-1");
    return done ? "ok" : done.error();
  }

  // A missing outbox file counts as no items, so a row can ask for the items whether or not the
  // run wrote any.
  std::vector<ordered_json> items() const {
    if (!fs::exists(outbox_path())) return {};
    const ordered_json document = *read_solvan_append_outbox(outbox_path());
    return {document["items"].begin(), document["items"].end()};
  }
};

// `outbox_before` is the file's text after `prepare` and before the run, or empty if there was no
// file.
struct Case {
  const char* name;
  TurnPhase phase;
  std::function<void(Materialize&)> prepare;  // the outbox and files before the run
  std::function<void(Materialize&, const std::string& outbox_before)> check;
};

// The run answers ok in every row, even for a conflict or a lost session: a record that cannot be
// served is left as it was and does not fail the run.
TEST_F(Materialize, EachDebtRecordGetsItsPiBackedItem) {
  const std::vector<Case> cases = {
      {"no item", TurnPhase::TerminalDurable, [](Materialize&) {},
       [](Materialize& t, const std::string&) {
         ASSERT_EQ(t.items().size(), 1u);
         EXPECT_EQ(t.items()[0], t.pi_item());
         // The record moves on together with its item: from TerminalDurable to OutboxEnqueued,
         // marked complete, with a receipt naming the run.
         TurnJournalRecord r = t.stored_record();
         EXPECT_EQ(r.phase, TurnPhase::OutboxEnqueued);
         EXPECT_EQ(r.recovery_disposition, TurnRecoveryDisposition::Complete);
         ASSERT_TRUE(r.last_receipt.has_value());
         EXPECT_EQ(r.last_receipt->receipt_id, "delivery-materialized-run-1");
       }},
      {"outbox_enqueued without item", TurnPhase::OutboxEnqueued, [](Materialize&) {},
       [](Materialize& t, const std::string&) {
         // The phase already claims an item that the outbox lacks. The item is put back, and
         // revision 1 shows that the record was not written again.
         ASSERT_EQ(t.items().size(), 1u);
         EXPECT_EQ(t.stored_record().revision, 1u);  // not moved again
       }},
      {"a matching page item is replaced at its place", TurnPhase::Projected,
       [](Materialize& t) {
         // Placed between two other items, so that appending the new form at the end would show up
         // as a changed order.
         ordered_json page = t.page_item();
         page["createdAt"] = kCommittedAt;
         testing::write_file(
             t.outbox_path(),
             write_pretty(outbox_of({testing::legacy_item("turn-0"), page, testing::legacy_item("turn-2")})));
       },
       [](Materialize& t, const std::string&) {
         ASSERT_EQ(t.items().size(), 3u);
         EXPECT_EQ(t.items()[1], t.pi_item());
         EXPECT_EQ(t.stored_record().phase, TurnPhase::OutboxEnqueued);
       }},
      {"a differing page item is a conflict", TurnPhase::Projected,
       [](Materialize& t) {
         ordered_json page = t.page_item();
         page["createdAt"] = kCommittedAt;
         // The trailing space makes the page's answer differ from the session's, so the item may
         // not be replaced.
         page["messages"][1]["content"] = "Hi. ";
         testing::write_file(t.outbox_path(), write_pretty(outbox_of({page})));
       },
       [](Materialize& t, const std::string& before) {
         // The whole text is compared, so even a rewrite with other spacing would fail. The phase
         // stays at Projected, which keeps the record a debt for a later run.
         EXPECT_EQ(read_text(t.outbox_path()), before);
         EXPECT_EQ(t.stored_record().phase, TurnPhase::Projected);
         std::vector<ordered_json> conflicts = read_bounded_jsonl_records(t.state / kConflictsLog);
         ASSERT_EQ(conflicts.size(), 1u);
         EXPECT_EQ(conflicts[0]["site"], "replace_legacy");
         EXPECT_EQ(conflicts[0]["candidate"], t.pi_item());
       }},
      {"a Pi-backed item of another entry stays", TurnPhase::TerminalDurable,
       [](Materialize& t) {
         ordered_json other = t.pi_item();
         // Already Pi-backed, but tied to another assistant entry. It is not overwritten, and the
         // record does not advance on the strength of it.
         other["piAssistantEntryId"] = "entry-other";
         testing::write_file(t.outbox_path(), write_pretty(outbox_of({other})));
       },
       [](Materialize& t, const std::string& before) {
         EXPECT_EQ(read_text(t.outbox_path()), before);
         EXPECT_EQ(t.stored_record().phase, TurnPhase::TerminalDurable);
       }},
      {"a removed session file leaves the record", TurnPhase::TerminalDurable,
       [](Materialize& t) { fs::remove(t.session_file); },
       [](Materialize& t, const std::string&) {
         // Without the session there is nothing to build the item from, so neither the outbox nor
         // the record may move.
         EXPECT_TRUE(t.items().empty());
         EXPECT_EQ(t.stored_record().phase, TurnPhase::TerminalDurable);
       }},
      {"a settled record is no debt", TurnPhase::Settled, [](Materialize&) {},
       [](Materialize& t, const std::string&) {
         EXPECT_FALSE(fs::exists(t.outbox_path()));
         EXPECT_EQ(t.stored_record().phase, TurnPhase::Settled);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts clean: a leftover conflicts log would break the count of one, and the
    // session is written again because one row deletes it.
    fs::remove(outbox_path());
    fs::remove(state / kConflictsLog);
    write_session(kAnswer);
    save_journal({completed(c.phase)});
    c.prepare(*this);
    const std::string before = fs::exists(outbox_path()) ? read_text(outbox_path()) : "";
    EXPECT_EQ(materialize(), "ok");
    c.check(*this, before);
  }
}

// After the first run the record is at OutboxEnqueued and its item is stored, so the second run
// has nothing to do and both files must keep their exact bytes.
TEST_F(Materialize, TheSameRunAgainWritesNothing) {
  save_journal({completed(TurnPhase::TerminalDurable)});
  ASSERT_EQ(materialize(), "ok");
  const std::string outbox = read_text(outbox_path());
  const std::string journal = read_text(journal_path());
  ASSERT_EQ(materialize(), "ok");
  EXPECT_EQ(read_text(outbox_path()), outbox);
  EXPECT_EQ(read_text(journal_path()), journal);
}

TEST_F(Materialize, APoisonedOutboxLockFailsOnlyWithADebtRecord) {
  try {
    // The exception leaves the scope while the guard is held, and unwinding through the guard is
    // what poisons the mutex.
    PoisonMutex::Guard held = app->states().solvan_append_outbox.mutex.lock();
    throw std::runtime_error("fault under the lock");
  } catch (const std::runtime_error&) {
  }
  // A settled record is no debt, so the run succeeds without needing the lock. The second record
  // is a debt, and only then does the poisoned lock become an error.
  save_journal({completed(TurnPhase::Settled)});
  EXPECT_EQ(materialize(), "ok");
  save_journal({completed(TurnPhase::TerminalDurable)});
  EXPECT_EQ(materialize(), "solvan_append_outbox_unavailable");
}

}  // namespace
}  // namespace quillmar
