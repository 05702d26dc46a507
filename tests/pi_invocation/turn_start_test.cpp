/*
 * Drives the start_pi_invocation command through the command table, from its argument checks to
 * the end of a turn. The fixture first writes a thread document and scripts the worker's replies;
 * after that, a turn can be followed by the events that reach the fake desktop. The refusal tests
 * fix the order of the checks: prompt and command, then the authority, then room in the process
 * registry, then a compaction in flight. The registry is shared with the running app, so the tests
 * touch it only under its mutex.
 */
#include "pi_invocation/turn_start.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "invocation_admission/busy.h"
#include "main/command_table.h"
#include "main/dispatcher.h"
#include "pi_process_registry/registry_fixture.h"
#include "pi_worker/turn_fixture.h"

namespace quillmar {
namespace {

using nlohmann::json;

// A config that the command accepts; each test spoils just the part it is about.
json config_json(const std::string& command = "pi", const std::string& mode = "solvan") {
  return json{{"command", command},
              {"args", json::array()},
              {"useStdin", false},
              {"safeTestMode", false},
              {"invocationMode", mode}};
}

class StartPiInvocation : public testing::TurnFixture {
 protected:
  // The thread document and the script must be in place before any test invokes the command,
  // because a turn may start as soon as it is accepted.
  void SetUp() override {
    TurnFixture::SetUp();
    valid = authority("run-1");
    write_thread_document(valid);
    script(valid,
           json::array({{{"prompt", true}}, {{"answer", "Started."}}, {{"settle", true}}, {{"waitInputEnd", true}}}));
  }

  Result<nlohmann::ordered_json> invoke(const json& args) {
    return run_command(*app, *find_command("start_pi_invocation"), args);
  }
  Result<nlohmann::ordered_json> invoke(const std::string& prompt, const json& config, const RunAuthority& a) {
    return invoke(json{{"prompt", prompt}, {"config", config}, {"runAuthority", testing::run_authority_json(a)}});
  }
  // A failed ASSERT here returns only from this helper; the calling test goes on, with the failure
  // recorded.
  void wait_until_done(const std::string& run_id) { ASSERT_TRUE(wait_for_event(run_id, "done")); }
  void reserve(const RunAuthority& a) {
    PiProcessState& registry = app->states().pi_process;
    PoisonMutex::Guard guard = registry.mutex.lock();
    ASSERT_TRUE(registry.registry().reserve(a, ProviderConfig{}).ok());
  }

  RunAuthority valid;
};

TEST_F(StartPiInvocation, PromptAndCommandAreCheckedBeforeTheAuthority) {
  RunAuthority broken = valid;
  broken.schema_version = "9.9.9";  // the authority check would refuse it
  struct Case {
    std::string prompt;
    std::string command;
    std::string error;
  };
  // Every row carries the broken authority, yet the first five fail on the prompt or command. ".."
  // is refused anywhere in the text, even in "pi..", where it is no folder step. "./p.i" has only
  // single dots, so it passes and is the one row to reach the authority's error.
  const std::vector<Case> cases = {
      {" \t\n", "pi", "Pi invocation requires a non-empty prompt packet."},
      {"hi", "   ", "Provider command is required."},
      {"hi", "../pi", "Provider command must not contain parent-directory traversal."},
      {"hi", "bin/../pi", "Provider command must not contain parent-directory traversal."},
      {"hi", "pi..", "Provider command must not contain parent-directory traversal."},
      {"hi", "./p.i", std::string(kShapeMismatch)},
  };
  for (const Case& c : cases) {
    Result<nlohmann::ordered_json> answer = invoke(c.prompt, config_json(c.command), broken);
    ASSERT_FALSE(answer.ok()) << c.command;
    EXPECT_EQ(answer.error(), c.error) << c.command;
  }
  EXPECT_TRUE(desktop.events.empty());
}

TEST_F(StartPiInvocation, MalformedArgumentsAreRefusedInTheBridgesWords) {
  json config = config_json();
  // The rest of the arguments stay valid, so the missing field is the only possible cause of the
  // refusal.
  config.erase("command");
  Result<nlohmann::ordered_json> answer = invoke("hi", config, valid);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "invalid args `config` for command `start_pi_invocation`: missing field `command`");
}

TEST_F(StartPiInvocation, CapacityIsRefusedInItsOrder) {
  struct Case {
    const char* name;
    std::vector<RunAuthority> occupying;
    std::string error;
  };
  // Takes run, journey, thread, while run_authority_for takes journey, thread, run; all are
  // strings, so a swap would compile.
  auto other = [&](const std::string& run, const std::string& journey, const std::string& thread) {
    RunAuthority a = testing::run_authority_for(journey, thread, run);
    return a;
  };
  // Each row fills all four global places, so the order of the checks decides the answer. Row one
  // also has the same conversation and three runs in journey-1, and the conversation wins. Row two
  // keeps the three runs but no shared thread, so the Journey share of three is reported. Row
  // three has no run in journey-1, which leaves only the global limit.
  const std::vector<Case> cases = {
      {"conversation first",
       {other("r0", "journey-1", valid.thread_id), other("r1", "journey-1", "t1"), other("r2", "journey-1", "t2"),
        other("r3", "journey-9", "t3")},
       "This conversation already has an active or finalizing Pi invocation."},
      {"then the Journey share",
       {other("r1", "journey-1", "t1"), other("r2", "journey-1", "t2"), other("r3", "journey-1", "t3"),
        other("r4", "journey-9", "t4")},
       "This Journey is already running as much work as it can at once."},
      {"then the global capacity",
       {other("r1", "journey-7", "t1"), other("r2", "journey-8", "t2"), other("r3", "journey-9", "t3"),
        other("r4", "journey-6", "t4")},
       "The global Pi process capacity is occupied."},
  };
  for (const Case& c : cases) {
    {
      PiProcessState& registry = app->states().pi_process;
      // The guard lives in its own block, so the registry is no longer locked when the command
      // runs below.
      PoisonMutex::Guard guard = registry.mutex.lock();
      for (const RunAuthority& a : c.occupying) ASSERT_TRUE(registry.registry().reserve(a, ProviderConfig{}).ok());
    }
    Result<nlohmann::ordered_json> answer = invoke("hi", config_json(), valid);
    ASSERT_FALSE(answer.ok()) << c.name;
    EXPECT_EQ(answer.error(), c.error) << c.name;
    PiProcessState& registry = app->states().pi_process;
    PoisonMutex::Guard guard = registry.mutex.lock();
    for (const RunAuthority& a : c.occupying) {
      RunTarget target{a.journey_id, a.run_id};
      // Each run is brought to a terminal state and then gives up its lease, which frees its place
      // for the next row.
      registry.registry().terminalize(target, TerminalState::Cancelled);
      ASSERT_TRUE(registry.registry().release_lease(target).ok());
    }
  }
  EXPECT_TRUE(desktop.events.empty());
}

TEST_F(StartPiInvocation, ACompactionInFlightReleasesTheReservation) {
  app->states().compaction.journeys.insert(valid.journey_id);
  Result<nlohmann::ordered_json> answer = invoke("hi", config_json(), valid);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(),
            "Pi invocation admission failed: A compaction is in flight for this Journey; send after it completes.");
  // The compaction is found after a place has been reserved. If that place were not given back,
  // the conversation would stay occupied by a run that never started.
  EXPECT_TRUE(pi_turns_idle(app->states().pi_process));
  EXPECT_FALSE(journal_record(valid));
  EXPECT_TRUE(desktop.events.empty());
}

// Holds back the turn's "started" event until released.
class GatedDesktop : public testing::FakeDesktop {
 public:
  void emit(const std::string& event, const nlohmann::ordered_json& payload) override {
    // is_object comes first because value() throws on anything that is not an object. The wait
    // blocks the emitting thread before the event is recorded, and with a separate mutex, so the
    // test can still read the events meanwhile.
    if (payload.is_object() && payload.value("kind", "") == "started") {
      std::unique_lock<std::mutex> lock(gate_mu);
      gate_cv.wait(lock, [&] { return open; });
    }
    FakeDesktop::emit(event, payload);
  }
  void release() {
    std::lock_guard<std::mutex> lock(gate_mu);
    // The gate stays open from here on. The wait tests this flag, so a release that comes before
    // the event is not lost.
    open = true;
    gate_cv.notify_all();
  }
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
};

TEST_F(StartPiInvocation, AnswersNullBeforeTheWorkerSendsStarted) {
  // Declared before the App that uses it, so it is destroyed after it.
  GatedDesktop gated;
  App gated_app(gated);
  // Runs on a thread of its own, so the test can see the answer arrive while the gate is still
  // shut.
  auto answer = std::async(std::launch::async, [&] {
    return run_command(
        gated_app, *find_command("start_pi_invocation"),
        json{{"prompt", "hi"}, {"config", config_json()}, {"runAuthority", testing::run_authority_json(valid)}});
  });
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  Result<nlohmann::ordered_json> result = answer.get();
  {
    std::lock_guard<std::mutex> lock(gated.mu);
    for (const auto& [name, payload] : gated.events) EXPECT_NE(payload["kind"], "started");
  }
  // Opened before the result is asserted: a failed ASSERT leaves the test at once, and the worker
  // would still be waiting at the gate.
  gated.release();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(result->is_null());

  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The lock is taken anew on each pass and not held while sleeping, so the worker can add its
    // events in between.
    std::lock_guard<std::mutex> lock(gated.mu);
    done = !gated.events.empty() && gated.events.back().second["kind"] == "done";
  }
  ASSERT_TRUE(done);
  std::lock_guard<std::mutex> lock(gated.mu);
  std::vector<std::string> kinds;
  for (const auto& [name, payload] : gated.events) {
    EXPECT_EQ(name, "quillmar-pi-process");
    EXPECT_EQ(payload["authority"]["runId"], "run-1");
    kinds.push_back(payload["kind"]);
  }
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "started"), kinds.end());
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "error"), 0);
}

}  // namespace
}  // namespace quillmar

namespace quillmar {
namespace {

// The command and its worker share one lookup of the bound home: the
// binding is read once for the whole turn.
TEST_F(StartPiInvocation, AWholeTurnReadsTheBindingOnce) {
  // Atomic because the command and its worker may read the binding on different threads.
  std::atomic<int> reads{0};
  // The capture copies the original loader before the assignment replaces it; without that copy
  // the wrapper would end up calling itself.
  app->homes().load_binding = [&reads, load = app->homes().load_binding](const std::filesystem::path& app_data) {
    ++reads;
    return load(app_data);
  };
  Result<nlohmann::ordered_json> answer = invoke("hi", config_json(), valid);
  ASSERT_TRUE(answer.ok()) << answer.error();
  // The count is read only after the turn has ended. Right after the answer, a second read by the
  // worker could still be to come and would be missed.
  wait_until_done(valid.run_id);
  EXPECT_EQ(reads.load(), 1);
}

}  // namespace
}  // namespace quillmar
