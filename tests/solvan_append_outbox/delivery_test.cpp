// One delivery attempt of an append item through the scripted Solvan host:
// the request, the receipt's proof, refusals and host failures with their
// records.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "solvan_append_outbox/delivery_fixture.h"

namespace quillmar::testing {
namespace {

using namespace std::chrono_literals;
using Delivery = DeliveryTest;

// Sends a Pi-backed item and compares the request with the five members expected. A Pi member that
// slipped through would make the texts differ.
TEST_F(Delivery, TheRequestCarriesTheExchangeInKeyOrderWithoutThePiMembers) {
  ordered_json item = pi_item();
  host.answer("appendConversationMessages", receipt(item));
  ASSERT_TRUE(plain(item).ok());
  ASSERT_EQ(appends(), 1u);
  ordered_json params = host.requests_of("appendConversationMessages")[0]["params"];
  ordered_json want = {{"conversationId", "conversation-1"},
                       {"journeyId", "journey-1"},
                       {"messages", item["messages"]},
                       {"schemaVersion", "1.0.0"},
                       {"sourceInterface", "quillmar-harness"}};
  // Key order and content as written: compare the texts.
  EXPECT_EQ(write_compact(params["request"]), write_compact(want));
  // The database path travels beside the request in the parameters and is not part of it, which is
  // why it is missing from the text compared above.
  EXPECT_TRUE(params.contains("dbPath"));
}

TEST_F(Delivery, ARequestOfTwoHundredFiftySixKibibytesIsSentAndOneByteMoreIsNot) {
  ordered_json item = legacy_item();
  // The size of the request with empty content in the second message. The letter "a" takes one
  // byte in JSON, so the padding can be worked out exactly: if this were 400, a request of 262144
  // bytes would need 261744 letters.
  const size_t bare = write_compact(solvan_append_request(item)).size() - std::string("Hi.").size();
  host.answer("appendConversationMessages", receipt(item));
  for (const size_t size : {kAppendRequestMaxBytes, kAppendRequestMaxBytes + 1}) {
    SCOPED_TRACE(size);
    const size_t before = appends();
    item["messages"][1]["content"] = std::string(size - bare, 'a');
    // Confirms the padding before the limit is tested, so a change to the sample item shows here
    // and not as a puzzling refusal.
    ASSERT_EQ(write_compact(solvan_append_request(item)).size(), size);
    // The receipt takes over ids and not content, so it is valid for either size.
    host.answer("appendConversationMessages", receipt(item));
    Result<ordered_json> delivered = plain(item);
    if (size == kAppendRequestMaxBytes) {
      EXPECT_TRUE(delivered.ok()) << delivered.error();
      EXPECT_EQ(appends(), before + 1);
    } else {
      ASSERT_FALSE(delivered.ok());
      EXPECT_EQ(delivered.error(), "solvan_append_item_oversized");
      // The size is checked before the host is called, so the longer request adds nothing to the
      // count.
      EXPECT_EQ(appends(), before);
    }
  }
  EXPECT_TRUE(failures().empty());
}

TEST_F(Delivery, OnlyAReceiptThatProvesBothMessagesIsReturned) {
  const ordered_json item = pi_item();
  // A message that the host already had counts as proof just like one it inserted now. The members
  // added below are unknown to the proof and must come back unchanged and in their place.
  ordered_json kept = receipt(item, "inserted", "existing");
  kept["messageCount"] = 7;
  kept["extra"] = {{"any", true}};
  host.answer("appendConversationMessages", kept);
  Result<ordered_json> delivered = plain(item);
  ASSERT_TRUE(delivered.ok()) << delivered.error();
  EXPECT_EQ(write_compact(*delivered), write_compact(kept));

  struct Case {
    const char* what;
    ordered_json receipt;
  };
  ordered_json reversed = receipt(item);
  // Both ids and states are right, but the receipt must list the messages in the item's order.
  std::swap(reversed["messages"][0], reversed["messages"][1]);
  ordered_json third = receipt(item);
  // The counts still say two inserted, so the unknown state is what makes this receipt fail.
  third["messages"][1]["state"] = "updated";
  ordered_json other = receipt(item);
  other["conversationId"] = "conversation-2";
  ordered_json none = receipt(item);
  none.erase("conversationId");
  ordered_json miscounted = receipt(item, "inserted", "existing");
  // The states say one inserted and one existing, while the counts now say 1 and 0.
  miscounted["existingCount"] = 0;
  ordered_json one = receipt(item);
  // Leaves one message under counts that still add up to two.
  one["messages"].erase(1);
  const std::vector<Case> cases = {{"messages reversed", reversed},
                                   {"a third state", third},
                                   {"another conversation", other},
                                   {"no conversationId", none},
                                   {"miscounted", miscounted},
                                   {"one message", one},
                                   {"null", nullptr}};
  std::vector<ordered_json> answers;
  for (const Case& c : cases) answers.push_back(ScriptedHost::result(c.receipt));
  // A float count, as the host's text has it (the scripted host writes it).
  std::string fraction = write_compact(receipt(item));
  // The 17 characters replaced are the quoted name, the colon and the digit 2. The value is equal
  // to 2 but is no longer written as an integer, so the receipt is refused.
  fraction.replace(fraction.find("\"insertedCount\":2"), 17, "\"insertedCount\":2.0");
  answers.push_back(ScriptedHost::result_text(fraction));
  host.answer_in_turn("appendConversationMessages", answers);
  // The host gives its answers in the order of the list, so attempt i meets case i. The last
  // answer has no case, hence the separate name in the trace.
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i < cases.size() ? cases[i].what : "insertedCount 2.0");
    Result<ordered_json> answer = plain(item);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "solvan_append_invalid_receipt");
  }
  // A receipt that proves nothing is an error for the caller but leaves no record, unlike a
  // refusal by the host.
  EXPECT_TRUE(failures().empty());
}

TEST_F(Delivery, ARefusalBecomesItsReasonCodeWhenTheReasonIsAShortSnakeCaseWord) {
  const ordered_json item = pi_item();
  struct Case {
    ordered_json reason;  // null: no reason at all
    std::string code;
  };
  const std::string eighty(80, 'a');
  // A reason of lower-case letters and underscores with at most 80 characters is put behind the
  // prefix; anything else gives the general code. 80 letters pass and 81 do not. Empty text passes
  // as well and leaves the bare prefix.
  const std::vector<Case> cases = {{"journey_mismatch", "solvan_append_journey_mismatch"},
                                   {"idempotency_conflict", "solvan_append_idempotency_conflict"},
                                   {"Bad-Reason", "solvan_append_rejected"},
                                   {"bad-reason", "solvan_append_rejected"},
                                   {std::string(81, 'a'), "solvan_append_rejected"},
                                   {7, "solvan_append_rejected"},
                                   {nullptr, "solvan_append_rejected"},
                                   {"", "solvan_append_"},
                                   {eighty, "solvan_append_" + eighty}};
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(write_compact(cases[i].reason));
    ordered_json answer = {{"status", "rejected"}};
    // The null case leaves the member out of the answer instead of sending a null.
    if (!cases[i].reason.is_null()) answer["reason"] = cases[i].reason;
    host.answer("appendConversationMessages", answer);
    Result<ordered_json> delivered = plain(item);
    ASSERT_FALSE(delivered.ok());
    EXPECT_EQ(delivered.error(), cases[i].code);
    std::vector<ordered_json> records = failures();
    // The log is not cleared between the cases, so after case i it holds i + 1 records and the
    // newest is the last.
    ASSERT_EQ(records.size(), i + 1);
    EXPECT_EQ(records.back()["reason"], cases[i].code);
    EXPECT_EQ(records.back()["stderrTail"], "");
    EXPECT_EQ(records.back()["itemId"], "turn-1");
    EXPECT_EQ(records.back()["runId"], "run-1");
  }
}

TEST_F(Delivery, EveryHostFailureKindMapsToItsCodeAndDetail) {
  using E = SolvanHostError;
  struct Case {
    SolvanHostError error;
    std::string code;
    std::string detail;
  };
  // A home problem has one code whether it is found before the call or reported by the host under
  // one of two error names. Other rejections count as a failed process, with the whole error as
  // detail and its quotes escaped. The text from a timeout or an exit is passed on as it is, line
  // break included.
  const std::vector<Case> cases = {
      {E{E::HomeNotMarked{"The home changed."}}, "solvan_append_home_unavailable", "The home changed."},
      {E{E::Rejected{"HomeNotMarkedError", "gone", "m"}}, "solvan_append_home_unavailable", "HomeNotMarkedError: gone"},
      {E{E::Rejected{"DatabaseNotCurrentError", "pending migrations", "m"}}, "solvan_append_home_unavailable",
       "DatabaseNotCurrentError: pending migrations"},
      {E{E::TimedOut{"appendConversationMessages", "slow\n"}}, "solvan_append_timed_out", "slow\n"},
      {E{E::HostExited{"boom\n"}}, "solvan_append_process_failed", "boom\n"},
      {E{E::Rejected{"OtherError", "r", "m \"q\""}}, "solvan_append_process_failed",
       R"(Rejected { name: "OtherError", reason: "r", message: "m \"q\"" })"},
      {E{E::Unavailable{3}}, "solvan_append_process_failed", "Unavailable { failures: 3 }"},
      {E{E::SpawnFailed{"no node"}}, "solvan_append_process_failed", R"(SpawnFailed("no node"))"},
      {E{E::HandshakeRefused{"bad ready"}}, "solvan_append_process_failed", R"(HandshakeRefused("bad ready"))"},
      {E{E::Protocol{"the Solvan host lock is poisoned"}}, "solvan_append_process_failed",
       R"(Protocol("the Solvan host lock is poisoned"))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code + " " + c.detail);
    // The mapping is called directly, so kinds of error that are hard to bring about with the
    // scripted host are covered too.
    auto [code, detail] = solvan_append_host_failure(c.error);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(detail, c.detail);
  }
}

TEST_F(Delivery, HostFailuresOfARealCallLeaveOneRecordEach) {
  const ordered_json item = pi_item();
  host.refuse("appendConversationMessages", "DatabaseNotCurrentError", "pending migrations");
  Result<ordered_json> stale = plain(item);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error(), "solvan_append_home_unavailable");

  // The first answer ends the host process with text on stderr; the second stays silent and is met
  // only after the deadline has been shortened.
  host.answer_in_turn("appendConversationMessages",
                      {ScriptedHost::exit_with("host: disk full\n", 3), ScriptedHost::never_answer()});
  Result<ordered_json> exited = plain(item);
  ASSERT_FALSE(exited.ok());
  EXPECT_EQ(exited.error(), "solvan_append_process_failed");

  // The silent answer would otherwise hold the test for the 30 seconds set at the start.
  use_host(1500ms);
  Result<ordered_json> late = plain(item);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "solvan_append_timed_out");

  std::vector<ordered_json> records = failures();
  ASSERT_EQ(records.size(), 3u);
  // The refusal's name and reason are stored under stderrTail, so this member does not always hold
  // text from stderr.
  EXPECT_EQ(records[0]["stderrTail"], "DatabaseNotCurrentError: pending migrations");
  EXPECT_EQ(records[0]["timedOut"], false);
  EXPECT_EQ(records[1]["reason"], "solvan_append_process_failed");
  EXPECT_NE(records[1]["stderrTail"].get<std::string>().find("host: disk full"), std::string::npos) << records[1];
  EXPECT_EQ(records[2]["reason"], "solvan_append_timed_out");
  EXPECT_EQ(records[2]["timedOut"], true);
  // The call was given up at the deadline, so there is no exit code to record.
  EXPECT_TRUE(records[2]["exitCode"].is_null());
  // Only a lower bound is checked, because the time measured may run past the deadline by an
  // amount that depends on the machine.
  EXPECT_GE(records[2]["elapsedMs"].get<uint64_t>(), 1500u);
  // These members are the same whatever went wrong, so a record can be matched to its conversation
  // and generation.
  for (const ordered_json& record : records) {
    EXPECT_EQ(record["conversationId"], "conversation-1");
    EXPECT_EQ(record["generation"], 1);
    EXPECT_EQ(record["schemaVersion"], "1.0.0");
  }
}

TEST_F(Delivery, WithoutABoundHomeNoCallIsMadeAndTheUnboundSentenceIsRecorded) {
  // Replaced after the set-up, so the app is otherwise complete and only the home is missing.
  app->homes().load_binding = [](const std::filesystem::path&) -> Result<std::optional<MarkedHome>> {
    return std::optional<MarkedHome>();
  };
  Result<ordered_json> delivered = plain(pi_item());
  ASSERT_FALSE(delivered.ok());
  EXPECT_EQ(delivered.error(), "solvan_append_home_unavailable");
  EXPECT_EQ(appends(), 0u);
  std::vector<ordered_json> records = failures();
  // A record is written although the host was not called, unlike for an oversized request, which
  // is refused without one.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["stderrTail"], std::string(solvan_host_bridge::kUnbound));
}

}  // namespace
}  // namespace quillmar::testing
