/*
 * Follows a call through the bridge: the binding names a home, the home's marker is opened and
 * compared, the database path is put into the params, and a shared host instance sends the
 * request. The fixture replaces the binding, marker and resources lookups with lambdas over its
 * own fields, so a test changes the world by assigning to a field between calls. The host is the
 * fake one from RuntimeFolder, whose answers repeat what it was sent. Tests then look at the error
 * and at the shared state to see how far a call got.
 */
#include "solvan_host_bridge/solvan_host_bridge.h"

#include <map>
#include <string>

#include "common/fake_desktop.h"
#include "common/scoped_env.h"
#include "common/waiting.h"
#include "gtest/gtest.h"
#include "main/app.h"
#include "main/app_config.h"
#include "solvan_host/host_fixture.h"
#include "solvan_host_bridge/runtime_folder.h"
#include "support/process_init.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using E = SolvanHostError;
namespace bridge = solvan_host_bridge;

const std::string kMissing = "Quillmar is missing its Solvan host runtime. Reinstall the app.";

class SolvanHostBridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init_process(); }

  void SetUp() override {
    // The lambdas read the fixture's fields when they are called, not now, so later changes to the
    // binding or markers take effect without another setup.
    state().resources = [this]() -> Result<fs::path> { return runtime.resources(); };
    app.homes().load_binding = [this](const fs::path& app_data) -> Result<std::optional<MarkedHome>> {
      // This runs inside the app's own lookup and proves that the app data folder lies directly in
      // the temporary data home.
      EXPECT_EQ(app_data.parent_path(), data_home.path());
      return binding;
    };
    app.homes().open = [this](const fs::path& root) -> Result<MarkedHome> {
      // Counted before the lookup, so failed openings count too.
      ++opens;
      auto it = markers.find(root);
      if (it == markers.end()) return fail("No marker at " + root.string() + ".");
      return it->second;
    };
    markers[one.root] = one;
    markers[two.root] = two;
  }

  SolvanHostState& state() { return app.states().solvan_host; }
  // One call, with the binding as it is now.
  Result<ordered_json> request(std::string_view method, const ordered_json& params) {
    BoundHome home = app.bound_home();
    return bridge::request({state(), home}, method, params);
  }
  // Takes the home from the caller instead of the binding, and keeps the typed error that request
  // turns into a sentence.
  HostResult request_for(const MarkedHome& marked, std::string_view method, const ordered_json& params) {
    BoundHome home = app.bound_home();
    return bridge::request_for({state(), home}, bridge::host_home(marked), method, params);
  }

  testing::FakeDesktop desktop;
  App app{desktop};
  testing::TempFolder data_home;
  // Members are built in the order they are declared, so the folder must come before the object
  // that takes its path. In the same way, one must come before the binding that copies it.
  testing::ScopedDataHome scoped_data_home{data_home.path()};
  testing::RuntimeFolder runtime;
  MarkedHome one{"/homes/one", "/homes/one/memory.db", "home-1", {}};
  MarkedHome two{"/homes/two", "/homes/two/memory.db", "home-2", {}};
  Result<std::optional<MarkedHome>> binding = std::optional<MarkedHome>(one);
  std::map<fs::path, MarkedHome> markers;
  int opens = 0;
};

TEST_F(SolvanHostBridgeTest, UnboundRequestStartsNothing) {
  // A successful result holding no home means unbound. The next test uses a failed result, which
  // means that the binding could not be read.
  binding = std::optional<MarkedHome>();
  Result<ordered_json> result = request("readJourneyTree", ordered_json::object());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Quillmar is unbound. Choose a Solvan home made for Quillmar.");
  EXPECT_FALSE(state().host.has_value());
  EXPECT_EQ(testing::line_count(runtime.runtime() / "launches"), 0u);
}

TEST_F(SolvanHostBridgeTest, BindingErrorsArePassedOnUnchanged) {
  binding = fail("The home binding file is not valid.");
  Result<ordered_json> result = request("readJourneyTree", ordered_json::object());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "The home binding file is not valid.");
  EXPECT_FALSE(state().host.has_value());
}

TEST_F(SolvanHostBridgeTest, EveryCallCarriesTheBoundHomesDatabase) {
  // The binding still holds the old database path. Getting the fresh one back shows that the path
  // comes from the marker opened during the call, and that it replaces the caller's dbPath while x
  // is kept.
  markers[one.root].database = "/homes/one/fresh/memory.db";
  Result<ordered_json> first = request("readJourneyTree", {{"dbPath", "/elsewhere/memory.db"}, {"x", 1}});
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(write_compact((*first)["params"]), R"({"dbPath":"/homes/one/fresh/memory.db","x":1})");
  EXPECT_EQ(opens, 1);

  // Binding another home takes effect at the next call, on the same child.
  binding = std::optional<MarkedHome>(two);
  Result<ordered_json> second = request("readJourneyTree", ordered_json::object());
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ((*second)["params"]["dbPath"], "/homes/two/memory.db");
  // Request ids count up on one instance, so id 2 together with an equal pid shows that no second
  // child was started.
  EXPECT_EQ((*second)["id"], 2);
  EXPECT_EQ((*second)["pid"], (*first)["pid"]);
}

TEST_F(SolvanHostBridgeTest, RefusalsBecomeSentences) {
  struct Case {
    const char* method;
    ordered_json params;
    std::string sentence;
  };
  // The marker now says home-9 while the binding says home-1. This holds for all three rows, yet
  // only the last reports it, so bad params and the method without an existing home are refused
  // before the ids are compared.
  markers[one.root] = MarkedHome{one.root, one.database, "home-9", {}};
  const std::vector<Case> cases = {
      {"readJourneyTree", ordered_json::array(), "The Solvan host broke its protocol: params must be an object"},
      {"createMarkedHome", ordered_json::object(),
       "The Solvan host broke its protocol: createMarkedHome names no existing home"},
      {"readJourneyTree", ordered_json::object(), "/homes/one now carries another home's marker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    Result<ordered_json> result = request(c.method, c.params);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.sentence);
  }
  // The instance is created before these refusals, but its child is not started, and a refused
  // request does not count as a host failure.
  ASSERT_TRUE(state().host.has_value());
  EXPECT_FALSE(state().host->running());
  EXPECT_EQ(state().host->consecutive_failures(), 0u);
}

TEST_F(SolvanHostBridgeTest, MarkerFailureIsItsOwnSentence) {
  // The binding still names this home. Only its marker is gone, so the error must carry the text
  // that open returned, with nothing added by describe.
  markers.erase(one.root);
  HostResult result = request_for(one, "readJourneyTree", ordered_json::object());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), (E{E::HomeNotMarked{"No marker at /homes/one."}}));
  EXPECT_EQ(describe(result.error()), "No marker at /homes/one.");
}

TEST_F(SolvanHostBridgeTest, DamagedRuntimeIsRetriedUntilRepaired) {
  std::string original = testing::read_file(runtime.host_script()).value();
  std::string changed = original;
  changed[0] ^= 1;
  testing::write_file(runtime.host_script(), changed);
  // The second round shows that a failed verification is not remembered: no instance is kept, so
  // the next call checks the folder again.
  for (int i = 0; i < 2; ++i) {
    Result<ordered_json> result = request("readJourneyTree", ordered_json::object());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "The Solvan host could not start: " + kMissing);
    EXPECT_FALSE(state().host.has_value());
  }

  // The receipt now pins the changed script, so the digest matches and only the platform is left
  // to refuse.
  runtime.write_receipt({{"platform", "darwin-x64"}, {"host", {{"sha256", runtime.host_digest()}}}});
  HostResult other = request_for(one, "readJourneyTree", ordered_json::object());
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(describe(other.error()),
            "The Solvan host could not start: This Quillmar carries a Solvan host runtime for another computer "
            "(linux-x64 needed). Reinstall the app.");

  // The script must be restored before the receipt is written, because write_receipt hashes the
  // file on disk. The other order would pin the changed bytes.
  testing::write_file(runtime.host_script(), original);
  runtime.write_receipt();
  Result<ordered_json> repaired = request("readJourneyTree", ordered_json::object());
  ASSERT_TRUE(repaired.ok()) << repaired.error();
  ASSERT_TRUE(state().host.has_value());
  // The earlier refusals happened before there was an instance to count them.
  EXPECT_EQ(state().host->consecutive_failures(), 0u);
  EXPECT_EQ(state().host->config().working_folder, fs::canonical(runtime.runtime()));

  // The folder is verified only when the instance is created.
  testing::write_file(runtime.host_script(), changed);
  EXPECT_TRUE(request("readJourneyTree", ordered_json::object()).ok());
}

TEST_F(SolvanHostBridgeTest, PoisonedLockRefusesEveryCall) {
  // Both the home-bound and the homeless calls take this lock before creating the host, so a
  // poisoned lock leaves the state without an instance, and a repeated call does not clear it.
  state().mutex.poison();
  for (int i = 0; i < 2; ++i) {
    HostResult result = request_for(one, "readJourneyTree", ordered_json::object());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), (E{E::Protocol{"the Solvan host lock is poisoned"}}));
  }
  HostResult homeless = bridge::request_without_home(state(), "inspectHomeForAdoption", ordered_json::object());
  ASSERT_FALSE(homeless.ok());
  EXPECT_EQ(homeless.error(), (E{E::Protocol{"the Solvan host lock is poisoned"}}));
  EXPECT_FALSE(state().host.has_value());
}

TEST_F(SolvanHostBridgeTest, HomelessCallsSendTheirParamsUnchanged) {
  ordered_json params = {{"request", {{"homePath", "/homes/new"}, {"userName", "Ada"}}}};
  HostResult result = bridge::request_without_home(state(), "createMarkedHome", params);
  ASSERT_TRUE(result.ok()) << diagnostic(result.error());
  // No dbPath is added here, and no marker is opened either.
  EXPECT_EQ(result.value()["params"], params);
  EXPECT_EQ(opens, 0);

  // The shared instance serves home-bound calls after it.
  HostResult bound = request_for(two, "inspectMigrationState", ordered_json::object());
  ASSERT_TRUE(bound.ok()) << diagnostic(bound.error());
  EXPECT_EQ(bound.value()["id"], 2);
  EXPECT_EQ(bound.value()["params"]["dbPath"], "/homes/two/memory.db");
}

TEST_F(SolvanHostBridgeTest, MarkersAreReadAfreshFromTheHomeFolder) {
  // Swaps the map of markers for the real reader, so that home.json on disk decides.
  app.homes().open = marked_home_access(app_data_root).open;
  testing::TempFolder folder;
  fs::path root = fs::canonical(folder.path());
  fs::create_directory(root / ".solvan-desktop");
  auto mark = [&](const std::string& home_id) {
    testing::write_file(
        root / ".solvan-desktop" / "home.json",
        write_pretty(ordered_json{{"line", "0.3"}, {"homeId", home_id}, {"createdAt", "2026-01-02T03:04:05Z"}}));
  };
  mark("home-0001");
  MarkedHome home{root, root / "memory.db", "home-0001", {}};
  HostResult result = request_for(home, "readJourneyTree", ordered_json::object());
  ASSERT_TRUE(result.ok()) << diagnostic(result.error());
  EXPECT_EQ(result.value()["params"]["dbPath"], (root / "memory.db").string());

  // The caller's home still says home-0001. The new id is noticed on the next call although the
  // host keeps running, so the marker is not cached.
  mark("home-0002");
  result = request_for(home, "readJourneyTree", ordered_json::object());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), (E{E::HomeNotMarked{root.string() + " now carries another home's marker"}}));

  fs::remove(root / ".solvan-desktop" / "home.json");
  result = request_for(home, "readJourneyTree", ordered_json::object());
  ASSERT_FALSE(result.ok());
  // The text comes from the real marker reader, so the test checks the kind of error and that
  // there is some text, not the wording.
  const E::HomeNotMarked* unmarked = result.error().as<E::HomeNotMarked>();
  ASSERT_NE(unmarked, nullptr) << diagnostic(result.error());
  EXPECT_FALSE(unmarked->text.empty());
  // Marker problems concern the home, not the host: the child from the first call stays up and its
  // failure count stays at zero.
  EXPECT_EQ(state().host->consecutive_failures(), 0u);
  EXPECT_TRUE(state().host->running());
}

}  // namespace
}  // namespace quillmar
