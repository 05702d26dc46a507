/*
 * Tests the background learning run: it finds the bound home and the key, asks a host of its own
 * to learn from one interface and then from a second with what is left of the limit, and records
 * one LearningRun. LearningHost scripts that host through answers.json and reads back
 * requests.jsonl, so tests can check both the recorded run and what was sent. The learner has its
 * own instance and lock, but finds the runtime folder through the shared host's resources lookup.
 * The loop adds waits and an idle check around single runs.
 */
#include "solvan_learning/solvan_learning.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "common/fake_desktop.h"
#include "common/scoped_env.h"
#include "common/waiting.h"
#include "gtest/gtest.h"
#include "main/app.h"
#include "main/app_config.h"
#include "main/app_parts.h"
#include "solvan_host/host_fixture.h"
#include "solvan_host_bridge/runtime_folder.h"
#include "solvan_host_bridge/solvan_host_bridge.h"
#include "support/process_init.h"
#include "support/time.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
namespace learning = solvan_learning;

// The learning fixture host in a runtime folder of its own.
class LearningHost {
 public:
  // RuntimeFolder has already put the fake host in place, hence overwrite_existing. The receipt
  // must be written after the copy, or its digest would still be that of the fake host and the
  // start would be refused. Saving at once gives the host an answers file even when a test scripts
  // nothing.
  LearningHost() {
    fs::copy_file(fs::path(QUILLMAR_SOURCE_DIR) / "tests" / "solvan_learning" / "fixtures" / "learning_host.mjs",
                  runtime_.host_script(), fs::copy_options::overwrite_existing);
    runtime_.write_receipt();
    save();
  }

  const fs::path& resources() const { return runtime_.resources(); }

  // `key` is a method, or a method and an interface: "learnFromConversations:quillmar".
  void answer(const std::string& key, ordered_json result, const std::string& gate = "") {
    // Assigning a whole new object drops any earlier error, exit or gate for this key. A gate is
    // the name of a file in the runtime folder, and the host holds its answer until that file
    // exists.
    answers_[key] = ordered_json{{"result", std::move(result)}};
    if (!gate.empty()) answers_[key]["gate"] = gate;
    save();
  }
  void refuse(const std::string& key, const std::string& name, const std::string& reason) {
    answers_[key] = ordered_json{{"error", {{"name", name}, {"reason", reason}, {"message", "scripted"}}}};
    save();
  }
  // Makes the host exit instead of answering, which counts as a host failure, unlike a refusal.
  void crash(const std::string& key) {
    answers_[key] = ordered_json{{"exit", 1}};
    save();
  }
  // The file's presence is the signal, so its content is empty.
  void open_gate(const std::string& gate) { testing::write_file(runtime_.runtime() / gate, ""); }

  std::vector<ordered_json> requests() const {
    std::vector<ordered_json> out;
    // If no host has written the file yet, the stream does not open, the loop ends at once and the
    // result is empty. Tests rely on this to show that no request was made.
    std::ifstream in(runtime_.runtime() / "requests.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(ordered_json::parse(line));
    return out;
  }

 private:
  void save() { testing::write_file(runtime_.runtime() / "answers.json", write_compact(answers_)); }

  testing::RuntimeFolder runtime_;
  ordered_json answers_ = ordered_json::object();
};

ordered_json counts(uint64_t pieces, uint64_t memories, uint64_t failed, uint64_t skipped, uint64_t waiting) {
  return {{"pieces", pieces}, {"memories", memories}, {"failed", failed}, {"skipped", skipped}, {"waiting", waiting}};
}

LearningRun learned(uint64_t pieces, uint64_t memories, uint64_t failed, uint64_t skipped, uint64_t waiting) {
  // A learned run has no message. The time is the fixture's fixed clock without its fraction of a
  // second.
  return LearningRun{"2026-01-02T03:04:05Z", "learned", pieces, memories, failed, skipped, waiting, std::nullopt};
}

LearningRun failed_run(std::string message) {
  // A failed run has zero in every count, even if a call before the failure did learn something.
  return LearningRun{"2026-01-02T03:04:05Z", "failed", 0, 0, 0, 0, 0, std::move(message)};
}

class SolvanLearningTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init_process(); }

  void SetUp() override {
    SolvanHostState& shared = app.states().solvan_host;
    // The learner has its own host instance, but it takes the runtime folder from this lookup in
    // the shared state.
    shared.resources = [this]() -> Result<fs::path> { return host.resources(); };
    app.homes().load_binding = [this](const fs::path&) -> Result<std::optional<MarkedHome>> { return binding; };
    app.homes().open = [this](const fs::path&) -> Result<MarkedHome> { return home; };
    // The .678 is there on purpose: recorded times must end at whole seconds.
    state().now = [] { return *parse_rfc3339("2026-01-02T03:04:05.678Z"); };
  }

  SolvanLearningState& state() { return app.states().solvan_learning; }
  void keep_key(const std::string& key) {
    // A new data home has no app data folder yet, and write_file needs one to write into. Creating
    // it again does no harm.
    fs::create_directories(*app_data_root());
    testing::write_file(*app_data_root() / "openrouter-key.secret", key);
  }
  std::vector<ordered_json> learning_params() const {
    std::vector<ordered_json> out;
    for (const ordered_json& request : host.requests()) {
      if (request["method"] == "learnFromConversations") out.push_back(request["params"]);
    }
    return out;
  }

  testing::FakeDesktop desktop;
  App app{desktop};
  testing::TempFolder data_home;
  testing::ScopedDataHome scoped{data_home.path()};
  LearningHost host;
  MarkedHome home{"/homes/one", "/homes/one/memory.db", "home-1", {}};
  Result<std::optional<MarkedHome>> binding = std::optional<MarkedHome>(home);
  // Declared last because it is built from app, and members are initialized in order.
  learning::LearningContext context{learning_context(app)};
};

TEST_F(SolvanLearningTest, TwoLearnedCallsAreRecordedAsTheirSums) {
  // The line break at the end must not reach the host: the request below carries the bare key.
  keep_key("sk-or-1\n");
  host.answer("learnFromConversations:quillmar", counts(4, 1, 0, 2, 0));
  host.answer("learnFromConversations:quillmar_harness", counts(3, 0, 1, 0, 5));
  std::optional<LearningRun> run = learning::run_once(context);
  ASSERT_TRUE(run.has_value());
  // Each count is a sum over the two calls: pieces 4 + 3 = 7, memories 1 + 0, failed 0 + 1,
  // skipped 2 + 0 and waiting 0 + 5.
  EXPECT_EQ(*run, learned(7, 1, 1, 2, 5));

  std::vector<ordered_json> calls = learning_params();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(write_compact(calls[0]),
            R"({"request":{"interface":"quillmar","limit":10},"apiKey":"sk-or-1","dbPath":"/homes/one/memory.db"})");
  // The first call took 4 of the 10 pieces, so 6 are left.
  EXPECT_EQ(write_compact(calls[1]["request"]), R"({"interface":"quillmar_harness","limit":6})");
  // The child ends with the run; the instance stays, and the shared host was never made.
  ASSERT_TRUE(state().host.has_value());
  EXPECT_FALSE(state().host->running());
  EXPECT_FALSE(app.states().solvan_host.host.has_value());
}

TEST_F(SolvanLearningTest, TheSecondCallTakesWhatTheFirstLeft) {
  keep_key("sk-or-1");
  struct Case {
    uint64_t first_pieces;
    std::optional<uint64_t> second_limit;
  };
  // The second limit is 10 minus the first call's pieces, and there is no second call when nothing
  // is left. The 12 covers a host that reports more than its limit: in unsigned arithmetic 10 - 12
  // would wrap to a huge number instead of going below zero.
  for (const Case& c : {Case{0, 10}, Case{4, 6}, Case{9, 1}, Case{10, std::nullopt}, Case{12, std::nullopt}}) {
    LearningHost fresh;
    // The runtime folder is looked up only when an instance is created. Without the reset, the
    // learner would go on using the previous round's host and its answers.
    app.states().solvan_learning.host.reset();
    app.states().solvan_host.resources = [&fresh]() -> Result<fs::path> { return fresh.resources(); };
    fresh.answer("learnFromConversations:quillmar", counts(c.first_pieces, 0, 0, 0, 0));
    fresh.answer("learnFromConversations:quillmar_harness", counts(0, 0, 0, 0, 0));
    std::optional<LearningRun> run = learning::run_once(context);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->pieces, c.first_pieces);
    std::vector<ordered_json> requests = fresh.requests();
    ASSERT_EQ(requests.size(), c.second_limit ? 2u : 1u) << c.first_pieces;
    if (c.second_limit) {
      EXPECT_EQ(requests[1]["params"]["request"]["limit"], *c.second_limit);
    }
  }
}

TEST_F(SolvanLearningTest, OutcomesAreClassified) {
  const std::string at = "2026-01-02T03:04:05Z";
  using E = SolvanHostError;
  struct Case {
    std::string name;
    HostResult outcome;
    LearningRun run;
  };
  const std::string unreadable = "Solvan answered with an unreadable report.";
  ordered_json extra = counts(1, 2, 3, 4, 5);
  // Unknown members do not spoil a report, while a missing one does.
  extra["other"] = "ignored";
  ordered_json no_waiting = counts(1, 2, 3, 4, 5);
  no_waiting.erase("waiting");
  ordered_json negative = counts(1, 2, 3, 4, 5);
  negative["failed"] = -1;
  ordered_json fraction = counts(1, 2, 3, 4, 5);
  // The value is whole, but JSON keeps it as a floating-point number, and a count must be an
  // integer.
  fraction["memories"] = 2.0;
  // This one reason has an outcome of its own, without a message. The same error name with another
  // reason becomes an ordinary failed run.
  const E refused{E::Rejected{"LearningRejectedError", "no_key", "needs a key"}};
  const E other{E::Rejected{"LearningRejectedError", "busy", "later"}};
  const E timed_out{E::TimedOut{"learnFromConversations", "tail"}};
  const std::vector<Case> cases = {
      {"learned", HostResult(extra), learned(1, 2, 3, 4, 5)},
      {"no waiting", HostResult(no_waiting), failed_run(unreadable)},
      {"negative", HostResult(negative), failed_run(unreadable)},
      {"fraction", HostResult(fraction), failed_run(unreadable)},
      {"null", HostResult(ordered_json()), failed_run(unreadable)},
      {"no key", HostResult(refused), LearningRun{at, "no_key", 0, 0, 0, 0, 0, std::nullopt}},
      {"refused", HostResult(other), failed_run(describe(other))},
      {"timed out", HostResult(timed_out), failed_run(describe(timed_out))},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the name tells
  // which row it was.
  for (const Case& c : cases) EXPECT_EQ(learning::classify(at, c.outcome), c.run) << c.name;
}

TEST_F(SolvanLearningTest, WithoutAKeyTheHostRefusesAndTheFailureCountResets) {
  // A key without an interface answers the calls for both interfaces.
  host.crash("learnFromConversations");
  std::optional<LearningRun> crashed = learning::run_once(context);
  ASSERT_TRUE(crashed.has_value());
  EXPECT_EQ(crashed->outcome, "failed");
  EXPECT_EQ(state().host->consecutive_failures(), 1u);

  host.refuse("learnFromConversations", "LearningRejectedError", "no_key");
  std::optional<LearningRun> run = learning::run_once(context);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(*run, (LearningRun{"2026-01-02T03:04:05Z", "no_key", 0, 0, 0, 0, 0, std::nullopt}));
  std::vector<ordered_json> calls = learning_params();
  // One request from the crashed run and one from this one: a run stops at its first failed call
  // and does not go on to the second interface.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[1].contains("apiKey"));
  // A refusal is still an answer from a working host, so it clears the failure left by the crash.
  EXPECT_EQ(state().host->consecutive_failures(), 0u);
}

TEST_F(SolvanLearningTest, FailuresAreRecordedAsFailedRuns) {
  keep_key("sk-or-1");
  host.answer("learnFromConversations:quillmar", counts(2, 0, 0, 0, 0));
  host.refuse("learnFromConversations:quillmar_harness", "LearningRejectedError", "busy");
  std::optional<LearningRun> second_failed = learning::run_once(context);
  ASSERT_TRUE(second_failed.has_value());
  // The first call's 2 pieces do not appear in the record. The expected error has an empty message
  // while the host sent "scripted", so the sentence does not depend on the host's message.
  EXPECT_EQ(*second_failed,
            failed_run(describe(SolvanHostError{SolvanHostError::Rejected{"LearningRejectedError", "busy", ""}})));

  fs::remove(*app_data_root() / "openrouter-key.secret");
  // A folder in place of the key file exists but cannot be read. That differs from having no key,
  // where the request is sent without one.
  fs::create_directory(*app_data_root() / "openrouter-key.secret");
  size_t before = host.requests().size();
  std::optional<LearningRun> unreadable_key = learning::run_once(context);
  ASSERT_TRUE(unreadable_key.has_value());
  EXPECT_EQ(*unreadable_key, failed_run("The OpenRouter key could not be read (The key file could not be read "
                                        "(Is a directory).)."));
  // The run ended before its host call, so the host saw nothing new.
  EXPECT_EQ(host.requests().size(), before);
}

TEST_F(SolvanLearningTest, HostProblemsBeforeAnyCallAreRecorded) {
  app.states().solvan_host.resources = []() -> Result<fs::path> { return fs::path("/nonexistent"); };
  std::optional<LearningRun> missing = learning::run_once(context);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, failed_run("The Solvan host could not start: Quillmar is missing its Solvan host runtime. "
                                 "Reinstall the app."));
  // Nothing is kept from a failed start, so a later run can try the folder again.
  EXPECT_FALSE(state().host.has_value());

  // The resources lookup still points to a missing folder, yet the error changes, so the lock is
  // taken before the runtime is looked up.
  state().host_mutex.poison();
  std::optional<LearningRun> poisoned = learning::run_once(context);
  ASSERT_TRUE(poisoned.has_value());
  EXPECT_EQ(*poisoned, failed_run("The Solvan host broke its protocol: the Solvan host lock is poisoned"));
}

TEST_F(SolvanLearningTest, NoBoundHomeRecordsNothing) {
  for (Result<std::optional<MarkedHome>> unbound :
       {Result<std::optional<MarkedHome>>(std::optional<MarkedHome>()),
        Result<std::optional<MarkedHome>>(fail("The home binding file is not valid."))}) {
    binding = unbound;
    // Having no home and having an unreadable binding both give no run at all, rather than a
    // failed one.
    EXPECT_EQ(learning::run_once(context), std::nullopt);
  }
  EXPECT_TRUE(host.requests().empty());
}

TEST_F(SolvanLearningTest, TheLoopRunsOnlyWhileNoPiTurnIsRegistered) {
  host.answer("learnFromConversations", counts(10, 0, 0, 0, 0));
  keep_key("sk-or-1");
  std::vector<std::chrono::seconds> waits;
  // One entry for each expected question. The loop may ask only twice, since a third question
  // would read past the end.
  std::vector<bool> idle = {false, false};
  size_t asked = 0;
  auto sleep_three = [&](std::chrono::seconds wait) {
    waits.push_back(wait);
    // Returning false at the third wait ends the loop. The order is wait 60, ask, wait 600, ask,
    // wait 600, stop, which gives three waits and two questions.
    return waits.size() < 3;
  };
  learning::run_loop(
      context, [&] { return idle[asked++]; }, sleep_three);
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{std::chrono::seconds(60), std::chrono::seconds(600),
                                                      std::chrono::seconds(600)}));
  EXPECT_EQ(asked, 2u);
  EXPECT_TRUE(host.requests().empty());
  EXPECT_FALSE(state().host.has_value());
  EXPECT_EQ(state().latest, std::nullopt);

  // sleep_three counts through this vector, so it must be emptied or the second loop would stop at
  // its first wait.
  waits.clear();
  idle = {true, true};
  asked = 0;
  learning::run_loop(
      context, [&] { return idle[asked++]; }, sleep_three);
  // Each run's first call reports 10 pieces and uses up the limit, so two idle rounds make two
  // calls, not four.
  EXPECT_EQ(learning_params().size(), 2u);
  // The latest run replaces the one before it; the two are not added up to 20.
  EXPECT_EQ(state().latest, learned(10, 0, 0, 0, 0));
}

TEST_F(SolvanLearningTest, StatusIsNullBeforeTheFirstRunThenTheLatestRun) {
  ordered_json before = learning::latest_learning_run(state());
  EXPECT_TRUE(before.is_null());

  learning::record(state(), failed_run("Solvan answered with an unreadable report."));
  ordered_json after = learning::latest_learning_run(state());
  EXPECT_EQ(write_compact(after),
            R"({"at":"2026-01-02T03:04:05Z","outcome":"failed","pieces":0,"memories":0,"failed":0,)"
            R"("skipped":0,"waiting":0,"message":"Solvan answered with an unreadable report."})");

  // A poisoned run mutex keeps the old run and reads as null.
  state().run_mutex.poison();
  learning::record(state(), learned(1, 1, 1, 1, 1));
  EXPECT_TRUE(learning::latest_learning_run(state()).is_null());
  // Read straight from the field, because latest_learning_run gives null while the mutex is
  // poisoned.
  EXPECT_EQ(state().latest, failed_run("Solvan answered with an unreadable report."));
}

// A learning run held inside its host call does not hold up a call on the
// shared host: each has its own lock and child.
TEST_F(SolvanLearningTest, ALearningRunNeverBlocksTheSharedHost) {
  keep_key("sk-or-1");
  // Only this answer has a gate. The learner's child and the shared child run from the same folder
  // and read the same answers, so the tree request below can be answered at once.
  host.answer("learnFromConversations", counts(10, 0, 0, 0, 0), "release");
  host.answer("readJourneyTree", {{"journeys", ordered_json::array()}});
  std::future<std::optional<LearningRun>> run =
      std::async(std::launch::async, [this] { return learning::run_once(context); });
  // Waits until the host has recorded the learning request. Without this the shared call could
  // come first and succeed without showing that the two are independent.
  ASSERT_TRUE(testing::eventually([&] { return learning_params().size() == 1; }));

  BoundHome bound = app.bound_home();
  Result<ordered_json> shared =
      solvan_host_bridge::request({app.states().solvan_host, bound}, "readJourneyTree", ordered_json::object());
  ASSERT_TRUE(shared.ok()) << shared.error();
  EXPECT_EQ((*shared)["journeys"], ordered_json::array());
  // The learning call is still waiting for its gate.
  EXPECT_EQ(run.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // The gate must open before get, which waits for the run, and the run waits for the gate.
  host.open_gate("release");
  std::optional<LearningRun> finished = run.get();
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(*finished, learned(10, 0, 0, 0, 0));
}

}  // namespace
}  // namespace quillmar
