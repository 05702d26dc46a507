/*
 * Drives the removal of a delivered item from the outbox, against an application whose thread,
 * projection and outbox are real files. Tests go through the library functions or the page's
 * commands and read the stored files back where these may have changed. The steps depend on their
 * order: the receipt enters the projection first, the journal record settles next, and the item
 * leaves the outbox last, because both earlier steps look for it there. Helpers turn each outcome
 * into a string, so success and error codes are compared alike.
 */
#include "solvan_append_outbox/acknowledge.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "common/lock_probe.h"
#include "gtest/gtest.h"
#include "pi_worker/turn_fixture.h"
#include "solvan_append_outbox/authority_fixture.h"
#include "solvan_append_outbox/outbox_authority.h"
#include "solvan_append_outbox/run_authority_checks.h"
#include "turn_journal/turn_journal_store.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::legacy_item;
using testing::outbox_of;
using testing::read_text;

// The middle item carries this run's ids; its neighbours show that a removal takes out that one
// alone and keeps the order of the rest.
class Acknowledge : public testing::OutboxAuthorityTest {
 public:
  void SetUp() override {
    // Has to come first: pi_item() below uses session_file, which the base sets here.
    OutboxAuthorityTest::SetUp();
    // The turn's item between two items of other turns.
    testing::write_file(outbox_path(),
                        write_pretty(outbox_of({legacy_item("turn-0"), pi_item(), legacy_item("turn-2")})));
  }

  // The authority defaults to null and is built inside, since run_authority() needs the running
  // fixture and a default argument can't use it.
  std::string acknowledge(const std::string& item_id = "turn-1", const std::string& conversation_id = "conversation-1",
                          const RunAuthority* authority = nullptr) {
    Result<ordered_json> answer =
        acknowledge_solvan_append_item(app->states().solvan_append_outbox, testing::call_home(*app), item_id,
                                       conversation_id, authority != nullptr ? *authority : run_authority());
    return answer ? std::string(answer->at("status")) : answer.error();
  }

  // Both ids come from the authority itself, so a refusal is about the stored item and not about
  // arguments that disagree with the authority.
  std::string post_frontier(const RunAuthority& authority) {
    Status checked =
        validate_post_frontier_outbox_authority(app->states().solvan_append_outbox, testing::call_home(*app), authority,
                                                authority.turn_id, authority.solvan_conversation_id);
    return checked ? "ok" : checked.error();
  }

  // Gives "?" for an unreadable journal or for any count of records but one, so the comparison
  // with a phase fails and records[0] is not read out of range.
  std::string journal_phase() const {
    Result<TurnJournalDocument> document = read_turn_journal(journal_path());
    return document && document->records.size() == 1 ? std::string(to_string(document->records[0].phase)) : "?";
  }

  // The commands of the settlement after delivery, as the page calls them:
  // "null" or the record's phase, else the error.
  std::string save_receipt_command() {
    // A copy takes the receipt. The fixture's own projection stays pending, so only the command
    // can put the receipt on disk.
    ordered_json payload = projection;
    payload["conversation"]["reconciliation"]["turns"][0]["solvan"] = {{"state", "committed"},
                                                                       {"userMessageId", "user-turn-1"},
                                                                       {"assistantMessageId", "assistant-turn-1"},
                                                                       {"committedAt", "2026-01-02T03:05:20.000Z"}};
    // The checkpoint ends at the assistant's message, the second of the two the receipt names,
    // hence a messageCount of 2.
    payload["conversation"]["reconciliation"]["checkpoints"]["solvan"] = {
        {"conversationId", "conversation-1"}, {"lastMessageId", "assistant-turn-1"}, {"messageCount", 2}};
    Result<ordered_json> saved =
        run("save_dedicated_journey_conversation", {{"journeyId", "journey-1"},
                                                    {"generation", 1},
                                                    {"payload", write_compact(payload)},
                                                    {"mode", "generation_scoped_post_frontier"},
                                                    {"runAuthority", testing::run_authority_json(run_authority())},
                                                    {"outboxItemId", "turn-1"},
                                                    {"outboxConversationId", "conversation-1"}});
    return saved ? saved->dump() : saved.error();
  }
  std::string settle_command() {
    // Revision and phase say what the caller expects to find stored. They fit the record that
    // save_journal(TurnPhase::OutboxEnqueued) writes, so a test saves that first.
    Result<ordered_json> moved =
        run("transition_turn_journal", {{"runAuthority", testing::run_authority_json(run_authority())},
                                        {"request",
                                         {{"expectedRevision", 1u},
                                          {"expectedPhase", "outbox_enqueued"},
                                          {"nextPhase", "settled"},
                                          {"receiptId", "receipt-settled"}}}});
    return moved ? std::string(moved->at("phase")) : moved.error();
  }

  std::vector<std::string> stored_ids() {
    std::vector<std::string> ids;
    // Kept in a named variable because the loop refers into it; looping over a member of the
    // temporary result would leave the reference dangling.
    const ordered_json document = *read_solvan_append_outbox(outbox_path());
    for (const ordered_json& item : document["items"]) ids.push_back(item["itemId"]);
    return ids;
  }
};

// The receipt in the projection is the proof of delivery. Without it the item stays, with it the
// item goes, and a repeat is still a success because the receipt remains to explain the absence.
TEST_F(Acknowledge, TheItemLeavesOnceTheReceiptIsSavedAndOnlyThen) {
  EXPECT_EQ(post_frontier(run_authority()), "ok");
  EXPECT_EQ(acknowledge(), "solvan_append_acknowledgement_missing");  // receipt not saved yet
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"turn-0", "turn-1", "turn-2"}));

  save_receipt();
  const std::string saved_at = (*read_solvan_append_outbox(outbox_path()))["savedAt"];
  EXPECT_EQ(acknowledge(), "acknowledged");
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"turn-0", "turn-2"}));
  EXPECT_NE((*read_solvan_append_outbox(outbox_path()))["savedAt"], saved_at);

  // The repeat must leave the file byte for byte the same. A needless rewrite would show here as a
  // changed savedAt.
  const std::string after = read_text(outbox_path());
  EXPECT_EQ(acknowledge(), "already_acknowledged");
  EXPECT_EQ(read_text(outbox_path()), after);
  EXPECT_EQ(post_frontier(run_authority()), "solvan_append_item_missing");
}

// The outbox is unreadable on purpose: a bad id still gets its own code, so it was refused before
// the parse. Ids that pass, as in the last call, reach the file and fail on it.
TEST_F(Acknowledge, IdsAreJudgedBeforeTheFilesAreRead) {
  save_receipt();
  testing::write_file(outbox_path(), "not json");
  EXPECT_EQ(acknowledge(std::string(129, 'a')), "solvan_append_item_invalid");
  EXPECT_EQ(acknowledge("-turn-1"), "solvan_append_item_invalid");
  EXPECT_EQ(acknowledge("turn-1", ""), "solvan_append_item_invalid");
  EXPECT_EQ(acknowledge(), "solvan_append_outbox_invalid");

  // With no item and no projection, "turn-2" fails against the authority's "turn-1" before the
  // lack of a receipt counts. The right id then gives "missing": an absent item alone is no proof
  // of delivery.
  testing::write_file(outbox_path(), write_pretty(outbox_of({})));
  fs::remove(projection_path());
  EXPECT_EQ(acknowledge("turn-2"), "solvan_append_acknowledgement_authority_mismatch");
  EXPECT_EQ(acknowledge(), "solvan_append_acknowledgement_missing");  // no projection
}

TEST_F(Acknowledge, ARunOfAnotherSessionIsNotTheItemsRun) {
  RunAuthority other = run_authority();
  other.pi_session_file = session_file + ".other.jsonl";
  EXPECT_EQ(post_frontier(other), "solvan_append_item_authority_mismatch");
  // The correlation changes along with the id so that the authority agrees with itself. No stored
  // item has this conversation, so the lookup finds nothing, whereas the other session file above
  // fails on an item that was found.
  RunAuthority other_conversation = run_authority();
  other_conversation.solvan_conversation_id = "conversation-2";
  other_conversation.correlation.solvan_conversation_id = "conversation-2";
  EXPECT_EQ(post_frontier(other_conversation), "solvan_append_item_missing");
}

// Each step spoils one more thing and expects the code of the check that comes first.
TEST_F(Acknowledge, APageItemIsCheckedAgainstTheRunsProjection) {
  ordered_json page = page_item();
  const fs::path state_folder = state;
  EXPECT_TRUE(validate_outbox_item_run_authority_at(state_folder, page, run_authority()).ok());
  projection["conversation"]["reconciliation"]["turns"][0]["runId"] = "run-9";
  save_projection();
  EXPECT_EQ(validate_outbox_item_run_authority_at(state_folder, page, run_authority()).error(),
            "solvan_append_projection_authority_mismatch");
  testing::write_file(projection_path(), "{");
  EXPECT_EQ(validate_outbox_item_run_authority_at(state_folder, page, run_authority()).error(),
            "solvan_append_authority_invalid");
  // The projection is still broken here, yet the item's code is returned: the item is compared
  // with the run before the projection is read.
  page["messages"].erase(1);
  EXPECT_EQ(validate_outbox_item_run_authority_at(state_folder, page, run_authority()).error(),
            "solvan_append_item_authority_mismatch");
}

// Acknowledging too early strands the record. Settling and saving again both need the item, so the
// phase stays "outbox_enqueued" and the projection keeps its bytes.
TEST_F(Acknowledge, AfterTheAcknowledgementTheSettlementStepsFindNoItem) {
  save_journal(TurnPhase::OutboxEnqueued);
  EXPECT_EQ(save_receipt_command(), "null");
  EXPECT_EQ(acknowledge(), "acknowledged");
  const std::string stored = read_text(projection_path());
  EXPECT_EQ(settle_command(), "solvan_append_item_missing");
  EXPECT_EQ(journal_phase(), "outbox_enqueued");
  EXPECT_EQ(save_receipt_command(), "solvan_append_item_missing");
  EXPECT_EQ(read_text(projection_path()), stored);
}

// The full order: receipt, settlement, acknowledgement. A settled record must not block the
// removal, or the item would stay in the outbox for good.
TEST_F(Acknowledge, AnItemStillOwedAfterItsRecordSettledIsAcknowledged) {
  save_journal(TurnPhase::OutboxEnqueued);
  EXPECT_EQ(save_receipt_command(), "null");
  EXPECT_EQ(settle_command(), "settled");
  EXPECT_EQ(acknowledge(), "acknowledged");
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"turn-0", "turn-2"}));
  EXPECT_EQ(journal_phase(), "settled");
}

// The stripe is the one for the Journey and generation that save_receipt_command() sends. Holding
// the outbox lock here stops the save halfway, where the order of its locks can be seen.
TEST_F(Acknowledge, ThePostFrontierSaveHoldsItsStripeBeforeTheOutboxLock) {
  PoisonMutex& stripe = app->states().journey_projection_persistence.stripe("journey-1", 1);
  testing::LockWatch stripe_watch(stripe);
  std::optional<PoisonMutex::Guard> outbox(app->states().solvan_append_outbox.mutex.lock());
  // std::launch::async is needed: a deferred call would not start until get(), and the watch would
  // see nothing.
  std::future<std::string> saved = std::async(std::launch::async, [&] { return save_receipt_command(); });
  // EXPECT and not ASSERT: an early return would destroy the future before the guard, and its
  // destructor would wait for a save that waits for this lock.
  EXPECT_TRUE(stripe_watch.seen_held()) << "the save waited for the outbox lock without its stripe";
  EXPECT_EQ(saved.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Must come before get(), which would otherwise wait for ever on the blocked save.
  outbox.reset();
  EXPECT_EQ(saved.get(), "null");
}

}  // namespace
}  // namespace quillmar
