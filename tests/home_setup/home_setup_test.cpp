/*
 * Checks how a Solvan home is created, adopted, bound and picked, from the plain rules up to whole
 * commands. The rule tests pass tables of input straight to the functions that judge names, places
 * and host refusals. The command tests go through the app and then look at the binding and the
 * disk, because a refusal must leave both as they were. The picker tests put in their own desktop
 * and the scripted tests their own host, which lets them supply the exact answer a case needs.
 * Rows of a table often share one app, so what an earlier step bound or created still holds in
 * later ones.
 */
#include "home_setup/home_setup.h"

#include <future>

#include "common/scoped_env.h"
#include "home_setup/home_setup_fixture.h"
#include "solvan_home/home_binding.h"
#include "solvan_host_bridge/scripted_host.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using E = SolvanHostError;
using testing::HomeSetupFixture;
using testing::make_unmarked_home;
using testing::read_file;
using testing::write_marker;

// Every busy refusal is compared with this one sentence, whichever command or busy state led to
// it.
const std::string kBusy(kHomeSwitchBusy);

// A name is made of lowercase letters, digits and single inner hyphens, at most 80 characters
// long. The result is either a path or a sentence, with nothing created on disk.
TEST(HomeSetupRules, HomeNamesAndTheNewHomesFolder) {
  struct Case {
    std::string name;
    std::optional<std::string> folder;
    std::string expected;  // the path, or the sentence
  };
  const std::string bad_name(kHomeNameInvalid);
  const std::string relative(kHomeFolderNotAbsolute);
  // An absent folder and an empty one differ: without a folder, "ada" goes to "Solvan Homes" under
  // the user's home, while "" is refused as not absolute. A trailing slash is not doubled, so
  // "/srv/homes/" and "a" give "/srv/homes/a". The 80 and 81 letter names mark both sides of the
  // length limit.
  const Case cases[] = {
      {"ada", std::nullopt, "/home/u/Solvan Homes/ada"},
      {"ada-2", "/srv/homes", "/srv/homes/ada-2"},
      {"a", "/srv/homes/", "/srv/homes/a"},
      {"0-x-9", "/", "/0-x-9"},
      {std::string(80, 'a'), std::nullopt, "/home/u/Solvan Homes/" + std::string(80, 'a')},
      {std::string(81, 'a'), "code/app", bad_name},  // the name is judged before the folder
      {"", std::nullopt, bad_name},
      {"Ada", std::nullopt, bad_name},
      {"ada-", std::nullopt, bad_name},
      {"-ada", std::nullopt, bad_name},
      {"ada--lovelace", std::nullopt, bad_name},
      {"ada_lovelace", std::nullopt, bad_name},
      {"ada lovelace", std::nullopt, bad_name},
      {"ad\xc3\xa4", std::nullopt, bad_name},
      {"ada", "code/app", relative},
      {"ada", "", relative},
  };
  for (const Case& c : cases) {
    Result<fs::path> target = home_creation_target("/home/u", c.folder, c.name);
    // Path and sentence are folded into one string, so a case that succeeds where it should fail
    // shows up as a plain mismatch.
    EXPECT_EQ(target.ok() ? target->string() : target.error(), c.expected) << c.name;
  }
}

TEST(HomeSetupRules, DevelopmentBuildsKeepOutOfLoomHomes) {
  const std::string refusal =
      "This build of Quillmar is for development and does not open homes in .solvan-looms. Use a copy elsewhere.";
  struct Case {
    RuntimeChannel channel;
    std::string path;
    bool refused;
  };
  // The match is on a whole folder name and ignores case. ".Solvan-LOOMS" is therefore refused,
  // while ".solvan-looms-copy" and "x.solvan-looms" merely contain the name and pass. The folder
  // itself is refused as well as what lies in it, and the User channel is let through.
  const Case cases[] = {
      {RuntimeChannel::Development, "/home/u/.solvan-looms/ada", true},
      {RuntimeChannel::Evaluation, "/home/u/.Solvan-LOOMS/ada", true},
      {RuntimeChannel::Development, "/home/u/.solvan-looms", true},
      {RuntimeChannel::User, "/home/u/.solvan-looms/ada", false},
      {RuntimeChannel::Development, "/home/u/solvan-looms/ada", false},
      {RuntimeChannel::Development, "/home/u/.solvan-looms-copy/ada", false},
      {RuntimeChannel::Development, "/home/u/x.solvan-looms", false},
  };
  for (const Case& c : cases) {
    std::optional<std::string> answer = adoption_channel_refusal(c.channel, c.path);
    EXPECT_EQ(answer.has_value(), c.refused) << c.path;
    // The line above has already failed if a refusal is missing, so the sentence is compared only
    // when there is one to read.
    if (answer) {
      EXPECT_EQ(*answer, refusal);
    }
  }
}

// The same refusal can need different words when creating and when adopting, so each error is put
// through both functions.
TEST(HomeSetupRules, HostRefusalsBecomeSentences) {
  // Only the reason varies; the other two fields hold filler, so a special sentence can have been
  // chosen by nothing but the reason.
  auto rejected = [](std::string reason) { return E{E::Rejected{"AnyName", std::move(reason), "ignored"}}; };
  // A home being created does not exist yet, so a refusal about its surroundings names the parent.
  // For this target the repository sentence speaks of /code/app, while the adoption sentence
  // speaks of the picked home itself.
  const fs::path target = "/code/app/my-home";
  struct Case {
    E error;
    std::string creation;
    std::string adoption;
  };
  const E timed_out{E::TimedOut{"adoptHome", "tail"}};
  // Where a column holds describe(...), that action has no words of its own for the reason and
  // must fall back to the general sentence. The reason is matched exactly, so "home_exists " with
  // a trailing space falls back in both columns. Timeouts and protocol errors carry no such reason
  // and keep their general text too.
  const Case cases[] = {
      {rejected("home_exists"), "/code/app/my-home already exists. Choose another name or another folder.",
       describe(rejected("home_exists"))},
      {rejected("seed_failed"),
       "Solvan could not fill in your new home, so nothing was created. Try again; if it fails again, reinstall "
       "Quillmar.",
       describe(rejected("seed_failed"))},
      {rejected("templates_unavailable"),
       "Solvan could not fill in your new home, so nothing was created. Try again; if it fails again, reinstall "
       "Quillmar.",
       describe(rejected("templates_unavailable"))},
      {rejected("reserved_location"), "That folder belongs to the terminal Solvan's homes. Choose another folder.",
       describe(rejected("reserved_location"))},
      {rejected("inside_repository"),
       "/code/app is inside a code repository, such as a Solvan installation. Choose another folder.",
       "/picked/home is inside a code repository, such as a Solvan installation. Choose the home folder itself."},
      {rejected("invalid_home_path"),
       "That folder can't hold a Solvan home: it must exist and not be a link. Choose another folder.",
       "That folder can't be opened as a Solvan home: it must exist and not be a link. Choose another."},
      {rejected("invalid_user_name"), std::string(kHomeNameInvalid), describe(rejected("invalid_user_name"))},
      {rejected("no_database"), describe(rejected("no_database")),
       "/picked/home holds no Solvan database. Choose the folder that holds memory.db."},
      {rejected("not_adoptable"), describe(rejected("not_adoptable")),
       "/picked/home is not a Solvan home Quillmar can open. Choose another."},
      {rejected("backup_failed"), describe(rejected("backup_failed")),
       "Solvan could not take and check a copy of this home, so nothing was changed. Make room on the disk and try "
       "again."},
      {rejected("already_marked"), describe(rejected("already_marked")),
       "This home is already a Quillmar home. Choose it again to open it."},
      {rejected("pending_changed"), describe(rejected("pending_changed")),
       "This home changed since you looked at it, so nothing was done. Choose it again to see it as it is now."},
      {rejected("nothing_pending"), describe(rejected("nothing_pending")),
       "This home changed since you looked at it, so nothing was done. Choose it again to see it as it is now."},
      {rejected("home_exists "), describe(rejected("home_exists ")), describe(rejected("home_exists "))},
      {timed_out, describe(timed_out), describe(timed_out)},
      {E{E::Protocol{"the Solvan host lock is poisoned"}},
       "The Solvan host broke its protocol: the Solvan host lock is poisoned",
       "The Solvan host broke its protocol: the Solvan host lock is poisoned"},
  };
  for (const Case& c : cases) {
    // The diagnostic text tells which row failed, since many rows expect similar sentences.
    EXPECT_EQ(describe_home_creation(c.error, target), c.creation) << diagnostic(c.error);
    EXPECT_EQ(describe_home_adoption(c.error, "/picked/home"), c.adoption) << diagnostic(c.error);
  }
}

// ---- The commands against the host the build staged ----

class HomeSetupTest : public HomeSetupFixture {};

TEST_F(HomeSetupTest, CreatesTheDefaultFolderAndBindsTheNewHome) {
  // The default folder must be absent at the start, or the test could not show that the command
  // creates it.
  ASSERT_FALSE(fs::exists(user / "Solvan Homes"));
  Result<ordered_json> created = run("create_solvan_home", {{"userName", "ada"}});
  ASSERT_TRUE(created.ok()) << created.error();
  const fs::path home = user / "Solvan Homes" / "ada";
  EXPECT_EQ((*created)["status"], "validated");
  EXPECT_EQ(bound_root(created), home.string());
  EXPECT_EQ((*created)["dbPath"], (home / "memory.db").string());
  EXPECT_TRUE(fs::is_regular_file(home / "memory.db"));
  // The binding is loaded again from the app data folder, so the test does not depend on the
  // command's own answer.
  Result<std::optional<MarkedHome>> bound = load_home_binding(app_data());
  // The order matters: has_value may be asked only once the load is known to have succeeded.
  ASSERT_TRUE(bound.ok() && bound->has_value());
  EXPECT_EQ((*bound)->root, home);
}

TEST_F(HomeSetupTest, RefusedCreationsLeaveTheBindingAsItWas) {
  // A binding has to exist first; without one, "left as it was" would only mean that no file
  // appeared. This home also takes the name that the first case asks for again.
  ASSERT_TRUE(run("create_solvan_home", {{"userName", "ada"}}).ok());
  const std::optional<std::string> before = binding();
  ASSERT_TRUE(before.has_value());
  // The repository mark is one level above the chosen folder, so the refusal has to come from a
  // look at the parents.
  fs::create_directories(root / "code" / "app");
  fs::create_directories(root / "code" / ".git");
  const std::string in_repository =
      (root / "code" / "app").string() +
      " is inside a code repository, such as a Solvan installation. Choose another folder.";
  struct Case {
    nlohmann::json args;
    std::string error;
  };
  // A folder the caller names must already exist, unlike the default one, which is made when
  // needed. The last rows are refused for their name or for a relative folder.
  const Case cases[] = {
      {{{"userName", "ada"}},
       (user / "Solvan Homes" / "ada").string() + " already exists. Choose another name or another folder."},
      {{{"userName", "my-home"}, {"folder", (root / "code" / "app").string()}}, in_repository},
      {{{"userName", "ada"}, {"folder", (root / "missing").string()}},
       "That folder can't hold a Solvan home: it must exist and not be a link. Choose another folder."},
      {{{"userName", "ada"}, {"folder", "code/app"}}, "Choose a folder for your Solvan home."},
      {{{"userName", std::string(81, 'a')}, {"folder", "code/app"}}, std::string(kHomeNameInvalid)},
      {{{"userName", "Ada"}}, std::string(kHomeNameInvalid)},
  };
  for (const Case& c : cases) {
    Result<ordered_json> answer = run("create_solvan_home", c.args);
    ASSERT_FALSE(answer.ok()) << c.args;
    EXPECT_EQ(answer.error(), c.error) << c.args;
    // Compared after every case, because a single refusal that touched the binding could be hidden
    // by a later one.
    EXPECT_EQ(binding(), before) << c.args;
  }
  // The repository is refused before anything is made, so not even an empty home folder may
  // remain.
  EXPECT_FALSE(fs::exists(root / "code" / "app" / "my-home"));
}

TEST_F(HomeSetupTest, ADefaultFolderThatCannotBeMadeIsNamed) {
  // HOME itself is missing here. Only the "Solvan Homes" level is created, not the folders above
  // it, so the system reports a missing folder and the sentence names the path that could not be
  // made.
  testing::ScopedEnv missing_home{"HOME", (root / "gone").string()};
  Result<ordered_json> answer = run("create_solvan_home", {{"userName", "ada"}});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(),
            "Could not create " + (root / "gone" / "Solvan Homes").string() + ": No such file or directory");
}

TEST_F(HomeSetupTest, ChangingHomesWaitsWhileTheDesktopIsBusy) {
  const fs::path homes = root / "homes";
  fs::create_directories(homes);
  ASSERT_TRUE(run("create_solvan_home", {{"userName", "one"}, {"folder", homes.string()}}).ok());
  // Creating a home also binds it, so after this line "two" is bound and the step back to "one" is
  // a real switch.
  ASSERT_TRUE(run("create_solvan_home", {{"userName", "two"}, {"folder", homes.string()}}).ok());
  // Not busy: any home may be bound.
  ASSERT_EQ(bound_root(run("bind_solvan_home", {{"homePath", (homes / "one").string()}})), (homes / "one").string());
  // This home is ready for adoption and has two migrations pending, so the adoption below could go
  // ahead if the desktop were idle.
  make_unmarked_home(homes / "older", 3);

  // One journey in the provisioning set is enough to count as busy. It is put there directly, so
  // no real work runs that could finish during the test.
  app.states().journey_provisioning.journeys.insert("j-lifecycle");
  const std::optional<std::string> bound_one = binding();
  struct Case {
    std::string command;
    nlohmann::json args;
  };
  // Each request would succeed on an idle desktop: "two" is a valid home, "three" is a free name,
  // and the pending list for "older" is right. Being busy is then the only reason left to refuse.
  const Case refused[] = {
      {"bind_solvan_home", {{"homePath", (homes / "two").string()}}},
      {"create_solvan_home", {{"userName", "three"}, {"folder", homes.string()}}},
      {"adopt_solvan_home",
       {{"homePath", (homes / "older").string()}, {"expectedPending", {"0004_personas", "0005_context_deliveries"}}}},
  };
  for (const Case& c : refused) {
    Result<ordered_json> answer = run(c.command, c.args);
    ASSERT_FALSE(answer.ok()) << c.command;
    EXPECT_EQ(answer.error(), kBusy) << c.command;
    // The binding must go on naming "one", as it did when the journey was added.
    EXPECT_EQ(binding(), bound_one) << c.command;
  }
  // The host was not asked: nothing was created or marked.
  EXPECT_FALSE(fs::exists(homes / "three"));
  // Adoption writes its marker into this folder, so its absence shows that the older home was left
  // alone.
  EXPECT_FALSE(fs::exists(homes / "older" / ".solvan-desktop"));

  // Looking is answered, and binding the bound home again is allowed.
  Result<ordered_json> inspected = run("inspect_home_for_adoption", {{"homePath", (homes / "older").string()}});
  ASSERT_TRUE(inspected.ok()) << inspected.error();
  EXPECT_EQ((*inspected)["report"]["state"], "pending");
  EXPECT_EQ(bound_root(run("bind_solvan_home", {{"homePath", (homes / "one").string()}})), (homes / "one").string());

  // A binding that no longer opens counts as no home bound.
  fs::rename(homes / "one", homes / "one-moved");
  // The journey is still in the set, so the desktop has not become idle. The switch goes through
  // because "one" can no longer be opened at the bound path, and there is no open home left to
  // protect.
  EXPECT_EQ(bound_root(run("bind_solvan_home", {{"homePath", (homes / "two").string()}})), (homes / "two").string());
}

// Two more states are tried one at a time, each as the only possible cause of the refusal.
TEST_F(HomeSetupTest, EachBusyStateRefusesTheSwitch) {
  const fs::path homes = root / "homes";
  fs::create_directories(homes);
  ASSERT_TRUE(run("create_solvan_home", {{"userName", "one"}, {"folder", homes.string()}}).ok());
  // "two" is created last and is therefore bound, so asking for "one" is a change of home. Asking
  // for "two" would prove nothing, as binding the bound home again is allowed.
  ASSERT_TRUE(run("create_solvan_home", {{"userName", "two"}, {"folder", homes.string()}}).ok());
  app.states().compaction.journeys.insert("j-compacting");
  Result<ordered_json> answer = run("bind_solvan_home", {{"homePath", (homes / "one").string()}});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), kBusy);
  // The compaction must be cleared first, or the second refusal could still come from it and not
  // from the lock.
  app.states().compaction.journeys.clear();
  // A poisoned lock means the state behind it can't be relied on, so it counts as busy, not as
  // idle.
  app.states().pi_process.mutex.poison();
  answer = run("bind_solvan_home", {{"homePath", (homes / "one").string()}});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), kBusy);
}

TEST_F(HomeSetupTest, OnlyACurrentHomeIsBound) {
  const fs::path older = root / "older";
  make_unmarked_home(older, 3);
  // The marker lets this home past the first check, so the refusal has to come from its pending
  // migrations.
  write_marker(older, "older-home-1");
  const fs::path empty = root / "empty";
  fs::create_directories(empty);
  // This home has a marker but no database, which reads as "missing"; it is a different state from
  // "pending" with the same kind of sentence.
  write_marker(empty, "empty-home-1");
  struct Case {
    fs::path home;
    std::string error;
  };
  // The rows fail at different steps: two on the state of the database, one because no home is
  // there, and one because the path is relative.
  const Case cases[] = {
      {older, "This Solvan home reads as pending, not current. Quillmar does not migrate a home yet."},
      {empty, "This Solvan home reads as missing, not current. Quillmar does not migrate a home yet."},
      {root / "unmarked", (root / "unmarked").string() + " is not a marked 0.3 home: it does not exist."},
      {"relative/home", "The home path relative/home must be absolute."},
  };
  for (const Case& c : cases) {
    Result<ordered_json> answer = run("bind_solvan_home", {{"homePath", c.home.string()}});
    ASSERT_FALSE(answer.ok()) << c.home;
    EXPECT_EQ(answer.error(), c.error);
    // No home was bound before, so the binding file must not appear at all, not even an empty one.
    EXPECT_FALSE(fs::exists(binding_path()));
  }
}

TEST_F(HomeSetupTest, AdoptsAnOlderHomeAfterLookingAtIt) {
  const fs::path older = root / "older";
  make_unmarked_home(older, 3);
  Result<ordered_json> inspected = run("inspect_home_for_adoption", {{"homePath", older.string()}});
  ASSERT_TRUE(inspected.ok()) << inspected.error();
  EXPECT_EQ((*inspected)["marked"], false);
  EXPECT_EQ((*inspected)["dbPath"], (older / "memory.db").string());
  // The list is kept as it came and sent back whole below, as the page would do after showing it
  // to the user.
  const ordered_json pending = (*inspected)["report"]["pending"];
  EXPECT_EQ(pending, ordered_json({"0004_personas", "0005_context_deliveries"}));

  // What the user saw must still be what is pending.
  Result<ordered_json> stale =
      run("adopt_solvan_home", {{"homePath", older.string()}, {"expectedPending", {"0004_personas"}}});
  // Two migrations are pending but the request names only the first. A partial list is a mismatch,
  // so nothing is migrated and the home stays free to be adopted afterwards.
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error(),
            "This home changed since you looked at it, so nothing was done. Choose it again to see it as it is now.");
  EXPECT_FALSE(fs::exists(binding_path()));

  // The refused try changed nothing, so the list read before it still matches and the adoption
  // succeeds.
  Result<ordered_json> adopted = run("adopt_solvan_home", {{"homePath", older.string()}, {"expectedPending", pending}});
  ASSERT_TRUE(adopted.ok()) << adopted.error();
  EXPECT_EQ(bound_root(adopted), older.string());
  // The home now opens as a marked one, which is what binding it later depends on.
  EXPECT_TRUE(MarkedHome::open(older).ok());
  Result<ordered_json> again =
      run("adopt_solvan_home", {{"homePath", older.string()}, {"expectedPending", ordered_json::array()}});
  // Nothing is pending any more, so the empty list is right; the refusal comes from the marker the
  // first adoption wrote.
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "This home is already a Quillmar home. Choose it again to open it.");
}

// ---- The folder picker ----

// Answers every picker with `answer` and counts the pickers shown.
class PickingDesktop : public testing::FakeDesktop {
 public:
  // The request is recorded before the answer is given, and the answer is given before this
  // returns. A test can therefore read the requests as soon as its command has answered.
  void pick(const PickerRequest& request, std::function<void(std::vector<fs::path>)> done) override {
    requests.push_back(request);
    done(answer);
  }
  std::vector<fs::path> answer;
  std::vector<PickerRequest> requests;
};

class HomeSetupPickerTest : public ::testing::Test {
 protected:
  // Turns the callback into a plain return value. The callback refers to a local promise, so this
  // must wait for the answer before it returns; a command that never answered would hang the test
  // here.
  Result<ordered_json> choose(const std::string& kind) {
    std::promise<Result<ordered_json>> answer;
    dispatch(app, "choose_runtime_directory", {{"kind", kind}},
             [&](Result<ordered_json> r) { answer.set_value(std::move(r)); });
    return answer.get_future().get();
  }
  // Gives one string for either outcome. A cancelled picker is a successful null and reads as
  // "null", while an error reads as its bare sentence.
  static std::string text(const Result<ordered_json>& r) { return r.ok() ? r->dump() : r.error(); }

  // The order of these members matters: the root is worked out from the temp folder, and the app
  // is built on the desktop. Members are destroyed in reverse, so the app goes before the desktop
  // it was given.
  testing::TempFolder temp;
  fs::path root = fs::canonical(temp.path());
  PickingDesktop desktop;
  App app{desktop};
};

TEST_F(HomeSetupPickerTest, AnswersTheCanonicalFolderOrNull) {
  // Two kinds of link are set up: "via" stands in the middle of a path, while "link" is itself the
  // folder picked.
  fs::create_directories(root / "real" / "home");
  fs::create_symlink(root / "real", root / "via");
  fs::create_symlink(root / "real" / "home", root / "link");
  testing::write_file(root / "file", "x");
  struct Case {
    std::vector<fs::path> picked;
    std::string answer;
  };
  // A link on the way is resolved, so "via/./home" is answered as "real/home". A link as the last
  // part is refused, even though it leads to that same folder. An empty choice means the user
  // cancelled and gives null, not an error.
  const Case cases[] = {
      {{root / "real" / "home"}, ordered_json((root / "real" / "home").string()).dump()},
      {{root / "via" / "." / "home"}, ordered_json((root / "real" / "home").string()).dump()},
      {{}, "null"},
      {{root / "link"}, "Selected runtime path is not a safe directory."},
      {{root / "file"}, "Selected runtime path is not a safe directory."},
      {{root / "missing"}, "Could not inspect selected runtime directory: No such file or directory"},
  };
  for (const Case& c : cases) {
    // The answer has to be set before the command runs, because the picker replies at once.
    desktop.answer = c.picked;
    EXPECT_EQ(text(choose("solvanHome")), c.answer) << (c.picked.empty() ? "cancel" : c.picked[0].string());
  }
  // Stops the test before the first element is read, which would be undefined on an empty list.
  ASSERT_FALSE(desktop.requests.empty());
  EXPECT_EQ(desktop.requests[0].title, "Open an existing Solvan home");
  EXPECT_TRUE(desktop.requests[0].folders);
  EXPECT_FALSE(desktop.requests[0].multiple);
}

TEST_F(HomeSetupPickerTest, KindsNameThePickerAndOthersShowNone) {
  desktop.answer = {root};
  // The other supported kind: it goes through the same picker and is answered in the same form,
  // under a title of its own.
  EXPECT_EQ(text(choose("homeFolder")), ordered_json(root.string()).dump());
  ASSERT_EQ(desktop.requests.size(), 1u);
  EXPECT_EQ(desktop.requests[0].title, "Choose the folder your new Solvan home is created in");
  // Kinds are matched exactly, so a capital letter or a trailing space is enough to be refused.
  for (std::string kind : {"", "SolvanHome", "projectFolder", "solvanHome "}) {
    EXPECT_EQ(text(choose(kind)), "Runtime directory kind is unsupported.") << kind;
  }
  // Still the one request from above: an unsupported kind is refused before the user is shown
  // anything.
  EXPECT_EQ(desktop.requests.size(), 1u);
}

// ---- Answers only a scripted host gives ----

class HomeSetupScriptedTest : public HomeSetupFixture {
 protected:
  // The base setup runs first, so this lookup is the one in force when a test runs its first
  // command. From then on the commands talk to the scripted host.
  void SetUp() override {
    HomeSetupFixture::SetUp();
    app.states().solvan_host.resources = [this]() -> Result<fs::path> { return host.resources(); };
  }
  testing::ScriptedHost host;
};

TEST_F(HomeSetupScriptedTest, TheMigrationStateDecidesTheBinding) {
  const fs::path home = root / "home";
  fs::create_directories(home);
  // The home has a marker but no database, so the state the command sees can come only from the
  // script.
  write_marker(home, "scripted-home-1");
  struct Case {
    std::function<void()> script;
    std::string error;
  };
  // Only a text value counts as a state. A missing key, the number 3 and a null reply all read as
  // "unknown" and are refused like any state other than "current". A refusal by the host is
  // different: it is passed on in the general sentence with its name and text.
  const Case cases[] = {
      {[&] {
         host.answer("inspectMigrationState", {{"state", "pending"}});
       },
       "This Solvan home reads as pending, not current. Quillmar does not migrate a home yet."},
      {[&] { host.answer("inspectMigrationState", ordered_json::object()); },
       "This Solvan home reads as unknown, not current. Quillmar does not migrate a home yet."},
      {[&] {
         host.answer("inspectMigrationState", {{"state", 3}});
       },
       "This Solvan home reads as unknown, not current. Quillmar does not migrate a home yet."},
      {[&] { host.answer("inspectMigrationState", nullptr); },
       "This Solvan home reads as unknown, not current. Quillmar does not migrate a home yet."},
      {[&] { host.refuse("inspectMigrationState", "DatabaseNotCurrentError", "ahead"); },
       "Solvan refused the request (DatabaseNotCurrentError: ahead)."},
  };
  for (const Case& c : cases) {
    // The answer must be in place before the command asks, and each script takes over from the one
    // before it.
    c.script();
    Result<ordered_json> answer = run("bind_solvan_home", {{"homePath", home.string()}});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_FALSE(fs::exists(binding_path()));
  }
  // The host is asked about memory.db inside the home by its full path, although no such file
  // exists here.
  EXPECT_EQ(host.last_params(), R"({"dbPath":")" + (home / "memory.db").string() + R"("})");
  // With nothing changed but the answer, the same home is bound, so the state alone caused the
  // refusals above.
  host.answer("inspectMigrationState", {{"state", "current"}});
  EXPECT_EQ(bound_root(run("bind_solvan_home", {{"homePath", home.string()}})), home.string());
}

TEST_F(HomeSetupScriptedTest, HomeCallsSendTheirRequestAlone) {
  const fs::path homes = root / "homes";
  fs::create_directories(homes);
  // The host says it created the home but did not: the binding's sentence.
  Result<ordered_json> created = run("create_solvan_home", {{"userName", "ada"}, {"folder", homes.string()}});
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error(), (homes / "ada").string() + " is not a marked 0.3 home: it does not exist.");
  // The folder and name are joined into one homePath. The text is compared whole, so sending the
  // folder as a field of its own would fail here.
  EXPECT_EQ(host.last_params(), R"({"request":{"homePath":")" + (homes / "ada").string() + R"(","userName":"ada"}})");

  Result<ordered_json> adopted = run("adopt_solvan_home", {{"homePath", "/x/home"}, {"expectedPending", {"b", "a"}}});
  ASSERT_FALSE(adopted.ok());
  // The names go out in the order they were given, "b" before "a"; sorting them would change what
  // the user agreed to.
  EXPECT_EQ(host.last_params(), R"({"request":{"expectedPending":["b","a"],"homePath":"/x/home"}})");

  host.answer("inspectHomeForAdoption", {{"homePath", "/x/home"}, {"marked", true}, {"extra", {1, 2}}});
  Result<ordered_json> inspected = run("inspect_home_for_adoption", {{"homePath", "/x/home"}});
  ASSERT_TRUE(inspected.ok()) << inspected.error();
  // The host's reply is handed on whole: the key "extra", which the app has no use for, is kept,
  // and so is the order of the keys.
  EXPECT_EQ(write_compact(*inspected), R"({"homePath":"/x/home","marked":true,"extra":[1,2]})");
  EXPECT_EQ(host.last_params(), R"({"request":{"homePath":"/x/home"}})");

  // Adoption has no words of its own for home_exists, so the general sentence with the host's name
  // and text is expected.
  host.refuse("adoptHome", "HomeAdoptionRejectedError", "home_exists");
  adopted = run("adopt_solvan_home", {{"homePath", "/x/home"}, {"expectedPending", ordered_json::array()}});
  ASSERT_FALSE(adopted.ok());
  EXPECT_EQ(adopted.error(), "Solvan refused the request (HomeAdoptionRejectedError: home_exists).");
  // None of the calls in this test succeeded in creating or adopting a home, so nothing may have
  // been bound.
  EXPECT_FALSE(fs::exists(binding_path()));
}

}  // namespace
}  // namespace quillmar
