// The home setup flow as the page drives it: the harness with the host
// program the build staged.
#include <gtest/gtest.h>

#include <filesystem>

#include "home_setup/home_setup_fixture.h"
#include "main/harness_fixture.h"

namespace quillmar::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Both helpers build a whole reply, so a test can compare everything the harness answers in one
// step; a stray extra key would fail as surely as a wrong sentence.
json ok(json result) { return {{"ok", true}, {"result", std::move(result)}}; }
json error(std::string text) { return {{"ok", false}, {"error", std::move(text)}}; }

// The harness is a member, and gtest builds a new fixture for each test, so a home bound by one
// test is not bound in the next. Several tests rely on starting out as "unbound".
class HomeSetupHarnessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init_process(); }

  // Expected paths are compared as text and the answers hold resolved paths, so links in the
  // harness folder must be resolved first. The folder has to exist for this to work.
  fs::path home() const { return fs::canonical(harness.home()); }
  // Asks the harness again instead of relying on the reply to the command that bound the home, so
  // it shows what was really kept.
  json bound_home() { return harness.invoke("inspect_runtime_channel")["result"]["solvanHome"]; }

  HarnessProcess harness;
};

TEST_F(HomeSetupHarnessTest, CreatesAMarkedHomeAndBindsIt) {
  EXPECT_EQ(harness.invoke("inspect_runtime_channel")["result"]["status"], "unbound");
  json created = harness.invoke("create_solvan_home", {{"userName", "ada"}});
  ASSERT_EQ(created["ok"], true) << created;
  const fs::path ada = home() / "Solvan Homes" / "ada";
  EXPECT_EQ(created["result"]["solvanHome"], ada.string());
  EXPECT_EQ(created["result"]["solvanUser"], "ada");
  EXPECT_EQ(created["result"]["dbPath"], (ada / "memory.db").string());
  EXPECT_TRUE(fs::is_regular_file(ada / "memory.db"));
  EXPECT_TRUE(fs::is_regular_file(ada / ".solvan-desktop" / "home.json"));

  json channel = harness.invoke("inspect_runtime_channel")["result"];
  EXPECT_EQ(channel["status"], "validated");
  EXPECT_EQ(channel["solvanHome"], ada.string());

  // The new home's root Journey is there for the page to build on.
  json inspected = harness.invoke("inspect_home_for_adoption", {{"homePath", ada.string()}});
  EXPECT_EQ(inspected["result"]["marked"], true) << inspected;
  // The name is taken by the home made above, so the same request now fails; the comparison covers
  // the whole reply.
  EXPECT_EQ(harness.invoke("create_solvan_home", {{"userName", "ada"}}),
            error(ada.string() + " already exists. Choose another name or another folder."));
}

TEST_F(HomeSetupHarnessTest, InspectsAndAdoptsUnmarkedHomes) {
  const fs::path older = home() / "older";
  const fs::path current = home() / "current";
  // The number sets how far the database has come: with 3, migrations 0004 and 0005 are still
  // pending. With 0 the home reads as current, so 0 does not mean an empty database.
  make_unmarked_home(older, 3);
  make_unmarked_home(current, 0);

  json report = harness.invoke("inspect_home_for_adoption", {{"homePath", older.string()}});
  ASSERT_EQ(report["ok"], true) << report;
  EXPECT_EQ(report["result"]["homePath"], older.string());
  EXPECT_EQ(report["result"]["dbPath"], (older / "memory.db").string());
  EXPECT_EQ(report["result"]["marked"], false);
  EXPECT_EQ(report["result"]["report"]["state"], "pending");
  EXPECT_EQ(report["result"]["report"]["coreVersion"], "0.2.0");
  json pending = report["result"]["report"]["pending"];
  EXPECT_EQ(pending, json({"0004_personas", "0005_context_deliveries"}));
  EXPECT_EQ(report["result"]["contents"],
            json({{"journeys", 0}, {"conversations", 0}, {"memories", 0}, {"personas", 0}}));

  // Adoption takes back the pending list that the inspection gave, so the user agrees to exactly
  // the work that was shown.
  json adopted = harness.invoke("adopt_solvan_home", {{"homePath", older.string()}, {"expectedPending", pending}});
  ASSERT_EQ(adopted["ok"], true) << adopted;
  EXPECT_EQ(adopted["result"]["solvanHome"], older.string());
  EXPECT_EQ(bound_home(), older.string());
  // Adoption writes the marker, so the same inspection that said false above now says true.
  EXPECT_EQ(harness.invoke("inspect_home_for_adoption", {{"homePath", older.string()}})["result"]["marked"], true);

  json current_report = harness.invoke("inspect_home_for_adoption", {{"homePath", current.string()}})["result"];
  EXPECT_EQ(current_report["report"]["state"], "current");
  // A current home has nothing pending, so the matching list is empty. The older home is still
  // bound here, so this also shows an adoption replacing an earlier binding.
  adopted = harness.invoke("adopt_solvan_home", {{"homePath", current.string()}, {"expectedPending", json::array()}});
  ASSERT_EQ(adopted["ok"], true) << adopted;
  EXPECT_EQ(bound_home(), current.string());
}

TEST_F(HomeSetupHarnessTest, RefusedAdoptionsSaySo) {
  const fs::path older = home() / "older";
  make_unmarked_home(older, 3);
  const fs::path empty = home() / "empty";
  fs::create_directories(empty);
  const fs::path repository = home() / "code" / "home";
  make_unmarked_home(repository, 3);
  // The .git folder sits beside the home, not in it, so the check has to look at the folders above
  // the one chosen.
  fs::create_directories(home() / "code" / ".git");
  // The link leads to a home that could be adopted, so only its being a link can cause the
  // refusal.
  fs::create_symlink(older, home() / "older-link");
  const fs::path marked = home() / "marked";
  make_unmarked_home(marked, 0);
  write_marker(marked, "marked-home-01");

  struct Case {
    fs::path home;
    json expected;
    std::string adoption;
  };
  // Each row gives one reason to refuse. The repository and link rows send the right pending list,
  // so the location alone stops them. The older home is sent an empty list while two migrations
  // are pending. The marked home is current, so its empty list fits and only the marker stands in
  // the way.
  const Case cases[] = {
      {empty, {"0004_personas"}, empty.string() + " holds no Solvan database. Choose the folder that holds memory.db."},
      {older, json::array(),
       "This home changed since you looked at it, so nothing was done. Choose it again to see it as it is now."},
      {repository,
       {"0004_personas", "0005_context_deliveries"},
       repository.string() +
           " is inside a code repository, such as a Solvan installation. Choose the home folder itself."},
      {home() / "older-link",
       {"0004_personas", "0005_context_deliveries"},
       "That folder can't be opened as a Solvan home: it must exist and not be a link. Choose another."},
      {marked, json::array(), "This home is already a Quillmar home. Choose it again to open it."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(harness.invoke("adopt_solvan_home", {{"homePath", c.home.string()}, {"expectedPending", c.expected}}),
              error(c.adoption))
        << c.home;
    // All rows share one harness, so this is checked after each; a binding left by one row would
    // otherwise spoil the next.
    EXPECT_EQ(harness.invoke("inspect_runtime_channel")["result"]["status"], "unbound") << c.home;
  }
  // Inspection refuses a home in a repository with the same sentence, so the page hears of it
  // before it offers adoption.
  EXPECT_EQ(harness.invoke("inspect_home_for_adoption", {{"homePath", repository.string()}}),
            error(repository.string() +
                  " is inside a code repository, such as a Solvan installation. Choose the home folder itself."));
  // The older home was named directly and through the link, and neither refusal may leave a marker
  // folder behind.
  EXPECT_FALSE(fs::exists(older / ".solvan-desktop"));
}

TEST_F(HomeSetupHarnessTest, BindsOnlyCurrentMarkedHomes) {
  const fs::path older = home() / "older";
  make_unmarked_home(older, 3);
  // A marker alone is not enough: this home has one, yet two migrations are pending, so binding
  // refuses it.
  write_marker(older, "older-home-01");
  EXPECT_EQ(harness.invoke("bind_solvan_home", {{"homePath", older.string()}}),
            error("This Solvan home reads as pending, not current. Quillmar does not migrate a home yet."));
  EXPECT_EQ(harness.invoke("inspect_runtime_channel")["result"]["status"], "unbound");

  const fs::path marked = home() / "marked";
  make_unmarked_home(marked, 0);
  write_marker(marked, "marked-home-01");
  // The same steps with a current database succeed, which shows that the state of the database
  // caused the refusal above.
  json bound = harness.invoke("bind_solvan_home", {{"homePath", marked.string()}});
  ASSERT_EQ(bound["ok"], true) << bound;
  EXPECT_EQ(bound_home(), marked.string());
}

TEST_F(HomeSetupHarnessTest, ThePickerAnswersWhatTheUserChose) {
  const fs::path chosen = home() / "chosen";
  fs::create_directories(chosen);
  // Answers are used up in order, one for each picker shown: first the folder, then null for a
  // cancelled picker. If the unsupported kind below took one, the solvanHome request would get
  // null instead of the folder.
  ASSERT_EQ(harness.post("/control/dialog-answers", json{{"answers", {chosen.string(), nullptr}}}.dump()).status, 200);
  // An unsupported kind shows no picker, so it takes no answer.
  EXPECT_EQ(harness.invoke("choose_runtime_directory", {{"kind", "elsewhere"}}),
            error("Runtime directory kind is unsupported."));
  EXPECT_EQ(harness.invoke("choose_runtime_directory", {{"kind", "solvanHome"}}), ok(chosen.string()));
  // Cancelling is a successful answer with a null result, not an error.
  EXPECT_EQ(harness.invoke("choose_runtime_directory", {{"kind", "homeFolder"}}), ok(nullptr));
}

}  // namespace
}  // namespace quillmar::testing
