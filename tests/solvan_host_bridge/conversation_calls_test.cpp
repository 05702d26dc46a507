/*
 * Checks the conversation catalog calls from the inside out: first the identifier rule and the
 * reading of answers as plain functions, then whole subcommands against a scripted host, then a
 * full run against the staged one. A subcommand reads its options, sends a request for the bound
 * home and builds a fresh, fixed JSON object from the answer. Bad options and answers that do not
 * match the call end in the same rejection text. Only the listing passes the host's own refusal
 * on, and delete has a sentence of its own.
 */
#include "solvan_host_bridge/conversation_calls.h"

#include <string>
#include <vector>

#include "common/fake_desktop.h"
#include "gtest/gtest.h"
#include "home_setup/home_setup_fixture.h"
#include "main/app_calls.h"
#include "solvan_host_bridge/journey_calls.h"
#include "solvan_host_bridge/scripted_host_fixture.h"
#include "solvan_host_bridge/solvan_host_bridge.h"
#include "support/process_init.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
namespace bridge = solvan_host_bridge;
using Args = std::vector<std::string>;

const std::string kRejected(bridge::kCatalogRejected);
// Nine characters, so it meets the identifier rule and a rejection in a test has to come from
// something else.
const std::string kId = "conv-0001";

// Folds success and failure into one string, so a table can state either outcome in a single
// column. An unexpected error then shows its sentence in the mismatch.
std::string text(const Result<ordered_json>& r) { return r.ok() ? write_compact(*r) : r.error(); }

TEST(ConversationCallIdentifiers, FollowTheSolvanRule) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The rows pin the length at 8 to 256 bytes and the first character to a letter or digit. Dot,
  // colon, underscore and hyphen are allowed after that, but not in front. Spaces, slashes and
  // non-ASCII bytes are refused anywhere.
  const Case cases[] = {
      {"conv-001", true},
      {"0a.b:c_d-e", true},
      {std::string(256, 'a'), true},
      {"conv-01", false},  // 7 bytes
      {std::string(257, 'a'), false},
      {"-conv-001", false},
      {".conv-001", false},
      {"conv 0001", false},
      {"conv/0001", false},
      {"conv-\xc3\xa9-001", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(bridge::is_solvan_identifier(c.id), c.valid) << c.id;
}

TEST(ConversationCallResponses, RenameAndRebindAnswersMustMatchTheCall) {
  struct Case {
    bool rebind;
    ordered_json answer;
    std::string result;
  };
  const std::string head = R"({"schemaVersion":"1.0.0","operation":)";
  // Both ids in the answer must equal those of the call. A rename needs a string title, which may
  // be empty; a rebind needs a real boolean, so "yes" is refused. previousJourneyId is copied
  // without a type check, which is why 4 passes through, and a missing one becomes null. Unknown
  // fields such as extra are not carried over.
  const Case cases[] = {
      {false,
       {{"conversationId", kId}, {"journeyId", "garden"}, {"title", "Tomatoes"}, {"extra", 1}},
       head + R"("rename","status":"ok","journeyId":"garden","conversationId":"conv-0001","title":"Tomatoes"})"},
      {false,
       {{"conversationId", kId}, {"journeyId", "garden"}, {"title", ""}},
       head + R"("rename","status":"ok","journeyId":"garden","conversationId":"conv-0001","title":""})"},
      {false, {{"conversationId", kId}, {"journeyId", "garden"}}, kRejected},
      {false, {{"conversationId", kId}, {"journeyId", "garden"}, {"title", 5}}, kRejected},
      {false, {{"conversationId", "conv-0002"}, {"journeyId", "garden"}, {"title", "T"}}, kRejected},
      {false, {{"conversationId", kId}, {"journeyId", "orchard"}, {"title", "T"}}, kRejected},
      {false, {{"journeyId", "garden"}, {"title", "T"}}, kRejected},
      {false, ordered_json::array(), kRejected},
      {true,
       {{"conversationId", kId}, {"journeyId", "garden"}, {"rebound", true}, {"previousJourneyId", "orchard"}},
       head + R"("rebind-journey","status":"ok","journeyId":"garden","conversationId":"conv-0001","rebound":true,)"
              R"("previousJourneyId":"orchard"})"},
      {true,
       {{"conversationId", kId}, {"journeyId", "garden"}, {"rebound", false}},
       head + R"("rebind-journey","status":"ok","journeyId":"garden","conversationId":"conv-0001","rebound":false,)"
              R"("previousJourneyId":null})"},
      {true,
       {{"conversationId", kId}, {"journeyId", "garden"}, {"rebound", true}, {"previousJourneyId", 4}},
       head + R"("rebind-journey","status":"ok","journeyId":"garden","conversationId":"conv-0001","rebound":true,)"
              R"("previousJourneyId":4})"},
      {true, {{"conversationId", kId}, {"journeyId", "garden"}, {"rebound", "yes"}}, kRejected},
      {true, {{"conversationId", kId}, {"journeyId", "garden"}}, kRejected},
      {true, {{"conversationId", kId}, {"journeyId", "orchard"}, {"rebound", true}}, kRejected},
  };
  for (const Case& c : cases) {
    Result<ordered_json> r =
        c.rebind ? bridge::rebind_response("garden", kId, c.answer) : bridge::rename_response("garden", kId, c.answer);
    EXPECT_EQ(text(r), c.result) << c.answer;
  }
}

// ---- Against a scripted host, with a bound home ----

class ConversationCallTest : public testing::ScriptedHostTest {
 protected:
  Result<ordered_json> catalog(const std::string& subcommand, const Args& args) {
    return bridge::conversation_catalog(testing::host_call(app), subcommand, "garden", args);
  }

  // A listing the catalog accepts as it stands. Fields in extra are added or replace the defaults,
  // so a test can spoil one value, such as messageCount, and leave the rest valid.
  static ordered_json listed(const std::string& id, ordered_json extra = ordered_json::object()) {
    ordered_json item = {{"conversationId", id}, {"journeyId", "garden"}, {"messageCount", 2}};
    for (auto& [key, value] : extra.items()) item[key] = value;
    return item;
  }
};

TEST_F(ConversationCallTest, BadOptionsAreRejectedBeforeAnythingIsSent) {
  struct Case {
    std::string subcommand;
    Args args;
  };
  // A limit must be a whole number from 1 to 100. 18446744073709551626 is 2^64 + 10, which would
  // wrap to an acceptable 10 if overflow went unnoticed. Rename needs both its options, and an
  // unknown subcommand is rejected even with a good limit.
  const Case cases[] = {
      {"catalog", {}},
      {"catalog", {"--limit"}},
      {"catalog", {"--limit", "0"}},
      {"catalog", {"--limit", "101"}},
      {"catalog", {"--limit", "-5"}},
      {"catalog", {"--limit", "+"}},
      {"catalog", {"--limit", ""}},
      {"catalog", {"--limit", "ten"}},
      {"catalog", {"--limit", "1e1"}},
      {"catalog", {"--limit", " 5"}},
      {"catalog", {"--limit", "18446744073709551626"}},
      {"catalog", {"--limit", "++5"}},
      {"inspect", {}},
      {"inspect", {"--conversation-id", "conv-01"}},
      {"inspect", {"--conversation-id", "conv 0001"}},
      {"rename", {"--conversation-id", kId}},
      {"rename", {"--title", "T"}},
      {"rename", {"--conversation-id", kId, "--title"}},
      {"rebind-journey", {"--conversation-id"}},
      {"rebind-journey", {"--conversation-id", "../../etc/passwd"}},
      {"list", {"--limit", "5"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(catalog(c.subcommand, c.args)), kRejected)
        << c.subcommand << " " << ::testing::PrintToString(c.args);
  }
  // Delete is recognised but not offered, so it gets its own sentence instead of the general
  // rejection.
  EXPECT_EQ(text(catalog("delete", {"--conversation-id", kId})), bridge::kConversationDeleteUnavailable);
  // Covers all the calls above: each was turned down before a request reached the host.
  EXPECT_TRUE(host.requests().empty());
}

TEST_F(ConversationCallTest, TheFirstOptionWithAValueCounts) {
  // An empty listing is a valid answer, so each call below succeeds and only the parameters sent
  // are in question.
  host.answer("listJourneyConversations", ordered_json::array());
  struct Case {
    Args args;
    std::string sent;
  };
  // One plus sign and leading zeros are accepted, and the number is sent in plain form: +7 and 007
  // both become 7. A repeated option keeps its first value, and an option the subcommand does not
  // use is passed over together with its value.
  const Case cases[] = {
      {{"--limit", "+7"}, R"({"request":{"journeyId":"garden","limit":7},"dbPath":"/homes/one/memory.db"})"},
      {{"--limit", "100"}, R"({"request":{"journeyId":"garden","limit":100},"dbPath":"/homes/one/memory.db"})"},
      {{"--limit", "007"}, R"({"request":{"journeyId":"garden","limit":7},"dbPath":"/homes/one/memory.db"})"},
      {{"--limit", "3", "--limit", "4"},
       R"({"request":{"journeyId":"garden","limit":3},"dbPath":"/homes/one/memory.db"})"},
      {{"--title", "x", "--limit", "1"},
       R"({"request":{"journeyId":"garden","limit":1},"dbPath":"/homes/one/memory.db"})"},
  };
  for (const Case& c : cases) {
    Result<ordered_json> r = catalog("catalog", c.args);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(host.last_params(), c.sent);
  }
  // A trailing option name without a value does not count.
  EXPECT_EQ(text(catalog("catalog", {"--limit", "x", "--limit"})), kRejected);
}

TEST_F(ConversationCallTest, CatalogEntriesFollowTheHostsOrder) {
  // The ids come as 2, 1, 3, so sorting by id would show. An empty or missing title becomes
  // "Untitled conversation", and an empty or missing persona is left out. startedAt is passed on
  // as updatedAt without a type check, so 17 stays a number, and when absent it becomes null. A
  // count of zero is valid.
  host.answer("listJourneyConversations",
              ordered_json::array(
                  {listed("conv-0002",
                          {{"title", "Planting"}, {"startedAt", "2026-12-15T10:00:00.000Z"}, {"persona", "gardener"}}),
                   listed("conv-0001", {{"title", ""}, {"persona", ""}, {"startedAt", 17}}),
                   listed("conv-0003", {{"messageCount", 0}})}));
  Result<ordered_json> r = catalog("catalog", {"--limit", "10"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(write_compact(*r),
            R"({"schemaVersion":"1.0.0","operation":"catalog","status":"ok","journeyId":"garden","entries":[)"
            R"({"availability":"available_in_solvan","conversationId":"conv-0002","kind":"solvan_history",)"
            R"("messageCount":2,"persona":"gardener","title":"Planting","updatedAt":"2026-12-15T10:00:00.000Z"},)"
            R"({"availability":"available_in_solvan","conversationId":"conv-0001","kind":"solvan_history",)"
            R"("messageCount":2,"title":"Untitled conversation","updatedAt":17},)"
            R"({"availability":"available_in_solvan","conversationId":"conv-0003","kind":"solvan_history",)"
            R"("messageCount":0,"title":"Untitled conversation","updatedAt":null}]})");
}

TEST_F(ConversationCallTest, OneBadListingRejectsTheWholeCatalog) {
  struct Case {
    std::string name;
    ordered_json answer;
  };
  // Valid entries are not kept when another is bad. The repeated id has a different one in
  // between, so comparing neighbours would miss it. The numeric id has eight digits: turned into
  // text it would satisfy the identifier rule, so the type itself has to be checked.
  const Case cases[] = {
      {"an id twice", ordered_json::array({listed(kId), listed("conv-0002"), listed(kId)})},
      {"an id of 7 characters", ordered_json::array({listed(kId), listed("conv-01")})},
      {"an id not a string", ordered_json::array({listed(kId), {{"conversationId", 12345678}, {"messageCount", 1}}})},
      {"no id", ordered_json::array({{{"messageCount", 1}}})},
      {"a negative count", ordered_json::array({listed(kId, {{"messageCount", -1}})})},
      {"a fractional count", ordered_json::array({listed(kId, {{"messageCount", 1.5}})})},
      {"no count", ordered_json::array({{{"conversationId", kId}}})},
      {"an element not an object", ordered_json::array({listed(kId), "conv-0002"})},
      {"not an array", {{"conversations", ordered_json::array()}}},
      {"null", nullptr},
  };
  for (const Case& c : cases) {
    host.answer("listJourneyConversations", c.answer);
    EXPECT_EQ(text(catalog("catalog", {"--limit", "10"})), kRejected) << c.name;
  }
}

TEST_F(ConversationCallTest, CatalogFailuresKeepTheirSentenceTheOthersDoNot) {
  // These refusals are well-formed answers from the host, so the difference in the results below
  // comes from the subcommand alone.
  host.refuse("listJourneyConversations", "ConversationCallRejectedError", "unknown_journey");
  host.refuse("inspectConversation", "ConversationCallRejectedError", "unknown_conversation");
  host.refuse("renameConversation", "ConversationCallRejectedError", "invalid_title");
  host.refuse("rebindConversationJourney", "ConversationCallRejectedError", "unknown_journey");
  EXPECT_EQ(text(catalog("catalog", {"--limit", "5"})),
            "Solvan refused the request (ConversationCallRejectedError: unknown_journey).");
  EXPECT_EQ(text(catalog("inspect", {"--conversation-id", kId})), kRejected);
  EXPECT_EQ(text(catalog("rename", {"--conversation-id", kId, "--title", "T"})), kRejected);
  EXPECT_EQ(text(catalog("rebind-journey", {"--conversation-id", kId})), kRejected);

  // An empty optional means that no home is bound. The listing reports that in its own words,
  // while inspect folds it into the general rejection like its other failures.
  binding = std::optional<MarkedHome>();
  EXPECT_EQ(text(catalog("catalog", {"--limit", "5"})), bridge::kUnbound);
  EXPECT_EQ(text(catalog("inspect", {"--conversation-id", kId})), kRejected);
}

TEST_F(ConversationCallTest, InspectRenameAndRebindSendWhatTheyName) {
  const std::string head = R"({"schemaVersion":"1.0.0","operation":)";
  // The inspect request carries no journey, so the host cannot check it. The answer's journey is
  // compared with garden afterwards, as the two rejected answers below show. sessionId is not
  // passed on.
  host.answer("inspectConversation", {{"conversationId", kId}, {"journeyId", "garden"}, {"sessionId", "/s.jsonl"}});
  EXPECT_EQ(text(catalog("inspect", {"--conversation-id", kId})),
            head + R"("inspect","status":"ok","journeyId":"garden","conversationId":"conv-0001"})");
  EXPECT_EQ(host.last_params(), R"({"request":{"conversationId":"conv-0001"},"dbPath":"/homes/one/memory.db"})");
  host.answer("inspectConversation", {{"conversationId", kId}, {"journeyId", "orchard"}});
  EXPECT_EQ(text(catalog("inspect", {"--conversation-id", kId})), kRejected);
  host.answer("inspectConversation", {{"conversationId", "conv-0002"}, {"journeyId", "garden"}});
  EXPECT_EQ(text(catalog("inspect", {"--conversation-id", kId})), kRejected);

  host.answer("renameConversation", {{"conversationId", kId}, {"journeyId", "garden"}, {"title", "Tomatoes"}});
  // The options may come in either order. The title is sent with its spaces, and the result shows
  // the title from the answer, so any trimming is left to the host.
  EXPECT_EQ(text(catalog("rename", {"--title", " Tomatoes ", "--conversation-id", kId})),
            head + R"("rename","status":"ok","journeyId":"garden","conversationId":"conv-0001","title":"Tomatoes"})");
  EXPECT_EQ(host.last_params(),
            R"({"request":{"conversationId":"conv-0001","journeyId":"garden","title":" Tomatoes "},)"
            R"("dbPath":"/homes/one/memory.db"})");

  host.answer("rebindConversationJourney", {{"conversationId", kId}, {"journeyId", "garden"}, {"rebound", false}});
  EXPECT_EQ(text(catalog("rebind-journey", {"--conversation-id", kId})),
            head +
                R"("rebind-journey","status":"ok","journeyId":"garden","conversationId":"conv-0001","rebound":false,)"
                R"("previousJourneyId":null})");
  EXPECT_EQ(host.last_params(),
            R"({"request":{"conversationId":"conv-0001","journeyId":"garden"},"dbPath":"/homes/one/memory.db"})");
}

// ---- Against the host the build staged ----

class ConversationCallRealHostTest : public testing::HomeSetupFixture {};

// Follows one conversation through its life in a real home: created under home, listed, inspected,
// renamed, then moved to orchard. Each step relies on the state the one before it left, so most of
// them stop the test on failure.
TEST_F(ConversationCallRealHostTest, ListsRenamesAndRebindsTheHostsConversations) {
  // A fatal assertion inside the helper returns only from the helper; this wrapper stops the test
  // as well, so nothing runs without a home.
  ASSERT_NO_FATAL_FAILURE(create_home());
  const std::string description = "Apple and pear trees along the south wall";
  // The second journey has to exist before the rebind below can name it as its target.
  Result<ordered_json> added = bridge::request_journey(
      testing::host_call(app), "addJourney",
      {{"slug", "orchard"}, {"name", "Orchard"}, {"description", description}, {"parentId", "home"}});
  ASSERT_TRUE(added.ok()) << added.error();
  Result<std::string> id =
      bridge::ensure_conversation(testing::host_call(app), "/sessions/one.jsonl", "home", "Planting");
  ASSERT_TRUE(id.ok()) << id.error();

  Result<ordered_json> listed =
      bridge::conversation_catalog(testing::host_call(app), "catalog", "home", {"--limit", "5"});
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ((*listed)["entries"].size(), 1u);
  EXPECT_EQ((*listed)["entries"][0]["conversationId"], *id);
  EXPECT_EQ((*listed)["entries"][0]["title"], "Planting");
  // Only the conversation was registered and no message was appended, so it is listed with a count
  // of zero.
  EXPECT_EQ((*listed)["entries"][0]["messageCount"], 0);
  EXPECT_TRUE((*listed)["entries"][0]["updatedAt"].is_string());

  EXPECT_TRUE(
      bridge::conversation_catalog(testing::host_call(app), "inspect", "home", {"--conversation-id", *id}).ok());
  // The id is real but belongs to home. Asking for it under orchard must fail like an unknown one.
  EXPECT_EQ(
      text(bridge::conversation_catalog(testing::host_call(app), "inspect", "orchard", {"--conversation-id", *id})),
      kRejected);
  Result<ordered_json> renamed = bridge::conversation_catalog(testing::host_call(app), "rename", "home",
                                                              {"--conversation-id", *id, "--title", "Tomatoes"});
  ASSERT_TRUE(renamed.ok()) << renamed.error();
  EXPECT_EQ((*renamed)["title"], "Tomatoes");
  Result<ordered_json> rebound =
      bridge::conversation_catalog(testing::host_call(app), "rebind-journey", "orchard", {"--conversation-id", *id});
  ASSERT_TRUE(rebound.ok()) << rebound.error();
  EXPECT_EQ((*rebound)["rebound"], true);
  EXPECT_EQ((*rebound)["previousJourneyId"], "home");
  // The conversation was the only one under home, so an empty list shows that it was moved, not
  // copied.
  EXPECT_EQ((*bridge::conversation_catalog(testing::host_call(app), "catalog", "home", {"--limit", "5"}))["entries"],
            ordered_json::array());
}

}  // namespace
}  // namespace quillmar
