/*
 * Exercises the rules that decide whether a conversation projection sent by a page may be saved,
 * and what must be merged with the stored one first. Authority checks compare a projection, in
 * memory or on disk, with the run that claims it. Saves without a receipt of their own go through
 * two in-place steps on the payload: stored history is put back, then stored receipts and the
 * checkpoint are carried over. A save that brings the receipt of a delivered turn instead yields a
 * new merged document from the stored and the page's projection. The last test runs the two
 * in-place steps on seeded random histories and checks what an accepted payload still holds.
 */
#include "conversation_projection/projection_merge.h"

#include <cstdint>
#include <functional>
#include <random>
#include <string>

#include "common/temp_folder.h"
#include "conversation_projection/projection_authority.h"
#include "conversation_projection/projection_fixture.h"
#include "conversation_projection/projection_load.h"
#include "gtest/gtest.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::committed_receipt;
using testing::message_of;
using testing::messages_between;
using testing::pending_receipt;
using testing::projection_of;
using testing::run_of_turn;
using testing::turn_of;

// Maps success to the empty string, so one comparison in the tables below covers both acceptance
// and the exact error.
std::string text(const Status& s) { return s.ok() ? "" : s.error(); }

// ---- The authority checks ----

TEST(ProjectionAuthority, TheChecksInOrder) {
  const RunAuthority a = run_of_turn(2);
  const ordered_json good = projection_of(a, messages_between(1, 4), {turn_of(1), turn_of(2)});
  // An empty column means the check accepts. The checks build on one another: in these rows a
  // refusal by one is returned with the same text by those after it, so a new row should not have
  // an error followed by an empty column.
  struct Case {
    const char* name;
    std::function<void(ordered_json&, RunAuthority&)> change;
    const char* live;     // check 1
    const char* payload;  // check 2
    const char* current;  // check 3
  };
  // These strings own the characters that the table's const char* columns point to, so they must
  // be declared before the table and stay unchanged while it is used.
  const std::string mismatch(kProjectionAuthorityMismatch), later(kProjectionCurrentTurnMismatch);
  const Case cases[] = {
      {"as built", [](ordered_json&, RunAuthority&) {}, "", "", ""},
      {"generation 3.0",
       [](ordered_json& p, RunAuthority& r) {
         // Run and correlation both move to 3, so the only difference left is integer 3 against
         // floating-point 3.0. The JSON library's own == treats those as equal; the expected
         // mismatch shows that the number's type counts too.
         r.generation = 3;
         r.correlation.generation = 3;
         p["conversation"]["liveIdentity"]["generation"] = 3.0;
       },
       mismatch.c_str(), mismatch.c_str(), mismatch.c_str()},
      {"no Solvan conversation in the correlation",
       [](ordered_json&, RunAuthority& r) { r.correlation.solvan_conversation_id.reset(); }, mismatch.c_str(),
       mismatch.c_str(), mismatch.c_str()},
      {"another session file",
       [](ordered_json& p, RunAuthority&) { p["conversation"]["liveIdentity"]["piSessionFile"] = "/x"; },
       mismatch.c_str(), mismatch.c_str(), mismatch.c_str()},
      {"no liveIdentity", [](ordered_json& p, RunAuthority&) { p["conversation"].erase("liveIdentity"); },
       mismatch.c_str(), mismatch.c_str(), mismatch.c_str()},
      {"no turns", [](ordered_json& p, RunAuthority&) { p["conversation"].erase("reconciliation"); }, "",
       mismatch.c_str(), mismatch.c_str()},
      {"the run's turn with another run",
       [](ordered_json& p, RunAuthority&) { p["conversation"]["reconciliation"]["turns"][1]["runId"] = "run-9"; }, "",
       mismatch.c_str(), mismatch.c_str()},
      {"a later turn",
       [](ordered_json& p, RunAuthority&) { p["conversation"]["reconciliation"]["turns"].push_back(turn_of(3)); }, "",
       "", later.c_str()},
      {"two turns with the run's id, the first judged",
       [](ordered_json& p, RunAuthority&) {
         // The list becomes turn 1, turn 2, twin. The second check accepts because the first entry
         // with the run's turn id is the right one; the third still refuses, as it does with a
         // later turn at the end.
         ordered_json twin = turn_of(2);
         twin["runId"] = "run-other";
         p["conversation"]["reconciliation"]["turns"].push_back(twin);
       },
       "", "", later.c_str()},
      {"two turns with the run's id, the first wrong",
       [](ordered_json& p, RunAuthority&) {
         // Here the wrong entry comes first: turn 1, twin, turn 2. The second check must refuse
         // although a matching entry follows, so a search for just any match would fail this row.
         ordered_json twin = turn_of(2);
         twin["runId"] = "run-other";
         p["conversation"]["reconciliation"]["turns"] = ordered_json::array({turn_of(1), twin, turn_of(2)});
       },
       "", mismatch.c_str(), mismatch.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row edits its own copies, so a change made for one case can't reach the next.
    ordered_json p = good;
    RunAuthority r = a;
    c.change(p, r);
    EXPECT_EQ(text(validate_projection_live_authority(p, r)), c.live);
    EXPECT_EQ(text(validate_projection_payload_authority(p, r)), c.payload);
    EXPECT_EQ(text(validate_current_projection_turn_authority(p, r)), c.current);
  }
}

TEST(ProjectionAuthority, TheStoredProjectionToo) {
  testing::TempFolder temp;
  const fs::path stored = temp / "generation-1.json";
  const RunAuthority a = run_of_turn(2);
  const ordered_json good = projection_of(a, messages_between(1, 4), {turn_of(1), turn_of(2)});
  // Captures by reference and reads the path anew on each call. The projection in memory and the
  // run stay the same throughout, so a different result can come only from what the steps below do
  // to the file.
  auto check = [&] { return text(validate_active_pre_frontier_projection_at(stored, good, a)); };

  EXPECT_EQ(check(), kProjectionPersistedAuthorityMissing);
  // A lone brace is not complete JSON, which separates a file that can't be parsed from one that
  // is absent.
  testing::write_file(stored, "{");
  EXPECT_EQ(check(), kProjectionPersistedAuthorityInvalid);
  // The generation changes in both the run and its correlation, so the stored projection agrees
  // with itself and differs only from the run being checked.
  RunAuthority other = a;
  other.generation = 2;
  other.correlation.generation = 2;
  testing::write_file(stored, projection_of(other, messages_between(1, 4), {turn_of(1), turn_of(2)}).dump());
  EXPECT_EQ(check(), kProjectionPersistedCurrentTurnMismatch) << "another generation";
  testing::write_file(stored, good.dump());
  EXPECT_EQ(check(), "");
  // The rename has to come first, because a symlink can't be created at a path that is still
  // occupied.
  fs::rename(stored, temp / "real.json");
  fs::create_symlink(temp / "real.json", stored);
  EXPECT_EQ(check(), "") << "links are followed";
}

// ---- History kept by saves that carry no receipt ----

TEST(ProjectionHistory, StoredMessagesTheWindowLeftOut) {
  const RunAuthority a = run_of_turn(1);
  const ordered_json stored = projection_of(a, messages_between(1, 10), ordered_json::array());
  // Returns the changed flag with the resulting ids in order. The flag alone would not show where
  // restored messages were placed, and the ids alone would not show whether the call reported a
  // change.
  auto preserved = [&](const ordered_json& messages) {
    ordered_json payload = projection_of(a, messages, ordered_json::array());
    Result<bool> changed = preserve_durable_conversation_history(stored, payload);
    EXPECT_TRUE(changed.ok());
    std::string ids;
    for (const ordered_json& m : payload["conversation"]["messages"]) ids += m["id"].get<std::string>() + " ";
    return std::make_pair(changed.ok() && *changed, ids);
  };
  EXPECT_EQ(preserved(messages_between(1, 12)),
            std::make_pair(false, std::string("m1 m2 m3 m4 m5 m6 m7 m8 m9 m10 m11 m12 ")));
  // The window starts at m6, which the store knows, so only m1 to m5 are put in front; m11 and m12
  // are new and stay at the end.
  EXPECT_EQ(preserved(messages_between(6, 12)),
            std::make_pair(true, std::string("m1 m2 m3 m4 m5 m6 m7 m8 m9 m10 m11 m12 ")));
  // An empty list is valid input and gets the whole stored list back, unlike the missing list at
  // the end of this test, which is an error.
  EXPECT_EQ(preserved(ordered_json::array()), std::make_pair(true, std::string("m1 m2 m3 m4 m5 m6 m7 m8 m9 m10 ")));
  // A first message the store never saw: the stored ones the payload lacks go first.
  ordered_json fresh = ordered_json::array({message_of("n1"), message_of("m3")});
  // m3 is in both lists: it keeps its place in the payload and is not added twice, so nine stored
  // messages come before n1 and m3.
  EXPECT_EQ(preserved(fresh), std::make_pair(true, std::string("m1 m2 m4 m5 m6 m7 m8 m9 m10 n1 m3 ")));
  // Starting at the stored first message lets the page's list stand.
  EXPECT_EQ(preserved(messages_between(1, 2)), std::make_pair(false, std::string("m1 m2 ")));

  ordered_json no_list = projection_of(a, messages_between(1, 2), ordered_json::array());
  no_list["conversation"].erase("messages");
  EXPECT_EQ(preserve_durable_conversation_history(stored, no_list).error(), kProjectionInvalid);
}

TEST(ProjectionHistory, EvidenceOfMessagesThePayloadDoesNotCarry) {
  const RunAuthority a = run_of_turn(1);
  ordered_json stored = projection_of(a, messages_between(1, 3), ordered_json::array());
  // Three situations: m1 has newer evidence in the payload, m3 is a payload message without
  // evidence, and m9 is not among the payload's messages. The expected result keeps new-1, leaves
  // m3 without evidence and carries old-9.
  stored["conversation"]["terminalAgentActionEvidence"] = {{"m1", "old-1"}, {"m3", "old-3"}, {"m9", "old-9"}};
  ordered_json payload = projection_of(a, messages_between(1, 3), ordered_json::array());
  payload["conversation"]["terminalAgentActionEvidence"] = {{"m1", "new-1"}};
  // Both message lists are the same, so the reported change comes from the evidence alone.
  ASSERT_TRUE(*preserve_durable_conversation_history(stored, payload));
  EXPECT_EQ(payload["conversation"]["terminalAgentActionEvidence"], (ordered_json{{"m1", "new-1"}, {"m9", "old-9"}}))
      << "the payload speaks for its own messages, even when it dropped their evidence";
}

TEST(ProjectionReceipts, CarriedIntoSavesWithoutAReceiptOfTheirOwn) {
  const RunAuthority a = run_of_turn(2);
  ordered_json stored = projection_of(a, messages_between(1, 4), {turn_of(1, committed_receipt(1)), turn_of(2)});
  stored["conversation"]["reconciliation"]["checkpoints"]["solvan"] = {
      {"conversationId", "solvan-a"}, {"lastMessageId", "message-assistant-1"}, {"messageCount", 2}};

  // The payload would set turn 1 back from committed to pending. The merge has to restore the
  // stored receipt and the checkpoint count of 2.
  ordered_json payload = projection_of(a, messages_between(1, 4), {turn_of(1, pending_receipt()), turn_of(2)});
  ASSERT_TRUE(*merge_persisted_solvan_evidence_except(stored, payload, std::nullopt));
  EXPECT_EQ(payload["conversation"]["reconciliation"]["turns"][0]["solvan"], committed_receipt(1));
  EXPECT_EQ(payload["conversation"]["reconciliation"]["checkpoints"]["solvan"]["messageCount"], 2);
  EXPECT_FALSE(*merge_persisted_solvan_evidence_except(stored, payload, std::nullopt)) << "nothing more to carry";

  struct Case {
    const char* name;
    std::function<void(ordered_json&)> change;
    std::string expected;
  };
  // Carrying receipts over never repairs the turns themselves: a stored turn that is gone or has
  // another run id refuses the save, and so does a committed receipt that differs from the stored
  // committed one.
  const Case cases[] = {
      {"a stored turn dropped",
       [](ordered_json& p) { p["conversation"]["reconciliation"]["turns"] = ordered_json::array({turn_of(2)}); },
       std::string(kProjectionTurnRegression)},
      {"a stored turn rewritten",
       [](ordered_json& p) { p["conversation"]["reconciliation"]["turns"][1]["runId"] = "run-9"; },
       std::string(kProjectionTurnRegression)},
      {"another committed receipt",
       [](ordered_json& p) {
         p["conversation"]["reconciliation"]["turns"][0]["solvan"] = committed_receipt(1, "later");
       },
       std::string(kProjectionReceiptConflict)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ordered_json p = projection_of(a, messages_between(1, 4), {turn_of(1), turn_of(2)});
    c.change(p);
    EXPECT_EQ(merge_persisted_solvan_evidence_except(stored, p, std::nullopt).error(), c.expected);
  }
}

// ---- The post-frontier merge ----

class PostFrontierMerge : public ::testing::Test {
 protected:
  // The page's projection after turn 2 was delivered: its receipt and the
  // checkpoint the page computed.
  ordered_json delivered(uint64_t page_count = 99) const {
    // The default count of 99 is far from the stored count of 10 used below, so a merge that
    // copied the page's checkpoint instead of raising the stored one would show up at once.
    ordered_json p =
        projection_of(a, messages_between(1, 4), {turn_of(1, committed_receipt(1)), turn_of(2, committed_receipt(2))});
    p["conversation"]["reconciliation"]["checkpoints"]["solvan"] = {
        {"conversationId", "solvan-a"}, {"lastMessageId", "message-assistant-2"}, {"messageCount", page_count}};
    return p;
  }
  // Builds a store that already knows turn 2. The caller chooses that turn's receipt; without a
  // count, no checkpoint is written here, which gives the merge nothing to raise.
  ordered_json stored_with(const ordered_json& turn2_receipt, std::optional<uint64_t> stored_count) const {
    ordered_json s =
        projection_of(a, messages_between(1, 4), {turn_of(1, committed_receipt(1)), turn_of(2, turn2_receipt)});
    if (stored_count) {
      s["conversation"]["reconciliation"]["checkpoints"]["solvan"] = {
          {"conversationId", "solvan-a"}, {"lastMessageId", "message-assistant-1"}, {"messageCount", *stored_count}};
    }
    return s;
  }

  RunAuthority a = run_of_turn(2);
};

TEST_F(PostFrontierMerge, CaseABringsInTheReceiptAndRaisesTheStoredCount) {
  ordered_json stored = stored_with(pending_receipt(), 10);
  // The page lacks this message, so it survives only if the result is built from the stored
  // projection.
  stored["conversation"]["messages"].push_back(message_of("stored-only"));
  Result<ordered_json> merged = merge_post_frontier_receipt_into_persisted(stored, delivered(), a);
  ASSERT_TRUE(merged.ok()) << merged.error();
  // Comparing whole documents pins the untouched fields as well. The count goes from 10 to 12, two
  // for the delivered turn, while lastMessageId keeps its stored value.
  ordered_json expected = stored;
  expected["conversation"]["reconciliation"]["turns"][1]["solvan"] = committed_receipt(2);
  expected["conversation"]["reconciliation"]["checkpoints"]["solvan"]["messageCount"] = 12;
  EXPECT_EQ(*merged, expected) << "nothing else of the page's projection reaches the store";

  // A replay finds the same receipt and changes nothing.
  Result<ordered_json> again = merge_post_frontier_receipt_into_persisted(*merged, delivered(), a);
  // The count must stay at 12 here. Raising it on each call instead of only when the receipt is
  // new would give 14.
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *merged);

  // Without a stored checkpoint the page's is taken as sent.
  Result<ordered_json> first =
      merge_post_frontier_receipt_into_persisted(stored_with(ordered_json(nullptr), std::nullopt), delivered(7), a);
  // The result is the page's 7, not 9: the step of two applies only to a count that was already
  // stored.
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)["conversation"]["reconciliation"]["checkpoints"]["solvan"]["messageCount"], 7);
}

TEST_F(PostFrontierMerge, Refusals) {
  // The largest count is 2^64 - 1. From top - 2, adding two lands exactly on it; from top - 1, the
  // unsigned sum would wrap to 0, so the merge must refuse rather than store a smaller count.
  const uint64_t top = UINT64_MAX;
  struct Case {
    const char* name;
    ordered_json stored;
    std::function<void(ordered_json&)> page;
    std::string expected;  // "" for success
  };
  // The rows with an unchanged page put the fault in the store, and the rest pair a pending store
  // with a damaged page. A pending stored receipt may be replaced, but a different committed one
  // or the state "delivered" is a conflict.
  const Case cases[] = {
      {"count 2^64 - 3 is raised to the top", stored_with(pending_receipt(), top - 2), [](ordered_json&) {}, ""},
      {"count 2^64 - 2 would overflow", stored_with(pending_receipt(), top - 1), [](ordered_json&) {},
       std::string(kProjectionReceiptRegression)},
      {"another committed receipt", stored_with(committed_receipt(1), 10), [](ordered_json&) {},
       std::string(kProjectionReceiptConflict)},
      {"a stored state delivered", stored_with({{"state", "delivered"}}, 10), [](ordered_json&) {},
       std::string(kProjectionReceiptConflict)},
      {"committedAt a number", stored_with(pending_receipt(), 10),
       [](ordered_json& p) { p["conversation"]["reconciliation"]["turns"][1]["solvan"]["committedAt"] = 5; },
       std::string(kProjectionReceiptAuthorityMismatch)},
      {"a receipt still pending", stored_with(pending_receipt(), 10),
       [](ordered_json& p) { p["conversation"]["reconciliation"]["turns"][1]["solvan"] = pending_receipt(); },
       std::string(kProjectionReceiptAuthorityMismatch)},
      {"a checkpoint of another conversation", stored_with(pending_receipt(), 10),
       [](ordered_json& p) { p["conversation"]["reconciliation"]["checkpoints"]["solvan"]["conversationId"] = "x"; },
       std::string(kProjectionReceiptAuthorityMismatch)},
      {"the payload of another run", stored_with(pending_receipt(), 10),
       [](ordered_json& p) { p["conversation"]["reconciliation"]["turns"][1]["runId"] = "run-9"; },
       std::string(kProjectionAuthorityMismatch)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ordered_json page = delivered();
    c.page(page);
    Result<ordered_json> merged = merge_post_frontier_receipt_into_persisted(c.stored, page, a);
    EXPECT_EQ(merged.ok() ? "" : merged.error(), c.expected);
    // Only the first row succeeds, so its count can be compared with top directly. Another
    // accepted row would need its own expected count.
    if (merged.ok()) {
      EXPECT_EQ((*merged)["conversation"]["reconciliation"]["checkpoints"]["solvan"]["messageCount"].get<uint64_t>(),
                top);
    }
  }
}

TEST_F(PostFrontierMerge, CaseBMergesTheStoredHistoryBack) {
  // The store knows only turn 1, so unlike case A it has no entry for the run's turn to put the
  // receipt into.
  ordered_json stored = projection_of(run_of_turn(1), ordered_json::array(), ordered_json::array());
  // The times interleave with the page's m2 and m4, so simply joining the two lists in either
  // order would not give m1 m2 m3 m4.
  stored["conversation"]["messages"] =
      ordered_json::array({message_of("m1", "2026-01-02T00:00:01Z"), message_of("m3", "2026-01-02T00:00:03Z")});
  stored["conversation"]["reconciliation"]["turns"] =
      ordered_json::array({turn_of(1, committed_receipt(1), "2026-01-02T00:00:01Z")});
  stored["conversation"]["terminalAgentActionEvidence"] = {{"m1", "kept"}};

  // Turn 2 is listed before turn 1 on purpose: the expected order can then come only from sorting.
  // Turn 1 is also pending here while the store has it committed.
  ordered_json page = projection_of(
      a, ordered_json::array({message_of("m2", "2026-01-02T00:00:02Z"), message_of("m4", "2026-01-02T00:00:04Z")}),
      {turn_of(2, committed_receipt(2), "2026-01-02T00:00:02Z"),
       turn_of(1, pending_receipt(), "2026-01-02T00:00:01Z")});
  page["conversation"]["reconciliation"]["checkpoints"]["solvan"] = {
      {"conversationId", "solvan-a"}, {"lastMessageId", "message-assistant-2"}, {"messageCount", 4}};
  Result<ordered_json> merged = merge_post_frontier_receipt_into_persisted(stored, page, a);
  ASSERT_TRUE(merged.ok()) << merged.error();
  std::string ids;
  for (const ordered_json& m : (*merged)["conversation"]["messages"]) ids += m["id"].get<std::string>() + " ";
  EXPECT_EQ(ids, "m1 m2 m3 m4 ");
  const ordered_json& turns = (*merged)["conversation"]["reconciliation"]["turns"];
  // Turn 1 is on both sides and must end up as one entry, not two.
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0]["turnId"], "turn-1") << "sorted by startedAt";
  EXPECT_EQ(turns[0]["solvan"], committed_receipt(1)) << "the stored receipt is carried";
  EXPECT_EQ((*merged)["conversation"]["terminalAgentActionEvidence"]["m1"], "kept");

  // Index 1 is turn 1 in the page's own order, though it is index 0 in the merged result. A
  // conflicting receipt refuses the merge even on a turn other than the run's.
  page["conversation"]["reconciliation"]["turns"][1]["solvan"] = committed_receipt(1, "other");
  EXPECT_EQ(merge_post_frontier_receipt_into_persisted(stored, page, a).error(), kProjectionReceiptConflict);
}

// ---- Random histories: what no accepted save may lose ----

TEST(ProjectionHistoryProperty, NoAcceptedSaveLosesAStoredTurnReceiptOrMessage) {
  // The fixed seed makes a failing round repeatable. Draws are taken from the engine with a
  // remainder because the standard fixes the engine's output, while the results of its
  // distributions may differ between libraries. Adding, removing or moving a draw changes the
  // histories that follow it.
  std::mt19937 random(20261216);
  // Gives 0 to n - 1, so n must be positive.
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  int accepted = 0;
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    const int stored_turns = 1 + pick(5);
    const RunAuthority a = run_of_turn(stored_turns);
    ordered_json turns = ordered_json::array();
    for (int t = 1; t <= stored_turns; ++t) {
      turns.push_back(turn_of(t, pick(2) == 0 ? committed_receipt(t) : pending_receipt()));
    }
    const int stored_messages = pick(8);
    ordered_json stored = projection_of(a, messages_between(1, stored_messages), turns);
    const uint64_t stored_count = static_cast<uint64_t>(pick(20));
    stored["conversation"]["reconciliation"]["checkpoints"]["solvan"] = {
        {"conversationId", "solvan-a"}, {"lastMessageId", "x"}, {"messageCount", stored_count}};

    // The page's projection: a window of the messages, some turns perhaps
    // dropped or with their receipts reset, and a checkpoint of any count.
    const int from = 1 + pick(stored_messages + 2);
    ordered_json payload = projection_of(a, messages_between(from, from + pick(6)), ordered_json::array());
    // The bound is drawn again on each test of the condition, but that matters only at
    // stored_turns + 1: lower numbers pass with either draw and higher ones fail with either. The
    // page therefore has at most one turn the store lacks.
    for (int t = 1; t <= stored_turns + pick(2); ++t) {
      // Skipping a stored turn should lead to a refusal below, so a higher chance here would leave
      // fewer accepted rounds.
      if (pick(10) == 0) continue;
      payload["conversation"]["reconciliation"]["turns"].push_back(turn_of(
          t, pick(3) == 0 ? committed_receipt(t, pick(4) == 0 ? "other" : "2026-01-03T00:00:00Z") : pending_receipt()));
    }
    payload["conversation"]["reconciliation"]["checkpoints"]["solvan"] = {
        {"conversationId", "solvan-a"}, {"lastMessageId", "y"}, {"messageCount", pick(20)}};
    // The page speaks for its list from its first message on: every stored
    // message before that one (all of them when the store never had it)
    // must survive.
    std::set<std::string> must_keep;
    // This must run before the merge, which puts stored messages in front and so changes the
    // payload's first message. With m1 to m5 stored and a page starting at m3, m1 and m2 must be
    // kept; m4 and m5 may go if the page's window ends earlier.
    for (const ordered_json& m : stored["conversation"]["messages"]) {
      if (!payload["conversation"]["messages"].empty() && m["id"] == payload["conversation"]["messages"][0]["id"])
        break;
      must_keep.insert(m["id"].get<std::string>());
    }

    // Both calls edit the payload in place, so the checks below see their combined effect. The
    // payload has a message list in each round, so this first step has no reason to fail.
    Result<bool> history = preserve_durable_conversation_history(stored, payload);
    ASSERT_TRUE(history.ok());
    Result<bool> receipts = merge_persisted_solvan_evidence_except(stored, payload, std::nullopt);
    if (!receipts) continue;  // refused: nothing is stored
    ++accepted;

    const ordered_json& kept_turns = payload["conversation"]["reconciliation"]["turns"];
    for (const ordered_json& turn : stored["conversation"]["reconciliation"]["turns"]) {
      // The pointer refers into the payload and is null when the turn is gone; the assertion ends
      // the test before it could be dereferenced.
      const ordered_json* now = first_turn_with_id(payload, turn["turnId"].get<std::string>());
      ASSERT_NE(now, nullptr) << "a stored turn was dropped";
      EXPECT_EQ((*now)["runId"], turn["runId"]);
      EXPECT_EQ((*now)["harness"], turn["harness"]);
      // Only a committed receipt is final. A pending one may have been replaced by the page's, so
      // nothing is required of it.
      if (turn["solvan"]["state"] == "committed") {
        EXPECT_EQ((*now)["solvan"], turn["solvan"]);
      }
    }
    // More turns than stored are allowed, because the page may have added one.
    EXPECT_GE(kept_turns.size(), stored["conversation"]["reconciliation"]["turns"].size());
    // The lower bound on the count is required only when the store holds a committed receipt. With
    // stored count 12 and page count 5, one committed turn means the result must be at least 12;
    // with none, this test makes no demand.
    bool any_committed = false;
    for (const ordered_json& turn : stored["conversation"]["reconciliation"]["turns"]) {
      any_committed = any_committed || turn["solvan"]["state"] == "committed";
    }
    if (any_committed) {
      EXPECT_GE(payload["conversation"]["reconciliation"]["checkpoints"]["solvan"]["messageCount"].get<uint64_t>(),
                stored_count);
    }
    // A set is enough to prove that nothing was lost; order and duplicates are not checked here.
    std::set<std::string> ids;
    for (const ordered_json& m : payload["conversation"]["messages"]) ids.insert(m["id"].get<std::string>());
    for (const std::string& id : must_keep) EXPECT_TRUE(ids.contains(id)) << id;
  }
  // Refused rounds skip the checks, so without this limit the test could pass having checked
  // nothing. At least 41 of the 400 rounds must be accepted, which also guards against changed
  // odds above that would refuse nearly everything.
  EXPECT_GT(accepted, 40) << "the histories must reach the accepted path";
}

}  // namespace
}  // namespace quillmar
