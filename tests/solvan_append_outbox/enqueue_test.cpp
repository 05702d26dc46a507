/*
 * Tests putting items into the outbox file at three levels: the path-level enqueue function, the
 * command with its payload checks, and the conversion of a page item to its Pi-backed form. The
 * first tests need nothing but a path, while the later fixtures work on a whole App. The Pi-backed
 * tests store a journal record first, because the conversion builds its item from that record and
 * the session file. Outcomes are compared as exact error strings and then checked on disk, in the
 * outbox or the conflicts log, so a refusal that still wrote something is noticed.
 */
#include "solvan_append_outbox/enqueue.h"

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "common/lock_probe.h"
#include "gtest/gtest.h"
#include "pi_worker/turn_fixture.h"
#include "solvan_append_outbox/authority_fixture.h"
#include "solvan_append_outbox/outbox_app_fixture.h"
#include "solvan_append_outbox/outbox_fixture.h"
#include "solvan_append_outbox/pi_backed_items.h"
#include "turn_journal/turn_journal_store.h"

namespace quillmar {
namespace {

using testing::legacy_item;
using testing::outbox_of;
using testing::pi_backed_item;
using testing::read_text;

using Enqueue = testing::OutboxFolder;

// Keeps the nanosecond part, so that two writes within one second can still be told apart. The
// struct starts zeroed, so a failed stat marks the test as failed without returning indeterminate
// values.
struct timespec modified(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mtim;
}

// The item id decides which stored item a new one is compared with; the rest of the content
// decides between an accepted repeat and a conflict.
TEST_F(Enqueue, AnEqualItemIsKeptAndADifferentOneIsAConflict) {
  ASSERT_TRUE(enqueue_solvan_append_item_at(path(), pi_backed_item("turn-1")).ok());
  ASSERT_TRUE(enqueue_solvan_append_item_at(path(), pi_backed_item("turn-2")).ok());
  const std::string stored = read_text(path());
  const struct timespec before = modified(path());

  // Equal as a JSON value, members in another order: nothing written.
  ordered_json reordered = ordered_json::object();
  ordered_json item = pi_backed_item("turn-1");
  // ordered_json keeps insertion order, so walking the members backwards gives the same values
  // under a different serialized text. A comparison of bytes would take this for a conflict.
  for (auto it = item.rbegin(); it != item.rend(); ++it) reordered[it.key()] = it.value();
  EXPECT_TRUE(enqueue_solvan_append_item_at(path(), reordered).ok());
  EXPECT_EQ(read_text(path()), stored);
  const struct timespec after = modified(path());
  // Comparing the text alone would miss a rewrite with identical bytes; the unchanged time shows
  // that the file was left alone.
  EXPECT_TRUE(before.tv_sec == after.tv_sec && before.tv_nsec == after.tv_nsec);

  ordered_json other = pi_backed_item("turn-1");
  // The id stays turn-1 and one message differs, so this can be neither a repeat nor a new item.
  other["messages"][1]["content"] = "Another answer.";
  EXPECT_EQ(enqueue_solvan_append_item_at(path(), other).error(), "solvan_append_item_conflict");
  EXPECT_EQ(read_text(path()), stored);
  // A single record also shows that the equal repeat above logged nothing. Both items are logged
  // whole, so the refused candidate can still be recovered from the log.
  std::vector<ordered_json> records = read_bounded_jsonl_records(log(kConflictsLog));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["site"], "enqueue");
  EXPECT_EQ(records[0]["existing"], pi_backed_item("turn-1"));
  EXPECT_EQ(records[0]["candidate"], other);

  ordered_json document = *read();
  ASSERT_EQ(document["items"].size(), 2u);
  EXPECT_EQ(document["items"][0]["itemId"], "turn-1");
  EXPECT_EQ(document["items"][1]["itemId"], "turn-2");
}

// The stored ids have to be searched before the room is counted; otherwise a retry of a stored
// item would fail as soon as the outbox was full.
TEST_F(Enqueue, AFullOutboxStillAnswersForItsStoredItems) {
  std::vector<ordered_json> items;
  // The ids run from turn-0 to one below the limit, so turn-7 is among them only while the limit
  // is at least 8.
  for (size_t i = 0; i < kOutboxMaxItems; ++i) items.push_back(legacy_item("turn-" + std::to_string(i)));
  testing::write_file(path(), write_compact(outbox_of(items)));
  const std::string stored = read_text(path());
  // Three answers from one full outbox: an unknown id finds no room, an equal turn-7 is accepted,
  // and a changed turn-7 is a conflict rather than "full".
  EXPECT_EQ(enqueue_solvan_append_item_at(path(), legacy_item("turn-new")).error(), "solvan_append_outbox_full");
  EXPECT_TRUE(enqueue_solvan_append_item_at(path(), legacy_item("turn-7")).ok());
  ordered_json conflicting = legacy_item("turn-7");
  conflicting["messages"][0]["content"] = "Other.";
  EXPECT_EQ(enqueue_solvan_append_item_at(path(), conflicting).error(), "solvan_append_item_conflict");
  EXPECT_EQ(read_text(path()), stored);
}

using EnqueueCommand = testing::OutboxAuthorityTest;

TEST_F(EnqueueCommand, ThePayloadIsBoundedBeforeItIsParsed) {
  // The payload checks come before the run authority is judged.
  const nlohmann::json authority = testing::run_authority_json(run_authority());
  auto enqueue = [&](const std::string& payload) {
    Result<ordered_json> answer =
        run("enqueue_solvan_append_item", {{"payload", payload}, {"runAuthority", authority}});
    return answer ? std::string("ok") : answer.error();
  };
  // The bound is inclusive: 131073 bytes are refused for their size, while 131072 bytes pass that
  // check and fail afterwards because a run of x is not JSON.
  EXPECT_EQ(enqueue(std::string(131073, 'x')), "solvan_append_item_oversized");
  EXPECT_EQ(enqueue(std::string(131072, 'x')), "solvan_append_item_invalid");
  // This payload parses, but its sourceInterface value is refused, with the same error as text
  // that is not JSON.
  ordered_json broken = legacy_item();
  broken["sourceInterface"] = "elsewhere";
  EXPECT_EQ(enqueue(write_compact(broken)), "solvan_append_item_invalid");
  EXPECT_FALSE(std::filesystem::exists(outbox_path()));
}

}  // namespace
}  // namespace quillmar

namespace quillmar {
namespace {

namespace fs = std::filesystem;

// The page's item made Pi-backed from the turn's journal record and session.
class PiBackedEnqueue : public testing::OutboxAuthorityTest {
 public:
  // The command as the page calls it: "null" or its error.
  std::string enqueue_command(const ordered_json& item) {
    // The run authority check reads the generation's activation receipt.
    thread["generations"][0]["activationReceipt"] = {{"activatedAt", kActivatedAt},
                                                     {"commandAuthority", "installed"},
                                                     {"generation", 1},
                                                     {"journeyId", "journey-1"},
                                                     {"mode", "solvan"},
                                                     {"piSessionId", "session-1"},
                                                     {"runtimeChannel", "user"},
                                                     {"schemaVersion", "1.0.0"},
                                                     {"solvanConversationId", "conversation-1"},
                                                     {"threadId", "thread-1"}};
    // The same time goes into the generation and into its receipt. The edits are made to the
    // fixture's copy, so save_thread() has to follow before the command runs.
    thread["generations"][0]["activatedAt"] = kActivatedAt;
    save_thread();
    Result<ordered_json> answer =
        run("enqueue_solvan_append_item",
            {{"payload", write_compact(item)}, {"runAuthority", testing::run_authority_json(run_authority())}});
    return answer ? answer->dump() : answer.error();
  }
  // Calls the conversion directly instead of going through the command. The converted item is
  // copied to `stored` only on success, so after an error the caller's value is unchanged.
  std::string enqueue_form(const ordered_json& page, ordered_json* stored = nullptr) {
    Result<ordered_json> item = pi_backed_enqueue_item(app->states().journey_projection_persistence,
                                                       testing::call_home(*app), page, run_authority());
    if (item && stored != nullptr) *stored = *item;
    return item ? "ok" : item.error();
  }
  // The fixture's page item restamped with the commit time; the tests below expect it to be
  // accepted in this form.
  ordered_json page() const {
    ordered_json item = page_item();
    item["createdAt"] = kCommittedAt;
    return item;
  }
};

TEST_F(PiBackedEnqueue, ThePagesItemTakesItsPiBackedForm) {
  save_journal(TurnPhase::TerminalDurable);
  ordered_json stored;
  EXPECT_EQ(enqueue_form(page(), &stored), "ok");
  EXPECT_EQ(stored, pi_item());

  ordered_json spaced = page();
  // One trailing space is enough for a conflict, so the answer is compared without trimming.
  spaced["messages"][1]["content"] = "Hi. ";
  EXPECT_EQ(enqueue_form(spaced), "solvan_append_item_conflict");
  std::vector<ordered_json> conflicts = read_bounded_jsonl_records(state / kConflictsLog);
  ASSERT_EQ(conflicts.size(), 1u);
  // Here "existing" is the item built from the journal and session, not one taken from the outbox,
  // and the candidate is the page's item as it was sent.
  EXPECT_EQ(conflicts[0]["site"], "normalize_legacy");
  EXPECT_EQ(conflicts[0]["existing"], pi_item());
  EXPECT_EQ(conflicts[0]["candidate"], spaced);
}

// With the session file gone, reading it first would give a session error instead of the record
// errors expected here.
TEST_F(PiBackedEnqueue, ARecordNotCompletedPastPiIsRefusedBeforeTheSessionIsRead) {
  fs::remove(session_file);  // never read
  save_journal(TurnPhase::Settled);
  EXPECT_EQ(enqueue_form(page()), "solvan_append_pi_recovery_record_ineligible");
  // The phase is the one accepted elsewhere, so this refusal comes from the outcome alone.
  TurnJournalRecord cancelled = testing::completed_record(TurnPhase::TerminalDurable);
  cancelled.terminal_outcome = TurnTerminalOutcome::Cancelled;
  save_journal({cancelled});
  EXPECT_EQ(enqueue_form(page()), "solvan_append_pi_recovery_record_ineligible");
  // Without a journal file the answer changes from ineligible to missing.
  fs::remove(*turn_journal_path_at(state, "journey-1"));
  EXPECT_EQ(enqueue_form(page()), "solvan_append_pi_recovery_record_missing");
}

TEST_F(PiBackedEnqueue, TheItemMustCarryTheRunsIdentity) {
  save_journal(TurnPhase::TerminalDurable);
  struct Case {
    const char* name;
    ordered_json item;
  };
  // Copies the valid page item and replaces one top-level member, so a refusal can only come from
  // that member.
  auto changed = [&](const char* key, const ordered_json& value) {
    ordered_json item = page();
    item[key] = value;
    return item;
  };
  // The other turn and the other generation are built from their ids by legacy_item instead of
  // being patched, and then get the same commit time as page().
  ordered_json other_turn = testing::legacy_item("turn-2");
  other_turn["createdAt"] = kCommittedAt;
  ordered_json other_generation = testing::legacy_item("turn-1", "journey-1", 2);
  other_generation["createdAt"] = kCommittedAt;
  const Case cases[] = {
      {"another turn", other_turn},
      {"another Solvan conversation", changed("conversationId", "conversation-2")},
      {"another Journey", changed("journeyId", "journey-2")},
      {"another thread", changed("threadId", "thread-2")},
      {"another generation", other_generation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(enqueue_command(c.item), "solvan_append_item_authority_mismatch");
    // Checked after each case, since a single wrongly accepted item would create the file.
    EXPECT_FALSE(fs::exists(outbox_path()));
  }
  // The unchanged item passes under the same setup, which ties the refusals above to the changed
  // identities. It was sent in page form and is stored in Pi-backed form.
  EXPECT_EQ(enqueue_command(page()), "null");
  EXPECT_EQ((*read_solvan_append_outbox(outbox_path()))["items"], ordered_json::array({pi_item()}));
}

TEST_F(PiBackedEnqueue, TheJournalStripeAndTheOutboxLockAreNeverHeldTogether) {
  using std::chrono::milliseconds;
  save_journal(TurnPhase::TerminalDurable);
  PoisonMutex& stripe = turn_journal_stripe(app->states().journey_projection_persistence, "journey-1");
  PoisonMutex& outbox = app->states().solvan_append_outbox.mutex;
  {
    // The conversion waits for the journal's stripe without the outbox lock.
    testing::LockWatch outbox_watch(outbox);
    // Taken before the thread starts, so the command is sure to find the stripe held. The optional
    // lets reset() release it in the middle of the scope.
    std::optional<PoisonMutex::Guard> journal(stripe.lock());
    std::future<std::string> enqueued = std::async(std::launch::async, [&] { return enqueue_command(page()); });
    EXPECT_TRUE(outbox_watch.always_free(milliseconds(500)));
    // A zero wait only polls: a timeout means the command is still blocked. The guard must be
    // released before get(), or both threads would wait forever.
    EXPECT_EQ(enqueued.wait_for(milliseconds(0)), std::future_status::timeout) << "the journal was read unlocked";
    journal.reset();
    EXPECT_EQ(enqueued.get(), "null");
  }
  // With the first item still stored, the second command would be an equal repeat, and the final
  // check could pass on the first half's write.
  fs::remove(outbox_path());
  {
    // The command waits for the outbox lock with the journal's stripe let go.
    testing::LockWatch journal_watch(stripe);
    // The roles are swapped: the command can finish its journal read and then stops at the outbox
    // lock, and during that wait the stripe must stay obtainable.
    std::optional<PoisonMutex::Guard> held(outbox.lock());
    std::future<std::string> enqueued = std::async(std::launch::async, [&] { return enqueue_command(page()); });
    EXPECT_TRUE(journal_watch.always_free(milliseconds(1500)));
    EXPECT_EQ(enqueued.wait_for(milliseconds(0)), std::future_status::timeout) << "the outbox was written unlocked";
    held.reset();
    EXPECT_EQ(enqueued.get(), "null");
  }
  EXPECT_EQ((*read_solvan_append_outbox(outbox_path()))["items"], ordered_json::array({pi_item()}));
}

}  // namespace
}  // namespace quillmar
