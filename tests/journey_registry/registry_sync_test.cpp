/*
 * Exercises the commands that load, refresh and change the local Journey registry, a file that
 * mirrors the tree held by the Solvan host. A change is checked locally, sent to the host as a
 * method call, and the tree in the answer is validated before it replaces the file; a failure on
 * the way leaves the file as it was. The first fixture scripts the host's answers, so requests can
 * be inspected and bad trees returned. The second runs create, delete and load against a real
 * host.
 */
#include "journey_registry/registry_sync.h"

#include <filesystem>
#include <string>

#include "gtest/gtest.h"
#include "journey_thread/journey_fixture.h"
#include "solvan_host_bridge/journey_calls.h"
#include "solvan_host_bridge/scripted_host.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

const std::string kMalformed = "Journey mutation request is malformed.";

// Builds a flat tree in the host's answer format, so "home" becomes a root with the name "Journey
// home". Repeated ids are kept as separate roots, which the duplicate id case relies on.
ordered_json tree_of(std::initializer_list<const char*> ids) {
  ordered_json roots = ordered_json::array();
  for (const char* id : ids) roots.push_back({{"id", id}, {"name", std::string("Journey ") + id}});
  return {{"roots", roots}, {"findings", ordered_json::array()}};
}

// Starts from a valid request and lets `extra` change it: a key already present is overwritten in
// place, a new one is appended. The same helper can thus give a wrong schema version or an
// unexpected member.
std::string envelope(const std::string& operation, ordered_json payload, ordered_json extra = ordered_json::object()) {
  ordered_json e = {{"schemaVersion", "solvan.journey-mutation@1.0"}, {"operation", operation}, {"payload", payload}};
  for (auto& [key, value] : extra.items()) e[key] = value;
  return e.dump();
}

class JourneyRegistryScripted : public testing::BoundHomeFixture {
 protected:
  void SetUp() override {
    BoundHomeFixture::SetUp();
    // The app looks up its host through this function, so replacing it after the base setup sends
    // later host calls to the scripted one.
    app.states().solvan_host.resources = [this]() -> Result<fs::path> { return host.resources(); };
  }

  Result<ordered_json> mutate(const std::string& active, const std::string& request,
                              std::optional<std::string> replacement = std::nullopt) {
    nlohmann::json args = {{"activeJourneyId", active}, {"requestJson", request}};
    // Without a replacement the argument is left out altogether, not sent as null.
    if (replacement) args["replacementJourneyId"] = *replacement;
    return run("mutate_journey_registry", args);
  }
  // The published registry. A rejected call must not create or alter it.
  fs::path registry_file() const { return state / "journey-registry.json"; }

  testing::ScriptedHost host;
};

TEST_F(JourneyRegistryScripted, RefreshPublishesTheHostTreeAndLoadReturnsIt) {
  // Loading before the first refresh is not an error; the answer is null, which tells a caller
  // that there is no registry yet.
  Result<ordered_json> nothing = run("load_journey_registry", nlohmann::json::object());
  ASSERT_TRUE(nothing.ok()) << nothing.error();
  EXPECT_TRUE(nothing->is_null());

  host.answer("readJourneyTree", tree_of({"home", "garden"}));
  Result<ordered_json> refreshed = run("refresh_journey_registry", nlohmann::json::object());
  ASSERT_TRUE(refreshed.ok()) << refreshed.error();
  ASSERT_TRUE(refreshed->is_string());
  EXPECT_EQ(read_file(registry_file()), refreshed->get<std::string>());
  // The comparison covers the full parameters, so the database path must be the sole member sent.
  EXPECT_EQ(host.last_params(), R"({"dbPath":")" + (solvan_home / "memory.db").string() + R"("})");
  ordered_json document = ordered_json::parse(refreshed->get<std::string>());
  EXPECT_EQ(document["roots"].size(), 2u);
  // The host has to send findings along with the roots, but they are left out of the published
  // document.
  EXPECT_FALSE(document.contains("findings"));

  // Load hands back the file's text as it is. Text that is not JSON shows that nothing is parsed
  // on the way.
  write_file(registry_file(), "not validated on load");
  Result<ordered_json> loaded = run("load_journey_registry", nlohmann::json::object());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(*loaded, "not validated on load");
}

// Covers an answer of the wrong shape, a refusal by the host and a home that is no longer bound.
TEST_F(JourneyRegistryScripted, ARefreshThatFailsWritesNothing) {
  host.answer("readJourneyTree", {{"findings", ordered_json::array()}});
  Result<ordered_json> refreshed = run("refresh_journey_registry", nlohmann::json::object());
  ASSERT_FALSE(refreshed.ok());
  EXPECT_EQ(refreshed.error(), "Solvan returned a Journey tree without roots.");

  host.refuse("readJourneyTree", "HomeError", "locked");
  refreshed = run("refresh_journey_registry", nlohmann::json::object());
  ASSERT_FALSE(refreshed.ok());
  EXPECT_EQ(refreshed.error().rfind("Could not refresh Journeys from Solvan: ", 0), 0u) << refreshed.error();
  // Checked after both failures, and no refresh has succeeded before, so the file must not exist
  // at all.
  EXPECT_FALSE(fs::exists(registry_file()));

  // Without the binding file both commands fail for the same reason, but load wraps the text in
  // its own prefix while refresh passes it on bare.
  fs::remove(binding_path());
  refreshed = run("refresh_journey_registry", nlohmann::json::object());
  ASSERT_FALSE(refreshed.ok());
  EXPECT_EQ(refreshed.error(), "Quillmar is unbound. Choose a Solvan home made for Quillmar.");
  EXPECT_EQ(run("load_journey_registry", nlohmann::json::object()).error(),
            "Could not resolve app data directory: Quillmar is unbound. Choose a Solvan home made for Quillmar.");
}

// Each case must be turned down with its own error before a host call is made, which the empty
// request list at the end confirms.
TEST_F(JourneyRegistryScripted, MalformedRequestsAndTheDeleteGuardNeverReachTheHost) {
  fs::create_directories(state / "journey-threads");
  // Presence alone blocks a deletion: the document here is an empty object, and the conversation
  // directory below has no entries.
  write_file(state / "journey-threads" / "threaded.json", "{}");
  fs::create_directories(state / "dedicated-journey-conversations" / "talked");
  // The existence test follows links, so a link to a missing target counts as no history.
  fs::create_symlink(root / "missing", state / "dedicated-journey-conversations" / "dangling");

  const std::string history = "Journey cannot be deleted because dedicated conversation history exists.";
  const ordered_json del = {{"journeyId", "garden"}};
  struct Case {
    std::string name;
    std::string active;
    std::string request;
    std::optional<std::string> replacement;
    std::string error;
  };
  // The order of the checks shows in the cases. "threaded" is active and has a valid replacement,
  // yet the history error wins, so history is looked at before the active rule. The duplicate
  // member is written as raw text because a JSON object built in code would hold the key once.
  const Case cases[] = {
      {"not JSON", "home", "{", std::nullopt, kMalformed},
      {"a duplicate member", "home",
       R"({"schemaVersion":"solvan.journey-mutation@1.0","operation":"delete_journey","operation":"delete_journey","payload":{"journeyId":"g"}})",
       std::nullopt, kMalformed},
      {"an extra member", "home", envelope("delete_journey", del, {{"extra", 1}}), std::nullopt, kMalformed},
      {"another schema", "home", envelope("delete_journey", del, {{"schemaVersion", "solvan.journey-mutation@2.0"}}),
       std::nullopt, kMalformed},
      {"an unknown operation", "home", envelope("rename_journey", del), std::nullopt, kMalformed},
      {"a payload member outside the list", "home", envelope("delete_journey", {{"journeyId", "g"}, {"name", "x"}}),
       std::nullopt, kMalformed},
      {"a payload that is a list", "home", envelope("delete_journey", ordered_json::array()), std::nullopt, kMalformed},
      {"a numeric deletion target", "home", envelope("delete_journey", {{"journeyId", 5}}), std::nullopt,
       "Journey deletion target is missing."},
      {"an unsafe deletion target", "home", envelope("delete_journey", {{"journeyId", "../x"}}), std::nullopt,
       "Journey id contains unsupported characters."},
      {"a thread document", "home", envelope("delete_journey", {{"journeyId", "threaded"}}), std::nullopt, history},
      {"the active one with a thread", "threaded", envelope("delete_journey", {{"journeyId", "threaded"}}), "home",
       history},
      {"dedicated conversations", "home", envelope("delete_journey", {{"journeyId", "talked"}}), std::nullopt, history},
      {"a dangling link counts as absent, so the active rule decides", "dangling",
       envelope("delete_journey", {{"journeyId", "dangling"}}), std::nullopt,
       "Deleting the active Journey requires an explicit replacement Journey."},
      {"the active one without a replacement", "garden", envelope("delete_journey", del), std::nullopt,
       "Deleting the active Journey requires an explicit replacement Journey."},
      {"the active one replaced by itself", "garden", envelope("delete_journey", del), "garden",
       "Replacement Journey authority is invalid."},
      {"an unsafe replacement", "garden", envelope("delete_journey", del), "gar den",
       "Journey id contains unsupported characters."},
  };
  for (const Case& c : cases) {
    Result<ordered_json> answer = mutate(c.active, c.request, c.replacement);
    ASSERT_FALSE(answer.ok()) << c.name;
    EXPECT_EQ(answer.error(), c.error) << c.name;
  }
  EXPECT_TRUE(host.requests().empty());
  EXPECT_FALSE(fs::exists(registry_file()));
}

// Shows how a request is translated: the operation selects the host method, and the payload
// becomes that method's request.
TEST_F(JourneyRegistryScripted, AChangeIsForwardedAndItsTreePublished) {
  struct Case {
    std::string name;
    std::string active;
    std::string request;
    std::optional<std::string> replacement;
    std::string method;
    std::string params;
  };
  // Clearing a path turns into setting it to null, and a move without a parent sends parentId as
  // null. A requestId is accepted in the envelope but not forwarded. The replacement "ignored" is
  // not in the returned tree and does no harm, because the deleted Journey is not the active one.
  const Case cases[] = {
      {"clear a path", "home", envelope("clear_project_path", {{"journeyId", "garden"}}, {{"requestId", "r-1"}}),
       std::nullopt, "setJourneyProjectPath", R"({"journeyId":"garden","projectPath":null})"},
      {"move to the top", "home", envelope("move_journey", {{"journeyId", "garden"}, {"position", 0}}), std::nullopt,
       "moveJourney", R"({"journeyId":"garden","position":0,"parentId":null})"},
      {"delete another", "home", envelope("delete_journey", {{"journeyId", "orchard"}}), "ignored", "deleteJourney",
       R"({"journeyId":"orchard"})"},
      {"delete the active one", "orchard", envelope("delete_journey", {{"journeyId", "orchard"}}), "garden",
       "deleteJourney", R"({"journeyId":"orchard"})"},
  };
  for (const Case& c : cases) {
    // The tree holds both "home" and "garden", so the Journey selected after the change is found
    // in each case. For the last one that is the replacement, since the active Journey is being
    // deleted.
    host.answer(c.method, {{"journey", {{"id", "garden"}}}, {"tree", tree_of({"home", "garden"})}});
    Result<ordered_json> answer = mutate(c.active, c.request, c.replacement);
    ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.error();
    EXPECT_EQ(host.requests().back()["method"], c.method) << c.name;
    EXPECT_EQ(write_compact(host.requests().back()["params"]["request"]), c.params) << c.name;
    ordered_json result = ordered_json::parse(answer->get<std::string>());
    ASSERT_EQ(result.size(), 1u);
    // The file must hold exactly the compact text of the registry that was returned, so the caller
    // and a later load see the same document.
    EXPECT_EQ(write_compact(result["registry"]), read_file(registry_file())) << c.name;
  }
}

// Even when the host has answered a deletion, its tree is published only if it is valid and
// contains the Journey to be selected next.
TEST_F(JourneyRegistryScripted, AnAnswerWithoutTheSelectedJourneyKeepsTheLocalRegistry) {
  host.answer("readJourneyTree", tree_of({"home", "garden"}));
  ASSERT_TRUE(run("refresh_journey_registry", nlohmann::json::object()).ok());
  // A good registry is published first, so "unchanged" means the old content is still there and
  // not merely that no file appeared.
  const std::optional<std::string> before = read_file(registry_file());

  struct Case {
    std::string name;
    ordered_json answer;
    std::optional<std::string> replacement;
    std::string error;
  };
  // The first tree is valid but lacks "orchard", the replacement. The last contains "home", the
  // replacement, but twice, so finding the selected id is not enough.
  const Case cases[] = {
      {"the replacement is gone",
       {{"tree", tree_of({"home"})}},
       "orchard",
       "Mutated registry does not contain the selected Journey authority."},
      {"no tree",
       {{"deletedJourneyId", "garden"}},
       "home",
       "Solvan answered a Journey change without the Journey tree."},
      {"a tree without findings",
       {{"tree", {{"roots", ordered_json::array()}}}},
       "home",
       "Solvan returned a Journey tree without findings."},
      {"an invalid tree",
       {{"tree", tree_of({"home", "home"})}},
       "home",
       "Refreshed Journey registry contains duplicate ids."},
  };
  for (const Case& c : cases) {
    host.answer("deleteJourney", c.answer);
    Result<ordered_json> answer =
        mutate("garden", envelope("delete_journey", {{"journeyId", "garden"}}), c.replacement);
    ASSERT_FALSE(answer.ok()) << c.name;
    EXPECT_EQ(answer.error(), c.error) << c.name;
    EXPECT_EQ(read_file(registry_file()), before) << c.name;
  }

  // Here the host refuses the call itself. Its code unknown_journey is turned into a sentence for
  // the user, without the prefix a refused refresh gets.
  host.refuse("deleteJourney", "JourneyCallRejectedError", "unknown_journey");
  Result<ordered_json> refused = mutate("home", envelope("delete_journey", {{"journeyId", "garden"}}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Journey no longer exists in Solvan.");
}

// ---- Against the host the build staged ----

class JourneyRegistryRealHost : public testing::HomeSetupFixture {
 protected:
  void SetUp() override {
    HomeSetupFixture::SetUp();
    // A failure inside create_home would not end SetUp by itself; the macro does that.
    ASSERT_NO_FATAL_FAILURE(create_home());
  }
  Result<ordered_json> mutate(const std::string& active, const std::string& request,
                              std::optional<std::string> replacement = std::nullopt) {
    nlohmann::json args = {{"activeJourneyId", active}, {"requestJson", request}};
    if (replacement) args["replacementJourneyId"] = *replacement;
    return run("mutate_journey_registry", args);
  }
};

// Follows one Journey through creation, a blocked deletion and a real one, comparing the registry
// with the home's tree on the way.
TEST_F(JourneyRegistryRealHost, TheRegistryFollowsTheHomesTree) {
  Result<ordered_json> refreshed = run("refresh_journey_registry", nlohmann::json::object());
  ASSERT_TRUE(refreshed.ok()) << refreshed.error();
  ordered_json document = ordered_json::parse(refreshed->get<std::string>());
  ASSERT_EQ(document["roots"].size(), 1u);
  // The id of the single root is read from the tree instead of being assumed, then serves as the
  // active Journey, the parent and the replacement.
  const std::string home = document["roots"][0]["id"];

  const std::string description = "Raised beds, paths and the compost corner";
  Result<ordered_json> created = mutate(
      home, envelope("create_journey",
                     {{"slug", "garden"}, {"name", "Garden"}, {"description", description}, {"parentId", home}}));
  ASSERT_TRUE(created.ok()) << created.error();
  ordered_json registry = ordered_json::parse(created->get<std::string>())["registry"];
  // The new Journey was created below the root, so the search has to go deeper than the top-level
  // list.
  EXPECT_TRUE(solvan_host_bridge::tree_contains(registry["roots"], "garden"));

  Result<std::filesystem::path> state = home_state_dir(app.homes());
  ASSERT_TRUE(state.ok());
  fs::create_directories(*state / "journey-threads");
  write_file(*state / "journey-threads" / "garden.json", "{}");
  // The request is otherwise valid, with an existing replacement for the active Journey, so the
  // thread document is the one reason left to refuse it.
  Result<ordered_json> guarded = mutate("garden", envelope("delete_journey", {{"journeyId", "garden"}}), home);
  ASSERT_FALSE(guarded.ok());
  EXPECT_EQ(guarded.error(), "Journey cannot be deleted because dedicated conversation history exists.");

  // The same request passes once the document is gone, so the history check looks at the disk
  // during the call and remembers nothing from the refusal.
  fs::remove(*state / "journey-threads" / "garden.json");
  Result<ordered_json> deleted = mutate("garden", envelope("delete_journey", {{"journeyId", "garden"}}), home);
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  registry = ordered_json::parse(deleted->get<std::string>())["registry"];
  EXPECT_FALSE(solvan_host_bridge::tree_contains(registry["roots"], "garden"));
  Result<ordered_json> loaded = run("load_journey_registry", nlohmann::json::object());
  ASSERT_TRUE(loaded.ok());
  // The registry returned by the last change and the one loaded from disk must agree, so a
  // deletion is published without a separate refresh.
  EXPECT_EQ(ordered_json::parse(loaded->get<std::string>()), registry);
}

}  // namespace
}  // namespace quillmar
