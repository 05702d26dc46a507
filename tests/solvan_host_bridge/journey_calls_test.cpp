/*
 * Follows a Journey change from its JSON envelope to the host and back. journey_call turns an
 * envelope into a method name and params or refuses it, and request_journey sends those for the
 * bound home and words a refusal as a sentence. The early tests feed tables to these helpers with
 * no host. The middle ones set a scripted host's reply, and at times the binding, before each
 * call, and the last drives the staged host against a home made in SetUp. Results are mostly
 * compared as exact text, so changed wording or member order breaks a test.
 */
#include "solvan_host_bridge/journey_calls.h"

#include <functional>
#include <string>

#include "common/fake_desktop.h"
#include "gtest/gtest.h"
#include "home_setup/home_setup_fixture.h"
#include "main/app_calls.h"
#include "solvan_host_bridge/conversation_calls.h"
#include "solvan_host_bridge/scripted_host_fixture.h"
#include "solvan_host_bridge/solvan_host_bridge.h"
#include "support/process_init.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
namespace bridge = solvan_host_bridge;
using E = SolvanHostError;

const std::string kMalformed(bridge::kJourneyMutationMalformed);

// Builds the four-member shape that journey_call accepts. The braces become a JSON object because
// each inner pair starts with a string, and ordered_json keeps the members in the order written.
ordered_json envelope(ordered_json operation, ordered_json payload) {
  return {{"schemaVersion", "solvan.journey-mutation@1.0"},
          {"requestId", "req-1"},
          {"operation", std::move(operation)},
          {"payload", std::move(payload)}};
}

// The expected text holds either the accepted call or the refusal, so an envelope that is wrongly
// accepted shows its method and params in the failure message.
TEST(JourneyCallEnvelope, OnlyTheFixedShapeBecomesAHostCall) {
  struct Case {
    std::string name;
    ordered_json envelope;
    std::string call;  // "method params", or the sentence
  };
  // Takes the envelope by value, so the shared baseline stays intact. A key already present is
  // overwritten and a new one is appended: "extra" makes a fifth member, while "payload" replaces
  // the old payload.
  auto with = [](ordered_json e, const char* key, ordered_json value) {
    e[key] = std::move(value);
    return e;
  };
  auto without = [](ordered_json e, const char* key) {
    e.erase(key);
    return e;
  };
  // Baseline for the one-change cases. The "delete" row shows that it is accepted as it stands, so
  // a refusal of a variant comes from the one member that was changed.
  const ordered_json del = envelope("delete_journey", {{"journeyId", "garden"}});
  // Accepted envelopes come first, refused ones after the blank line. Member names are checked
  // here but payload values are not: a numeric slug or a text position passes through for the host
  // to judge. Presence counts even for null, so clear_project_path with a null projectPath is
  // refused. A missing requestId is tolerated. Two operations gain a member: a move without
  // parentId sends null, and clearing a path becomes setJourneyProjectPath with a null
  // projectPath.
  const Case cases[] = {
      {"create",
       envelope("create_journey", {{"slug", "garden"}, {"name", "Garden"}, {"description", "d"}, {"position", 2}}),
       R"(addJourney {"slug":"garden","name":"Garden","description":"d","position":2})"},
      {"create with every member",
       envelope("create_journey", {{"slug", 1},
                                   {"name", nullptr},
                                   {"description", {}},
                                   {"parentId", "home"},
                                   {"position", "x"},
                                   {"projectPath", "/p"}}),
       R"(addJourney {"slug":1,"name":null,"description":null,"parentId":"home","position":"x","projectPath":"/p"})"},
      {"update", envelope("update_journey", {{"journeyId", "g"}, {"expectedUpdatedAt", "t"}, {"status", "paused"}}),
       R"(updateJourney {"journeyId":"g","expectedUpdatedAt":"t","status":"paused"})"},
      {"delete", del, R"(deleteJourney {"journeyId":"garden"})"},
      {"without requestId", without(del, "requestId"), R"(deleteJourney {"journeyId":"garden"})"},
      {"move without parent", envelope("move_journey", {{"journeyId", "g"}, {"position", 0}}),
       R"(moveJourney {"journeyId":"g","position":0,"parentId":null})"},
      {"move keeps its parent", envelope("move_journey", {{"journeyId", "g"}, {"position", 0}, {"parentId", "home"}}),
       R"(moveJourney {"journeyId":"g","position":0,"parentId":"home"})"},
      {"set path", envelope("set_project_path", {{"journeyId", "g"}, {"projectPath", "/src"}}),
       R"(setJourneyProjectPath {"journeyId":"g","projectPath":"/src"})"},
      {"clear path", envelope("clear_project_path", {{"journeyId", "g"}}),
       R"(setJourneyProjectPath {"journeyId":"g","projectPath":null})"},

      {"a fifth member", with(del, "extra", 1), kMalformed},
      {"no schema version", without(del, "schemaVersion"), kMalformed},
      {"another schema version", with(del, "schemaVersion", "solvan.journey-mutation@1.1"), kMalformed},
      {"a numeric schema version", with(del, "schemaVersion", 1.0), kMalformed},
      {"payload an array", with(del, "payload", ordered_json::array({"garden"})), kMalformed},
      {"payload null", with(del, "payload", nullptr), kMalformed},
      {"no payload", without(del, "payload"), kMalformed},
      {"no operation", without(del, "operation"), kMalformed},
      {"unknown operation", with(del, "operation", "rename_journey"), kMalformed},
      {"operation not a string", with(del, "operation", 3), kMalformed},
      {"not an object", ordered_json::array({del}), kMalformed},
      {"update without expectedUpdatedAt", envelope("update_journey", {{"journeyId", "g"}}), kMalformed},
      {"update with a slug",
       envelope("update_journey", {{"journeyId", "g"}, {"expectedUpdatedAt", "t"}, {"slug", "s"}}), kMalformed},
      {"create without description", envelope("create_journey", {{"slug", "g"}, {"name", "G"}}), kMalformed},
      {"set path without a path", envelope("set_project_path", {{"journeyId", "g"}}), kMalformed},
      {"clear path naming a path", envelope("clear_project_path", {{"journeyId", "g"}, {"projectPath", nullptr}}),
       kMalformed},
      {"delete with a position", envelope("delete_journey", {{"journeyId", "g"}, {"position", 1}}), kMalformed},
  };
  for (const Case& c : cases) {
    Result<bridge::JourneyCall> call = bridge::journey_call(c.envelope);
    // Folds both outcomes into one string, for example "deleteJourney" plus a space plus the
    // compact params, to match the single expected column.
    EXPECT_EQ(call.ok() ? call->method + " " + write_compact(call->params) : call.error(), c.call) << c.name;
  }
}

// The wording depends on the error name together with the reason; errors of other kinds keep their
// general description.
TEST(JourneyCallRefusals, ReasonsBecomeSentences) {
  // The last member is the same "m" for each of these errors, so differences between the sentences
  // can come from the reason alone.
  auto journey = [](std::string reason) { return E{E::Rejected{"JourneyCallRejectedError", std::move(reason), "m"}}; };
  struct Case {
    E error;
    std::string sentence;
  };
  // Carries a reason that would be worded specially under the Journey error name. Under this name
  // it must fall through to describe, which the table calls itself so that it doesn't repeat that
  // wording.
  const E other_name{E::Rejected{"ConversationCallRejectedError", "journey_not_empty:session_records", "m"}};
  const E timed_out{E::TimedOut{"deleteJourney", ""}};
  // Reasons match exactly, so a trailing space or a capital letter leads to the general refusal
  // sentence. After "journey_not_empty:" comes a comma-separated list whose underscores turn into
  // spaces: "session_records,turn_logs" reads "session records, turn logs".
  const Case cases[] = {
      {journey("journey_not_empty:session_records,turn_logs"),
       "Journey cannot be deleted because protected records remain: session records, turn logs."},
      {journey("journey_not_empty:child_journeys"),
       "Journey cannot be deleted because protected records remain: child journeys."},
      {journey("journey_not_empty:"), "Journey cannot be deleted because protected records remain: ."},
      {journey("invalid_name"), "Journey name is invalid."},
      {journey("invalid_path"), "Project path must be an existing folder, given as a full path, and not a link."},
      {journey("invalid_status"), "Journey status must be active, paused, completed or planned."},
      {journey("unknown_parent"), "The selected parent Journey no longer exists."},
      {journey("invalid_parent"), "A Journey cannot be moved under itself or one of its own Journeys."},
      {journey("journey_changed"), "Journeys changed in Solvan. Reload the tree and try again."},
      {journey("unknown_journey"), "Journey no longer exists in Solvan."},
      {journey("invalid_position"), "Journey position is invalid for the selected parent."},
      {journey("invalid_description"), "Journey description must be 20 to 4,000 characters."},
      {journey("invalid_or_duplicate_slug"), "Journey slug is invalid or already exists."},
      {journey("invalid_name "), "Solvan refused the Journey change."},
      {journey("Invalid_name"), "Solvan refused the Journey change."},
      {journey("last_journey"), "Solvan refused the Journey change."},
      {journey(""), "Solvan refused the Journey change."},
      {other_name, describe(other_name)},
      {timed_out, describe(timed_out)},
      {E{E::HomeNotMarked{"/h is not a marked 0.3 home."}}, "/h is not a marked 0.3 home."},
  };
  for (const Case& c : cases) EXPECT_EQ(bridge::describe_journey_refusal(c.error), c.sentence) << diagnostic(c.error);
}

TEST(JourneyCallTree, FindsAnIdAtAnyDepth) {
  // Mixes sound nodes with odd ones: a numeric id, a bare string among the children, and a
  // children member that is an object instead of an array.
  const ordered_json tree = ordered_json::parse(R"([
    {"id": "home", "children": [
      {"id": "garden", "children": [
        {"id": "beds", "children": [{"id": "tomatoes"}]}]},
      {"id": 7, "children": [{"id": "under-a-number"}]},
      "not a node",
      {"id": "loose", "children": {"id": "in-an-object"}}]},
    {"id": "second-root"}])");
  struct Case {
    ordered_json tree;
    std::string id;
    bool found;
  };
  // A numeric id doesn't match the text "7", yet the search still goes down into that node's
  // children. Children held in an object are not searched, and neither is a top level that is not
  // an array. Matching is case-sensitive, and an empty id is not found.
  const Case cases[] = {
      {tree, "tomatoes", true},
      {tree, "beds", true},
      {tree, "second-root", true},
      {tree, "under-a-number", true},
      {tree, "7", false},
      {tree, "in-an-object", false},
      {tree, "not a node", false},
      {tree, "Tomatoes", false},
      {tree, "", false},
      {tree[0], "home", false},  // an object, not an array of nodes
      {ordered_json(nullptr), "home", false},
      {ordered_json::array(), "home", false},
  };
  for (const Case& c : cases) EXPECT_EQ(bridge::tree_contains(c.tree, c.id), c.found) << c.id;
}

TEST(JourneyCallTree, ADeepTreeIsSearched) {
  ordered_json tree = ordered_json::array({{{"id", "leaf"}}});
  // Each pass wraps the tree so far in a new parent, so n0 sits directly above the leaf, n399 is
  // the root and the leaf lies 401 levels down. Looking for "missing" forces a walk through the
  // whole chain.
  for (int i = 0; i < 400; ++i) tree = ordered_json::array({{{"id", "n" + std::to_string(i)}, {"children", tree}}});
  EXPECT_TRUE(bridge::tree_contains(tree, "leaf"));
  EXPECT_FALSE(bridge::tree_contains(tree, "missing"));
}

// ---- Against a scripted host, with a bound home ----

using JourneyCallScriptedTest = testing::ScriptedHostTest;

// Covers success, refusal and no bound home in turn, reusing one result variable. The params
// travel under "request", with the bound home's database path beside them.
TEST_F(JourneyCallScriptedTest, RequestJourneyWrapsTheParamsForTheBoundHome) {
  host.answer("deleteJourney", {{"deletedJourneyId", "garden"}, {"tree", ordered_json::array()}});
  Result<ordered_json> deleted =
      bridge::request_journey(testing::host_call(app), "deleteJourney", {{"journeyId", "garden"}});
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_EQ(write_compact(*deleted), R"({"deletedJourneyId":"garden","tree":[]})");
  EXPECT_EQ(host.last_params(), R"({"request":{"journeyId":"garden"},"dbPath":"/homes/one/memory.db"})");

  // The same reason as in the refusal table, now sent by the host, shows that request_journey
  // returns the Journey sentence and not the general description.
  host.refuse("deleteJourney", "JourneyCallRejectedError", "journey_not_empty:session_records,turn_logs");
  deleted = bridge::request_journey(testing::host_call(app), "deleteJourney", {{"journeyId", "garden"}});
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error(), "Journey cannot be deleted because protected records remain: session records, turn logs.");

  // Counted before the binding is cleared. An equal count afterwards proves that the unbound
  // request failed without reaching the host.
  const size_t sent = host.requests().size();
  binding = std::optional<MarkedHome>();
  deleted = bridge::request_journey(testing::host_call(app), "deleteJourney", {{"journeyId", "garden"}});
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error(), bridge::kUnbound);
  EXPECT_EQ(host.requests().size(), sent);
}

// An answer counts only if it is an object with a non-empty string conversationId and the
// journeyId that was asked for. Otherwise the caller gets the no-authority text, even though the
// host reported success.
TEST_F(JourneyCallScriptedTest, EnsureConversationChecksTheAnswer) {
  const std::string authority(bridge::kNoConversationAuthority);
  struct Case {
    std::string name;
    // Run inside the loop just before the case's own call, because the cases all script the same
    // method.
    std::function<void()> script;
    std::string answer;
  };
  const Case cases[] = {
      {"answered",
       [&] {
         host.answer("ensureConversation", {{"conversationId", "conv-1"}, {"journeyId", "garden"}});
       },
       "conv-1"},
      {"empty id",
       [&] {
         host.answer("ensureConversation", {{"conversationId", ""}, {"journeyId", "garden"}});
       },
       authority},
      {"no id",
       [&] {
         host.answer("ensureConversation", {{"journeyId", "garden"}});
       },
       authority},
      {"numeric id",
       [&] {
         host.answer("ensureConversation", {{"conversationId", 5}, {"journeyId", "garden"}});
       },
       authority},
      {"another Journey",
       [&] {
         host.answer("ensureConversation", {{"conversationId", "conv-1"}, {"journeyId", "orchard"}});
       },
       authority},
      {"no Journey",
       [&] {
         host.answer("ensureConversation", {{"conversationId", "conv-1"}});
       },
       authority},
      {"not an object", [&] { host.answer("ensureConversation", "conv-1"); }, authority},
      {"refused", [&] { host.refuse("ensureConversation", "ConversationCallRejectedError", "journey_mismatch"); },
       "Solvan conversation provisioning did not complete. Solvan refused the request "
       "(ConversationCallRejectedError: journey_mismatch)."},
  };
  for (const Case& c : cases) {
    c.script();
    Result<std::string> id =
        bridge::ensure_conversation(testing::host_call(app), "/sessions/one.jsonl", "garden", "Planting");
    EXPECT_EQ(id.ok() ? *id : id.error(), c.answer) << c.name;
  }
  // Each case sends the same arguments, so looking at the last request is enough. It also pins the
  // fixed interface name that ensure_conversation adds.
  EXPECT_EQ(host.last_params(),
            R"({"request":{"interface":"quillmar","journeyId":"garden","sessionId":"/sessions/one.jsonl",)"
            R"("title":"Planting"},"dbPath":"/homes/one/memory.db"})");

  // Cleared after the table has run, since those cases need a bound home. The unbound text gets
  // the same provisioning prefix as a host refusal.
  binding = std::optional<MarkedHome>();
  Result<std::string> unbound =
      bridge::ensure_conversation(testing::host_call(app), "/sessions/one.jsonl", "garden", "Planting");
  ASSERT_FALSE(unbound.ok());
  EXPECT_EQ(unbound.error(), "Solvan conversation provisioning did not complete. " + std::string(bridge::kUnbound));
}

// ---- Against the host the build staged ----

class JourneyCallRealHostTest : public testing::HomeSetupFixture {
 protected:
  // A fatal failure inside create_home would leave only that function; the macro makes SetUp stop
  // too, and the test body is then skipped.
  void SetUp() override {
    HomeSetupFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(create_home());
  }

  // Joins the two stages: a malformed envelope returns before anything is sent, and the rest goes
  // to the host. Both report through the same error text, so one table can hold refusals from
  // either.
  Result<ordered_json> mutate(const ordered_json& envelope) {
    Result<bridge::JourneyCall> call = bridge::journey_call(envelope);
    if (!call) return Error{call.error()};
    return bridge::request_journey(testing::host_call(app), call->method, call->params);
  }
};

TEST_F(JourneyCallRealHostTest, MutatesTheTreeOfTheBoundHome) {
  // 41 characters long, inside the 20 to 4,000 the host accepts. The "too short" case below has 9.
  const std::string description = "Raised beds, paths and the compost corner";
  ASSERT_TRUE(
      mutate(envelope("create_journey",
                      {{"slug", "garden"}, {"name", "Garden"}, {"description", description}, {"parentId", "home"}}))
          .ok());
  ASSERT_TRUE(
      mutate(envelope("create_journey",
                      {{"slug", "beds"}, {"name", "Beds"}, {"description", description}, {"parentId", "garden"}}))
          .ok());
  // Read back from the host to see what was stored: beds is found below garden, which is below
  // home. The id "orchard" is confirmed absent because a later case deletes it as an unknown
  // Journey.
  Result<ordered_json> tree = bridge::request(testing::host_call(app), "readJourneyTree", ordered_json::object());
  ASSERT_TRUE(tree.ok()) << tree.error();
  EXPECT_TRUE(bridge::tree_contains((*tree)["roots"], "beds"));
  EXPECT_FALSE(bridge::tree_contains((*tree)["roots"], "orchard"));

  // Also prepares the first refusal below, which names this conversation as one of the records
  // that keep garden from being deleted.
  Result<std::string> conversation =
      bridge::ensure_conversation(testing::host_call(app), "/sessions/one.jsonl", "garden", "Planting");
  ASSERT_TRUE(conversation.ok()) << conversation.error();
  EXPECT_TRUE(bridge::is_solvan_identifier(*conversation)) << *conversation;

  struct Case {
    ordered_json envelope;
    std::string error;
  };
  // These rely on the state built above: garden has the child beds and a conversation, so deleting
  // it names both, and moving it under beds would form a loop. Each case must be refused, which
  // leaves both Journeys in place for the steps that follow. The last case is stopped by
  // journey_call and doesn't reach the host.
  const Case cases[] = {
      {envelope("delete_journey", {{"journeyId", "garden"}}),
       "Journey cannot be deleted because protected records remain: child journeys, conversations."},
      {envelope("move_journey", {{"journeyId", "garden"}, {"position", 0}, {"parentId", "beds"}}),
       "A Journey cannot be moved under itself or one of its own Journeys."},
      {envelope("create_journey", {{"slug", "garden"}, {"name", "Again"}, {"description", description}}),
       "Journey slug is invalid or already exists."},
      {envelope("create_journey", {{"slug", "short"}, {"name", "Short"}, {"description", "too short"}}),
       "Journey description must be 20 to 4,000 characters."},
      {envelope("set_project_path", {{"journeyId", "garden"}, {"projectPath", "relative"}}),
       "Project path must be an existing folder, given as a full path, and not a link."},
      {envelope("delete_journey", {{"journeyId", "orchard"}}), "Journey no longer exists in Solvan."},
      {envelope("delete_journey", {{"journeyId", "garden"}, {"slug", "garden"}}), kMalformed},
  };
  for (const Case& c : cases) {
    Result<ordered_json> answer = mutate(c.envelope);
    ASSERT_FALSE(answer.ok()) << c.envelope;
    EXPECT_EQ(answer.error(), c.error) << c.envelope;
  }

  // Moving without a parent makes the Journey a root; clearing its path works.
  Result<ordered_json> moved = mutate(envelope("move_journey", {{"journeyId", "beds"}, {"position", 0}}));
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_TRUE(mutate(envelope("clear_project_path", {{"journeyId", "beds"}})).ok());
  // Succeeds where deleting garden was refused, because beds has no child Journeys and the
  // conversation was opened on garden.
  EXPECT_TRUE(mutate(envelope("delete_journey", {{"journeyId", "beds"}})).ok());
}

}  // namespace
}  // namespace quillmar
