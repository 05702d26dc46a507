// The delivery routes around one attempt, through the scripted host: the
// binding repair after a Journey mismatch, the legacy timestamp retry of a
// Pi-backed item, and the append and deliver commands that find the item.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "pi_worker/turn_fixture.h"
#include "solvan_append_outbox/delivery_fixture.h"
#include "solvan_append_outbox/outbox_store.h"

namespace quillmar::testing {
namespace {

using namespace std::chrono_literals;

// Offers four ways into a delivery. repaired() and pi_route() are handed the item itself and need
// no outbox, while append() and deliver() go through the commands and give an id only, so store()
// has to come first when the item is to be found.
class DeliveryRoutes : public DeliveryTest {
 protected:
  Result<ordered_json> repaired(const ordered_json& item) {
    // The plain append is passed in as the attempt to make, so the repair wraps it and may run it
    // a second time.
    return run_solvan_append_with_binding_repair(host_call(*app), item, failures_log(), run_explicit_solvan_append);
  }
  Result<ordered_json> pi_route(const ordered_json& item) {
    return run_pi_backed_solvan_append(host_call(*app), item, failures_log());
  }
  Result<ordered_json> append(const std::string& item_id) {
    return run("append_solvan_outbox_item",
               {{"itemId", item_id}, {"runAuthority", run_authority_json(run_authority())}});
  }
  Result<ordered_json> deliver(const std::string& item_id, const std::string& journey_id = "journey-1") {
    return run("deliver_pi_backed_solvan_outbox_item", {{"itemId", item_id}, {"journeyId", journey_id}});
  }
  // Writes the outbox file directly and replaces what it held, so a test starts from exactly these
  // items.
  void store(std::vector<ordered_json> items) { write_file(outbox_path(), write_pretty(outbox_of(std::move(items)))); }

  // A Pi-backed item whose run, item and message ids carry timestamps.
  static ordered_json timestamped(const std::string& run_stamp, const std::string& user_stamp,
                                  const std::string& assistant_stamp) {
    ordered_json item = pi_backed_item();
    item["runId"] = "agent-run-" + run_stamp;
    // The item id has to be "turn-" followed by the run id: a stamp S gives run agent-run-S and
    // item turn-agent-run-S. Without that link the item has no legacy form.
    item["itemId"] = "turn-agent-run-" + run_stamp;
    item["messages"][0]["id"] = "user-" + user_stamp;
    item["messages"][1]["id"] = "assistant-" + assistant_stamp;
    return item;
  }
};

TEST_F(DeliveryRoutes, AMismatchIsRepairedOnceThroughTheCatalog) {
  const ordered_json item = pi_item();
  // The answers are used up in order. The first append is refused, the catalog moves the
  // conversation, and the second append is accepted, so two appends and one catalog call are
  // expected.
  host.answer_in_turn("appendConversationMessages",
                      {ScriptedHost::result(refused("journey_mismatch")), ScriptedHost::result(receipt(item))});
  host.answer("rebindConversationJourney", rebound(true));
  Result<ordered_json> delivered = repaired(item);
  ASSERT_TRUE(delivered.ok()) << delivered.error();
  EXPECT_EQ(*delivered, receipt(item));
  EXPECT_EQ(appends(), 2u);
  EXPECT_EQ(rebind_calls(), 1u);
  ordered_json asked = host.requests_of("rebindConversationJourney")[0]["params"]["request"];
  EXPECT_EQ(asked, (ordered_json{{"conversationId", "conversation-1"}, {"journeyId", "journey-1"}}));
  // The first refusal stays in the failures log although the delivery succeeded in the end.
  ASSERT_EQ(failures().size(), 1u);
  EXPECT_EQ(failures()[0]["reason"], "solvan_append_journey_mismatch");
  std::vector<ordered_json> moved = rebinds();
  ASSERT_EQ(moved.size(), 1u);
  // The former Journey comes from the catalog's answer, so the rebind record keeps where the
  // conversation was before the move.
  EXPECT_EQ(moved[0]["previousJourneyId"], "journey-elsewhere");
  EXPECT_EQ(moved[0]["itemId"], "turn-1");
  EXPECT_EQ(moved[0]["journeyId"], "journey-1");
}

TEST_F(DeliveryRoutes, ARepairThatCannotHelpEndsTheDelivery) {
  const ordered_json item = pi_item();
  struct Case {
    const char* what;
    ordered_json rebind;  // the catalog's answer; null: no catalog call expected
    bool second_mismatch;
    std::string code;
    size_t appends, rebind_calls, failure_records;
  };
  // Two answers that cannot be taken as proof of a repair: one speaks of another conversation, the
  // other gives `rebound` as text instead of a boolean.
  ordered_json other = rebound(true);
  other["conversationId"] = "conversation-2";
  ordered_json text = rebound(true);
  text["rebound"] = "true";
  // A well-formed "not rebound" ends as unrepaired, while an answer of the wrong content ends as a
  // failed repair; both stop after the first append. In the last case the repair works but the
  // second append is refused too. That refusal is the answer, and no third attempt or second
  // catalog call follows.
  const std::vector<Case> cases = {
      {"nothing to rebind", rebound(false), false, "solvan_append_journey_binding_unrepaired", 1, 1, 1},
      {"another conversation", other, false, "solvan_append_journey_binding_repair_failed", 1, 1, 1},
      {"rebound as text", text, false, "solvan_append_journey_binding_repair_failed", 1, 1, 1},
      {"a second mismatch", rebound(true), true, "solvan_append_journey_mismatch", 2, 1, 2},
  };
  // The host and the logs are shared by the cases, so each case is measured from the totals the
  // one before it left. The first three cases make one append each, so the last starts at 3 and
  // ends at 5.
  size_t appends_before = 0, rebinds_before = 0, failures_before = 0, rebind_records_before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // This answer is not used up by one call, so in the second-mismatch case it refuses both
    // appends.
    host.answer("appendConversationMessages", refused("journey_mismatch"));
    host.answer("rebindConversationJourney", c.rebind);
    Result<ordered_json> delivered = repaired(item);
    ASSERT_FALSE(delivered.ok());
    EXPECT_EQ(delivered.error(), c.code);
    EXPECT_EQ(appends() - appends_before, c.appends);
    EXPECT_EQ(rebind_calls() - rebinds_before, c.rebind_calls);
    EXPECT_EQ(failures().size() - failures_before, c.failure_records);
    // A rebind is recorded when the catalog confirms the move, and of these cases only the last
    // gets that far.
    EXPECT_EQ(rebinds().size() - rebind_records_before, c.second_mismatch ? 1u : 0u);
    appends_before = appends();
    rebinds_before = rebind_calls();
    failures_before = failures().size();
    rebind_records_before = rebinds().size();
  }
}

TEST_F(DeliveryRoutes, AnItemItsGenerationNoLongerOwnsIsNotRebound) {
  // The generation now names another conversation than the item does, so the item may no longer
  // move its conversation to a Journey.
  thread["generations"][0]["solvanConversationId"] = "conversation-9";
  save_thread();
  host.answer("appendConversationMessages", refused("journey_mismatch"));
  // A successful answer is kept ready, so a catalog call made by mistake would show in the count
  // and in the rebind log instead of failing unnoticed.
  host.answer("rebindConversationJourney", rebound(true));
  Result<ordered_json> delivered = repaired(pi_item());
  ASSERT_FALSE(delivered.ok());
  EXPECT_EQ(delivered.error(), "solvan_append_journey_binding_not_owned");
  EXPECT_EQ(rebind_calls(), 0u);
  EXPECT_TRUE(rebinds().empty());
}

TEST_F(DeliveryRoutes, OtherFailuresAreReturnedWithoutACatalogCall) {
  // Only a Journey mismatch opens the repair; this refusal is passed on under its own code.
  host.answer("appendConversationMessages", refused("conversation_not_found"));
  Result<ordered_json> delivered = repaired(pi_item());
  ASSERT_FALSE(delivered.ok());
  EXPECT_EQ(delivered.error(), "solvan_append_conversation_not_found");
  EXPECT_EQ(rebind_calls(), 0u);
}

TEST_F(DeliveryRoutes, AConflictOfALegacyIdItemIsRetriedWithTheTimestampsOfItsIds) {
  // The three stamps differ so that the source of each time can be told. The user message must get
  // .100Z and the assistant message 09.250-05:00, and neither may get the run's .678Z.
  const ordered_json item =
      timestamped("2026-01-02T03:04:05.678Z", "2026-01-02T03:04:05.100Z", "2026-01-02T03:04:09.250-05:00");
  host.answer_in_turn("appendConversationMessages",
                      {ScriptedHost::result(refused("idempotency_conflict")), ScriptedHost::result(receipt(item))});
  Result<ordered_json> delivered = pi_route(item);
  ASSERT_TRUE(delivered.ok()) << delivered.error();
  std::vector<ordered_json> sent = host.requests_of("appendConversationMessages");
  ASSERT_EQ(sent.size(), 2u);
  // The first attempt sends the messages as stored; the times from the ids come into play only
  // after the conflict.
  EXPECT_EQ(sent[0]["params"]["request"]["messages"], item["messages"]);
  ordered_json messages = sent[1]["params"]["request"]["messages"];
  EXPECT_EQ(messages[0]["createdAt"], "2026-01-02T03:04:05.100Z");
  EXPECT_EQ(messages[1]["createdAt"], "2026-01-02T03:04:09.250-05:00");
  // Putting the stored times back must give the stored messages again, which shows that the retry
  // changed nothing but createdAt.
  ordered_json rest = messages;
  rest[0]["createdAt"] = item["messages"][0]["createdAt"];
  rest[1]["createdAt"] = item["messages"][1]["createdAt"];
  EXPECT_EQ(rest, item["messages"]);
  EXPECT_EQ(failures().size(), 1u);

  // A second conflict is the answer; each failed attempt is recorded.
  host.answer("appendConversationMessages", refused("idempotency_conflict"));
  Result<ordered_json> again = pi_route(item);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "solvan_append_idempotency_conflict");
  // Two appends from the first delivery and two from this one. The log has one record less,
  // because the very first retry was accepted.
  EXPECT_EQ(appends(), 4u);
  EXPECT_EQ(failures().size(), 3u);
}

TEST_F(DeliveryRoutes, OnlyCanonicalTimestampsInAllThreeIdsMakeTheLegacyForm) {
  const std::string good = "2026-01-02T03:04:05.678Z";
  struct Case {
    std::string stamp;
    bool canonical;
  };
  // The accepted form has a capital T, exactly three fraction digits, and either Z or an offset
  // other than zero. "+00:00" is refused because a zero offset is written as Z, and 30 February
  // because it is no real date although its shape fits.
  const std::vector<Case> stamps = {{good, true},
                                    {"2026-01-02T03:04:05.678-05:00", true},
                                    {"2026-01-02T03:04:05.678+05:30", true},
                                    {"2026-01-02T03:04:05Z", false},
                                    {"2026-01-02T03:04:05.678000Z", false},
                                    {"2026-01-02t03:04:05.678Z", false},
                                    {"2026-01-02T03:04:05.678z", false},
                                    {"2026-01-02T03:04:05.678+00:00", false},
                                    {"2026-02-30T03:04:05.678Z", false}};
  for (const Case& c : stamps) {
    SCOPED_TRACE(c.stamp);
    // The stamp takes the place of one id at a time while the other two stay good, so a single bad
    // stamp must be enough to refuse the form.
    EXPECT_EQ(legacy_timestamp_compatibility_item(timestamped(c.stamp, good, good)).has_value(), c.canonical);
    EXPECT_EQ(legacy_timestamp_compatibility_item(timestamped(good, c.stamp, good)).has_value(), c.canonical);
    EXPECT_EQ(legacy_timestamp_compatibility_item(timestamped(good, good, c.stamp)).has_value(), c.canonical);
  }
  // These three have good stamps throughout and fail for another reason: an item id that does not
  // follow from the run id, messages whose roles are the wrong way round, and the older schema
  // version.
  ordered_json wrong_item = timestamped(good, good, good);
  wrong_item["itemId"] = "turn-other";
  ordered_json swapped = timestamped(good, good, good);
  std::swap(swapped["messages"][0]["role"], swapped["messages"][1]["role"]);
  ordered_json legacy = timestamped(good, good, good);
  legacy["schemaVersion"] = "1.0.0";
  for (const ordered_json& item : {wrong_item, swapped, legacy}) {
    EXPECT_FALSE(legacy_timestamp_compatibility_item(item).has_value()) << item;
  }
}

TEST_F(DeliveryRoutes, AConflictWithoutALegacyFormIsNotRetried) {
  host.answer("appendConversationMessages", refused("idempotency_conflict"));
  Result<ordered_json> delivered = pi_route(pi_item());  // run id "run-1"
  ASSERT_FALSE(delivered.ok());
  // The caller gets this code in place of the conflict's own, since no second form exists to send.
  // The single attempt still leaves its record.
  EXPECT_EQ(delivered.error(), "solvan_append_legacy_timestamp_ineligible");
  EXPECT_EQ(appends(), 1u);
  EXPECT_EQ(failures().size(), 1u);
}

TEST_F(DeliveryRoutes, TheCommandsDeliverTheStoredItemAndLeaveTheOutboxAsItWas) {
  // The wanted item is stored second, so it has to be found by its id and not by its place.
  store({legacy_item("turn-0"), pi_item()});
  const std::string before = read_text(outbox_path());
  host.answer("appendConversationMessages", receipt(pi_item()));
  Result<ordered_json> appended = append("turn-1");
  ASSERT_TRUE(appended.ok()) << appended.error();
  EXPECT_EQ(*appended, receipt(pi_item()));
  Result<ordered_json> delivered = deliver("turn-1");
  ASSERT_TRUE(delivered.ok()) << delivered.error();
  // Both commands reached the host. Delivering does not take the item out of the outbox, so the
  // second command finds it again and sends it once more.
  EXPECT_EQ(appends(), 2u);
  EXPECT_EQ(read_text(outbox_path()), before);
}

TEST_F(DeliveryRoutes, APageBuiltItemGoesOverThePlainRouteAndAConflictIsNotRetried) {
  ordered_json item = page_item();
  store({item});
  host.answer("appendConversationMessages", refused("idempotency_conflict"));
  Result<ordered_json> appended = append("turn-1");
  ASSERT_FALSE(appended.ok());
  // The plain conflict code shows the route taken: the Pi-backed route would have answered that
  // the item is not eligible for the timestamp retry.
  EXPECT_EQ(appended.error(), "solvan_append_idempotency_conflict");
  EXPECT_EQ(appends(), 1u);
}

TEST_F(DeliveryRoutes, RefusalsBeforeTheHostMakeNoCallAndNoRecord) {
  store({legacy_item("turn-0"), pi_item()});
  struct Case {
    const char* what;
    std::function<Result<ordered_json>()> call;
    std::string code;
  };
  // The cases follow the checks from the shape of the ids to the lookup and then the kind of item.
  // A malformed Journey id is invalid, while a well-formed one that is not the item's is answered
  // as if the item were missing.
  const std::vector<Case> cases = {
      {"129-byte id", [&] { return append(std::string(129, 'a')); }, "solvan_append_item_invalid"},
      {"id beginning with -", [&] { return deliver("-turn-1"); }, "solvan_append_item_invalid"},
      {"id with a slash", [&] { return append("turn/1"); }, "solvan_append_item_invalid"},
      {"Journey id with a slash", [&] { return deliver("turn-1", "a/b"); }, "solvan_append_item_invalid"},
      {"missing item", [&] { return append("turn-9"); }, "solvan_append_item_missing"},
      {"another Journey", [&] { return deliver("turn-1", "journey-2"); }, "solvan_append_item_missing"},
      {"a page-built item through deliver", [&] { return deliver("turn-0"); }, "solvan_append_pi_backed_item_required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<ordered_json> answer = c.call();
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), c.code);
  }
  EXPECT_EQ(appends(), 0u);
  EXPECT_TRUE(failures().empty());

  // An item that fails its generation check is not sent either.
  thread["generations"][0]["solvanConversationId"] = "conversation-9";
  save_thread();
  EXPECT_FALSE(deliver("turn-1").ok());
  EXPECT_FALSE(append("turn-1").ok());
  EXPECT_EQ(appends(), 0u);
}

TEST_F(DeliveryRoutes, APoisonedOutboxLockRefusesBothCommands) {
  store({pi_item()});
  // Both commands need this lock before they can look up the item, so they fail here and the host
  // gets no request.
  app->states().solvan_append_outbox.mutex.poison();
  EXPECT_EQ(append("turn-1").error(), "solvan_append_outbox_unavailable");
  EXPECT_EQ(deliver("turn-1").error(), "solvan_append_outbox_unavailable");
  EXPECT_EQ(appends(), 0u);
}

TEST_F(DeliveryRoutes, WhileTheHostBlocksTheCommandTheOutboxLockIsFree) {
  store({pi_item()});
  // The deadline has to leave time for the lock check while the call hangs, and it also ends the
  // call so that the thread can be joined.
  use_host(4s);
  host.answer_in_turn("appendConversationMessages", {ScriptedHost::never_answer()});
  // Written by the command's thread and read by the test's, hence atomic.
  std::atomic<bool> finished{false};
  std::thread command([&] {
    (void)deliver("turn-1");
    finished = true;
  });
  // Waits until the host has the request, since before that the command may still be reading the
  // outbox under the lock. The limit of 15 seconds keeps a command that sends nothing from looping
  // forever.
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (appends() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(appends(), 1u);
  {
    // Taken while the host is silent. The guard lives only in this block, so the lock is free
    // again before the join.
    Result<PoisonMutex::Guard> lock = lock_outbox(app->states().solvan_append_outbox);
    EXPECT_TRUE(lock.ok());
  }
  // Checked after the lock was taken: the command was still waiting for its host, so the lock had
  // not come free through the command's end.
  EXPECT_FALSE(finished);
  command.join();  // the call times out
}

}  // namespace
}  // namespace quillmar::testing
