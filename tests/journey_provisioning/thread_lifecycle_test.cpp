/*
 * Drives provisioning and restart of one Journey thread, through the app's commands or by direct
 * calls with hooks, and checks what remains on disk: the thread document, the operation record and
 * a log of Pi launches. A full run writes the record, has Pi open the session reserved there,
 * ensures the conversation, publishes the document and removes the record. The tests disturb that
 * order with edited files, a misbehaving Pi, a held lease or a SIGKILL after a chosen step. The
 * following call must then resume with the recorded session id, clean up, or refuse without
 * touching the files.
 */
#include "journey_provisioning/thread_lifecycle.h"
#include "main/app_calls.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "journey_thread/journey_fixture.h"
#include "solvan_host_bridge/solvan_host_bridge.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
namespace bridge = solvan_host_bridge;
using testing::read_file;
using testing::write_file;

// A stand-in for Pi: it logs its session id, reads its input to the end and
// answers get_state for <session dir>/<id>.jsonl, writing nothing itself.
// `reported` replaces the id it reports; `before_answer` runs first.
std::string fake_pi(const fs::path& log, const std::string& reported = "", const std::string& before_answer = "") {
  // The id is logged before `before_answer` runs, so a launch that hangs there still counts in
  // pi_runs(). The loop keeps the values of the two session options and skips other arguments. A
  // replaced id changes both the reported session id and the reported file name, while the log
  // keeps the id that was asked for.
  return "#!/bin/sh\n"
         "id=''; dir=''\n"
         "while [ $# -gt 0 ]; do case \"$1\" in --session-id) id=\"$2\"; shift;; --session-dir) dir=\"$2\"; shift;; "
         "esac; shift; done\n"
         "echo \"$id\" >> '" +
         log.string() + "'\n" + before_answer +
         "cat > /dev/null\n"
         "out=\"${id}\"\n" +
         (reported.empty() ? "" : "out='" + reported + "'\n") +
         "echo \"{\\\"type\\\":\\\"response\\\",\\\"command\\\":\\\"get_state\\\",\\\"success\\\":true,"
         "\\\"data\\\":{\\\"sessionId\\\":\\\"$out\\\",\\\"sessionFile\\\":\\\"$dir/$out.jsonl\\\"}}\"\n";
}

// Runs the blocking work on the calling thread (a forked child has no pool).
void inline_run(const std::function<void()>& work) { work(); }

class JourneyLifecycle : public testing::HomeSetupFixture {
 protected:
  void SetUp() override {
    HomeSetupFixture::SetUp();
    // The state directory is looked up from the app's homes further down, so the home has to exist
    // first. The macro ends SetUp when creation fails fatally, which a plain call would not do.
    ASSERT_NO_FATAL_FAILURE(create_home());
    pi_script = testing::install_app_pi(app_data(), fake_pi(pi_log));
    Result<fs::path> dir = home_state_dir(app.homes());
    ASSERT_TRUE(dir.ok()) << dir.error();
    state = *dir;
  }

  // The published thread, the lasting result of an operation. Its presence tells the tests whether
  // publication was reached.
  fs::path document() const { return state / "journey-threads" / "home.json"; }
  // The reservation of an operation under way. It exists from the first step until cleanup, and
  // its piSessionId is what a later call has to reuse.
  fs::path record() const { return state / "journey-thread-operations" / "home.json"; }
  // Gives one id for each launch, oldest first. A log that does not exist yet reads as an empty
  // list, so a count of zero needs no special case.
  std::vector<std::string> pi_runs() const {
    std::vector<std::string> ids;
    std::istringstream in(read_file(pi_log).value_or(""));
    for (std::string line; std::getline(in, line);) ids.push_back(line);
    return ids;
  }
  // Reading is destructive: the whole event list is cleared, including events with other names.
  // Two calls in a row therefore split the history, and the second sees just what was emitted
  // after the first.
  std::vector<std::string> phases(const std::string& event) {
    std::lock_guard<std::mutex> lock(desktop.mu);
    std::vector<std::string> out;
    for (auto& [name, payload] : desktop.events) {
      if (name == event) out.push_back(payload["phase"]);
    }
    desktop.events.clear();
    return out;
  }
  // The name has two spaces on purpose; the stored names are expected to hold one.
  Result<ordered_json> provision(const LifecycleHooks& hooks = {}) {
    BoundHome home = app.bound_home();
    return provision_journey_thread(lifecycle_context(app, home), app.states().journey_provisioning, "home",
                                    "Home  base", hooks);
  }
  Result<ordered_json> restart(const LifecycleHooks& hooks = {}) {
    BoundHome home = app.bound_home();
    return restart_journey_thread(lifecycle_context(app, home), app.states().journey_provisioning, "home", "Home  base",
                                  hooks);
  }

  // Runs `operation` in a forked child on a fresh core that is killed with
  // SIGKILL right after `step`; true when it died there.
  bool killed_at(std::string_view step, bool restarting) {
    // The fork gives the child a copy of the fixture's memory but the same files, so the parent
    // can inspect exactly what a killed process leaves on disk. SIGKILL cannot be caught, so no
    // destructor or cleanup code runs in the child after the step.
    pid_t pid = fork();
    if (pid == 0) {
      testing::FakeDesktop child_desktop;
      App child{child_desktop};
      // The child builds its own App, so the host lookup set on the parent's app has to be carried
      // over.
      child.states().solvan_host.resources = app.states().solvan_host.resources;
      LifecycleHooks hooks;
      hooks.run_blocking = inline_run;
      // The hook is called with the name of the step just finished. A mismatch does nothing and
      // lets the operation go on to the next one.
      hooks.after_step = [step](std::string_view at) {
        if (at == step) ::kill(::getpid(), SIGKILL);
      };
      JourneyProvisioningState& lease = child.states().journey_provisioning;
      BoundHome home = child.bound_home();
      // The results are dropped because returning at all means the step was not hit. The child
      // then leaves through _exit, which skips exit handlers and keeps it from carrying on with
      // the parent's test run.
      if (restarting) {
        (void)restart_journey_thread(lifecycle_context(child, home), lease, "home", "Home  base", hooks);
      } else {
        (void)provision_journey_thread(lifecycle_context(child, home), lease, "home", "Home  base", hooks);
      }
      ::_exit(3);
    }
    // Waiting also reaps the child, and it guarantees that the files no longer change when the
    // caller looks at them.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that ran to the end exits with 3, so WIFSIGNALED is false and the answer is false. A
    // crash by another signal, such as SIGSEGV, is false too, so it cannot pass for the planned
    // kill.
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  // Replacing the Pi script does not reset this file, since the scripts append to it. Tests that
  // count launches afresh delete it themselves.
  fs::path pi_log = root / "pi-runs.log";
  fs::path pi_script;
  fs::path state;
};

// A first call must go through all six phases and launch Pi once; a repeat must hand back the
// stored thread without doing the work again.
TEST_F(JourneyLifecycle, ProvisioningPublishesGenerationOneOnce) {
  Result<ordered_json> thread = run("provision_journey_thread", {{"journeyId", "home"}, {"journeyName", "Home  base"}});
  ASSERT_TRUE(thread.ok()) << thread.error();
  EXPECT_EQ(phases("quillmar-journey-provisioning"),
            (std::vector<std::string>{"reserving_operation", "creating_pi_session", "creating_solvan_conversation",
                                      "activating_journey_context", "verifying_authority", "publishing_ready_thread"}));
  ASSERT_EQ(pi_runs().size(), 1u);
  const std::string session_id = pi_runs()[0];
  // The id names the Journey and the generation and ends in lowercase hex digits, so generation 1
  // of "home" starts with "quillmar-home-g1-".
  EXPECT_TRUE(std::regex_match(session_id, std::regex("quillmar-home-g1-[0-9a-f]+"))) << session_id;

  const ordered_json stored = ordered_json::parse(*read_file(document()));
  EXPECT_EQ(stored["thread"], *thread);
  EXPECT_EQ(*read_file(document()), write_pretty(stored));  // sorted, two spaces, no trailing line feed
  const ordered_json& g1 = (*thread)["generations"][0];
  EXPECT_EQ((*thread)["activeGeneration"], 1);
  EXPECT_EQ((*thread)["threadId"], "quillmar-thread-home");
  EXPECT_EQ((*thread)["runtimeChannel"], "user");
  EXPECT_EQ(g1["status"], "ready");
  EXPECT_EQ(g1["piSessionId"], session_id);
  // The display name passes through whitespace folding: "Home  base" with two spaces becomes "Home
  // base" before the suffix is added.
  EXPECT_EQ(g1["piSessionName"], "Home base \u00B7 Quillmar \u00B7 Generation 1");
  EXPECT_EQ(g1["piSessionFile"], (state / "pi-sessions" / (session_id + ".jsonl")).string());
  // One timestamp serves the whole publication. Reading the clock separately for these members
  // could make them differ.
  for (const ordered_json& stamp :
       {stored["savedAt"], (*thread)["createdAt"], g1["createdAt"], g1["activationReceipt"]["activatedAt"]}) {
    EXPECT_EQ(stamp, g1["activatedAt"]);
  }
  EXPECT_EQ(g1["activationReceipt"]["piSessionId"], session_id);
  EXPECT_EQ(g1["activationReceipt"]["solvanConversationId"], g1["solvanConversationId"]);
  EXPECT_FALSE(fs::exists(record()));

  // The header of the empty session, written because the stand-in writes none.
  std::optional<std::string> header = read_file(g1["piSessionFile"].get<std::string>());
  ASSERT_TRUE(header);
  ordered_json line = ordered_json::parse(*header);
  EXPECT_EQ(line["id"], session_id);
  EXPECT_EQ(line["cwd"], (root / "homes" / "ada").string());

  // The conversation exists in the home's database.
  Result<ordered_json> listed = bridge::request(testing::host_call(app), "listJourneyConversations",
                                                {{"request", {{"journeyId", "home"}, {"limit", 10}}}});
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["conversationId"], g1["solvanConversationId"]);

  // The events were drained above, so the single phase seen afterwards belongs to this call. It
  // stops after looking at the reservation, and the launch count stays at 1.
  Result<ordered_json> again = provision();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, *thread);
  EXPECT_EQ(phases("quillmar-journey-provisioning"), std::vector<std::string>{"reserving_operation"});
  EXPECT_EQ(pi_runs().size(), 1u);
}

// Members this code does not know must survive the rewrite at three depths: beside the thread,
// inside it and inside a generation.
TEST_F(JourneyLifecycle, RestartSwitchesToTheNextGenerationKeepingUnknownMembers) {
  ASSERT_TRUE(provision().ok());
  ordered_json stored = ordered_json::parse(*read_file(document()));
  stored["zNote"] = "kept";
  stored["thread"]["custom"] = {{"b", 1}, {"a", 2}};
  stored["thread"]["generations"][0]["extra"] = true;
  // dump() without arguments writes one compact line with the members in insertion order. The
  // restart therefore has to reformat and sort the file, not just patch it.
  write_file(document(), stored.dump());
  // Called for its side effect: it throws away the provisioning events, whatever name is passed.
  phases("quillmar-journey-restart");

  Result<ordered_json> thread = run("restart_journey_thread", {{"journeyId", "home"}, {"journeyName", "Home"}});
  ASSERT_TRUE(thread.ok()) << thread.error();
  EXPECT_EQ(phases("quillmar-journey-restart"),
            (std::vector<std::string>{"reserving_generation", "creating_pi_session", "creating_solvan_conversation",
                                      "activating_journey_context", "verifying_replacement", "switching_generation"}));
  ASSERT_EQ(pi_runs().size(), 2u);
  EXPECT_TRUE(std::regex_match(pi_runs()[1], std::regex("quillmar-home-g2-[0-9a-f]+"))) << pi_runs()[1];

  const ordered_json after = ordered_json::parse(*read_file(document()));
  EXPECT_EQ(*read_file(document()), write_pretty(sorted_keys(after)));
  EXPECT_EQ(after["zNote"], "kept");
  EXPECT_EQ(after["thread"], *thread);
  // Comparing ordered_json objects depends on member order. The object went in as b, a and must
  // come back as a, b, which shows that sorting reaches nested objects.
  EXPECT_EQ((*thread)["custom"], (ordered_json{{"a", 2}, {"b", 1}}));
  EXPECT_EQ((*thread)["activeGeneration"], 2);
  EXPECT_EQ((*thread)["createdAt"], stored["thread"]["createdAt"]);
  ASSERT_EQ((*thread)["generations"].size(), 2u);
  const ordered_json& g1 = (*thread)["generations"][0];
  const ordered_json& g2 = (*thread)["generations"][1];
  EXPECT_EQ(g1["status"], "inactive");
  EXPECT_EQ(g1["extra"], true);
  // The old generation closes at the very moment the new one is created, so the two records meet
  // without a gap.
  EXPECT_EQ(g1["closedAt"], g2["createdAt"]);
  EXPECT_EQ(after["savedAt"], g2["activatedAt"]);
  EXPECT_EQ(g2["status"], "ready");
  EXPECT_EQ(g2["piSessionId"], pi_runs()[1]);
  // The new name comes from this call's argument, "Home", and not from the name used when the
  // thread was provisioned.
  EXPECT_EQ(g2["solvanConversationName"], "Home \u00B7 Quillmar \u00B7 Generation 2");
  EXPECT_NE(g2["solvanConversationId"], g1["solvanConversationId"]);
  EXPECT_FALSE(fs::exists(record()));
  // A file written under a temporary name during publication would show up here, so the directory
  // must hold nothing but the document.
  for (const auto& entry : fs::directory_iterator(document().parent_path())) {
    EXPECT_EQ(entry.path().filename(), "home.json");
  }
}

// Covers refusals that depend on the document alone. They must come before the record is written
// and before Pi is launched, so there is nothing to undo.
TEST_F(JourneyLifecycle, ARestartIsRefusedBeforeAnythingIsReserved) {
  Result<ordered_json> missing = restart();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Could not read active Journey thread: No such file or directory");

  ASSERT_TRUE(provision().ok());
  const ordered_json good = ordered_json::parse(*read_file(document()));
  // Starts from a fresh copy of the good document for each edit, so a case differs from a valid
  // thread in one member and its error can have just one cause.
  auto edited = [&](const std::function<void(ordered_json&)>& edit) {
    ordered_json d = good;
    edit(d);
    return d.dump();
  };
  struct Case {
    std::string name;
    std::string stored;
    std::string error;
  };
  // The active generation must be stored as a non-negative integer: 1.0 equals 1 in value, but it
  // is written and parsed as a float and is refused. The value 4 has the right type and fails
  // later, because the list holds only generation 1.
  const Case cases[] = {
      {"no thread", R"({"schemaVersion":"1.0.0"})", "Stored Journey thread envelope is invalid."},
      {"another Journey", edited([](ordered_json& d) { d["thread"]["journeyId"] = "garden"; }),
       "Stored Journey thread belongs to another Journey."},
      {"another build", edited([](ordered_json& d) { d["thread"]["runtimeChannel"] = "development"; }),
       "This conversation belongs to another Quillmar build: it was made by the development build, and this is "
       "the user build."},
      {"a negative generation", edited([](ordered_json& d) { d["thread"]["activeGeneration"] = -1; }),
       "Stored Journey thread has no active generation."},
      {"a fractional generation", edited([](ordered_json& d) { d["thread"]["activeGeneration"] = 1.0; }),
       "Stored Journey thread has no active generation."},
      {"a generation not listed", edited([](ordered_json& d) { d["thread"]["activeGeneration"] = 4; }),
       "Stored active generation is missing."},
      {"an inactive generation", edited([](ordered_json& d) { d["thread"]["generations"][0]["status"] = "inactive"; }),
       "Only a ready active generation can be restarted."},
      {"no thread id", edited([](ordered_json& d) { d["thread"].erase("threadId"); }), "Thread id is missing."},
      {"a numeric thread id", edited([](ordered_json& d) { d["thread"]["threadId"] = 5; }), "Thread id is missing."},
  };
  for (const Case& c : cases) {
    write_file(document(), c.stored);
    // The second attempt must give the same error. If the first refusal kept the lease, the answer
    // would be that an operation is already active.
    for (int attempt = 0; attempt < 2; ++attempt) {
      Result<ordered_json> refused = restart();
      ASSERT_FALSE(refused.ok()) << c.name;
      EXPECT_EQ(refused.error(), c.error) << c.name;
    }
    EXPECT_EQ(read_file(document()), c.stored) << c.name;
    EXPECT_FALSE(fs::exists(record())) << c.name;
  }
  EXPECT_EQ(pi_runs().size(), 1u);  // only the provisioning ran Pi
}

// A record beside a document at generation 1 can mean three things: a reservation that does not
// fit and is reported, an interrupted restart to resume, or a switch already published that needs
// cleanup.
TEST_F(JourneyLifecycle, RecordsOfTheRestartAreRecoveredOrReportedStale) {
  ASSERT_TRUE(provision().ok());
  const std::string g1_session = pi_runs()[0];
  fs::create_directories(record().parent_path());
  // Builds the reservation a restart leaves behind. The parameters are JSON values, so a case can
  // name any pair of generations while the ids stay those of generation 2.
  auto restart_record = [](ordered_json prior, ordered_json next) {
    return ordered_json{{"journeyId", "home"},
                        {"nextGeneration", next},
                        {"operationId", "restart-home-g2-abc"},
                        {"piSessionId", "quillmar-home-g2-abc"},
                        {"priorGeneration", prior},
                        {"schemaVersion", "1.0.0"},
                        {"status", "reserved"},
                        {"threadId", "quillmar-thread-home"}}
        .dump();
  };
  // update() overwrites the given members and keeps the rest. A nullptr leaves the member present
  // with the value null, which must be treated like a missing id.
  auto changed = [&](ordered_json members) {
    ordered_json r = ordered_json::parse(restart_record(1, 2));
    r.update(members);
    return r.dump();
  };
  const std::string stale = "Recovered Journey restart operation is stale.";
  struct Case {
    std::string name;
    std::string record;
    std::string error;
  };
  // The document is at generation 1, so the valid pair is 1 and 2; a record for 2 and 3 is stale.
  // The start record fits the generation but names a session other than the one in the document.
  const Case cases[] = {
      {"another generation", restart_record(2, 3), stale},
      {"another Journey", changed({{"journeyId", "garden"}}), stale},
      {"a start record of another session",
       R"({"generation":1,"journeyId":"home","piSessionId":"quillmar-home-g1-0","status":"provisioning"})", stale},
      {"no operation id", changed({{"operationId", nullptr}}), "Restart operation id is missing."},
      {"no Pi session", changed({{"piSessionId", 7}}), "Restart Pi authority is missing."},
      {"not JSON", "{", "Could not parse Journey restart operation: "},
  };
  for (const Case& c : cases) {
    write_file(record(), c.record);
    Result<ordered_json> refused = restart();
    ASSERT_FALSE(refused.ok()) << c.name;
    // Comparing as many characters as the expected text has makes fixed messages a prefix match,
    // and lets the parser's own wording follow the last one.
    EXPECT_EQ(refused.error().substr(0, c.error.size()), c.error) << c.name << ": " << refused.error();
    // A refused record stays on disk unchanged, so a retry meets the same evidence and no launch
    // is made on its behalf.
    EXPECT_EQ(read_file(record()), c.record) << c.name;
  }
  EXPECT_EQ(pi_runs().size(), 1u);

  // An interrupted restart resumes with exactly the recorded session id.
  write_file(record(), restart_record(1, 2));
  Result<ordered_json> resumed = restart();
  ASSERT_TRUE(resumed.ok()) << resumed.error();
  EXPECT_EQ(pi_runs().back(), "quillmar-home-g2-abc");
  EXPECT_EQ((*resumed)["generations"][1]["piSessionId"], "quillmar-home-g2-abc");
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_TRUE(fs::exists(document().parent_path() / "home.json"));

  // A record of the switch already published is only removed.
  write_file(record(), restart_record(1, 2));
  // The same record is now read against generation 2, so its work is done. The call returns the
  // current thread and does not start generation 3, as it would without a record.
  const size_t runs = pi_runs().size();
  Result<ordered_json> switched = restart();
  ASSERT_TRUE(switched.ok()) << switched.error();
  EXPECT_EQ(*switched, *resumed);
  EXPECT_EQ(pi_runs().size(), runs);
  EXPECT_FALSE(fs::exists(record()));
  // Earlier events are still in the list, so the last one is checked: the call ended at the
  // reservation phase.
  EXPECT_EQ(phases("quillmar-journey-restart").back(), "reserving_generation");
  (void)g1_session;
}

// This record names the very session that generation 1 holds, which marks it as a finished start
// and not a stale one. It is cleared, and the restart goes on to generation 2 in the same call.
TEST_F(JourneyLifecycle, AStartRecordLeftBesideTheDocumentIsFinishedByRestart) {
  ASSERT_TRUE(provision().ok());
  fs::create_directories(record().parent_path());
  write_file(record(), ordered_json{{"generation", 1},
                                    {"journeyId", "home"},
                                    {"operationId", "start-home-g1-1"},
                                    {"piSessionId", pi_runs()[0]},
                                    {"schemaVersion", "1.0.0"},
                                    {"status", "provisioning"},
                                    {"threadId", "quillmar-thread-home"}}
                           .dump());
  Result<ordered_json> restarted = restart();
  ASSERT_TRUE(restarted.ok()) << restarted.error();
  EXPECT_EQ((*restarted)["activeGeneration"], 2);
  EXPECT_FALSE(fs::exists(record()));
}

// Runs three restarts on one reservation: a Pi that reports another id, a Pi that hangs and a Pi
// that works. The failures must leave the document as it was and keep the record for the retry.
TEST_F(JourneyLifecycle, PiThatDivergesOrHangsLeavesTheDocumentAndTheRecord) {
  ASSERT_TRUE(provision().ok());
  const std::optional<std::string> before = read_file(document());

  testing::install_app_pi(app_data(), fake_pi(pi_log, "quillmar-someone-else"));
  Result<ordered_json> diverged = restart();
  ASSERT_FALSE(diverged.ok());
  EXPECT_EQ(diverged.error(), "Pi restart authority diverged from its reservation.");
  EXPECT_EQ(read_file(document()), before);
  ASSERT_TRUE(fs::exists(record()));
  // This is the id chosen by the failed attempt. The later attempts are compared with it to show
  // that no new one is made up.
  const std::string reserved = ordered_json::parse(*read_file(record()))["piSessionId"];

  // exec turns the shell itself into the sleep, so the process that was launched is the one that
  // hangs, with no child left behind when it is stopped.
  testing::install_app_pi(app_data(), fake_pi(pi_log, "", "exec sleep 60\n"));
  LifecycleHooks bounded;
  // The limit is far below the 60 seconds of sleep, so the test ends through the time limit and
  // not because Pi finished.
  bounded.pi_time_limit = std::chrono::milliseconds(300);
  Result<ordered_json> hung = restart(bounded);
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(hung.error().rfind("Could not settle native Pi session provisioning: ", 0), 0u) << hung.error();
  EXPECT_EQ(read_file(document()), before);
  EXPECT_EQ(pi_runs().back(), reserved);  // the same reservation, resumed

  testing::install_app_pi(app_data(), fake_pi(pi_log));  // the lease was released: a retry runs
  Result<ordered_json> restarted = restart();
  ASSERT_TRUE(restarted.ok()) << restarted.error();
  EXPECT_EQ((*restarted)["generations"][1]["piSessionId"], reserved);
}

TEST_F(JourneyLifecycle, APiThatCannotStartIsReportedWithTheSystemsText) {
  // The script exists, but the kernel cannot find the interpreter on its first line, and exec
  // reports that as ENOENT. This is where the system's text in the error comes from.
  testing::install_app_pi(app_data(), "#!/nonexistent/interpreter\n");
  Result<ordered_json> provisioned = provision();
  ASSERT_FALSE(provisioned.ok());
  EXPECT_EQ(provisioned.error(), "Could not start native Pi session provisioning: No such file or directory");
  EXPECT_FALSE(fs::exists(document()));
}

// While one operation is inside its blocking work, others on the same Journey are refused at once
// instead of being queued, with a message that depends on the command called.
TEST_F(JourneyLifecycle, ASecondOperationWaitsForTheLease) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  LifecycleHooks blocking;
  // The hook reports that the work was reached and holds it there. A promise can be set just once,
  // so the hook suits an operation that calls run_blocking a single time.
  blocking.run_blocking = [&](const std::function<void()>& work) {
    entered.set_value();
    released.wait();
    work();
  };
  // The async policy is needed: a deferred task would not start before get(), and the wait on
  // `entered` would block forever.
  auto first = std::async(std::launch::async, [&] { return provision(blocking); });
  // Past this wait the first operation is known to hold the lease, so the refusals below do not
  // depend on timing.
  entered.get_future().wait();
  Result<ordered_json> second = run("provision_journey_thread", {{"journeyId", "home"}, {"journeyName", "Home"}});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "This Journey is already being started.");
  Result<ordered_json> restarting = restart();
  ASSERT_FALSE(restarting.ok());
  EXPECT_EQ(restarting.error(), "This Journey already has an active lifecycle operation.");
  release.set_value();
  Result<ordered_json> done = first.get();
  ASSERT_TRUE(done.ok()) << done.error();
  // The lease entry is erased when the operation ends, not just marked free, so the map is empty
  // again.
  EXPECT_TRUE(app.states().journey_provisioning.journeys.empty());
}

// Kills a child after each of the five steps and lets this process finish. Whatever the step, the
// reserved session id must be the one that ends up in generation 1.
TEST_F(JourneyLifecycle, AProcessKilledDuringProvisioningIsFinishedByTheNextCall) {
  for (std::string_view step : {kStepRecordWritten, kStepPiSessionCreated, kStepConversationEnsured,
                                kStepDocumentPublished, kStepRecordRemoved}) {
    SCOPED_TRACE(std::string(step));
    // Each pass starts without a document, a record or logged launches. The home itself is kept
    // from pass to pass.
    fs::remove_all(state / "journey-threads");
    fs::remove_all(state / "journey-thread-operations");
    fs::remove(pi_log);
    ASSERT_TRUE(killed_at(step, false));
    const bool published = step == kStepDocumentPublished || step == kStepRecordRemoved;
    EXPECT_EQ(fs::exists(document()), published);
    EXPECT_EQ(fs::exists(record()), step != kStepRecordRemoved);
    // Once the record is gone, the id can be recovered from the log, because by then the child has
    // launched Pi once.
    const std::string reserved = fs::exists(record())
                                     ? ordered_json::parse(*read_file(record()))["piSessionId"].get<std::string>()
                                     : pi_runs().at(0);
    EXPECT_EQ(pi_runs().size(), step == kStepRecordWritten ? 0u : 1u);

    Result<ordered_json> thread = provision();
    ASSERT_TRUE(thread.ok()) << thread.error();
    EXPECT_EQ((*thread)["generations"][0]["piSessionId"], reserved);
    // The log counts the child's launch as well. Killed after the record: 0 before and 1 now.
    // Killed after the session or the conversation: 1 and 1, so 2. Killed after publication: still
    // 1, because the document answers the call.
    EXPECT_EQ(pi_runs().size(), published ? 1u : step == kStepRecordWritten ? 1u : 2u);
    for (const std::string& id : pi_runs()) EXPECT_EQ(id, reserved);
    EXPECT_EQ(fs::exists(record()), step == kStepDocumentPublished);  // provisioning leaves it alone

    Result<ordered_json> restarted = restart();  // a stale start record is finished here
    ASSERT_TRUE(restarted.ok()) << restarted.error();
    EXPECT_EQ((*restarted)["activeGeneration"], 2);
    EXPECT_FALSE(fs::exists(record()));
  }
}

// Does the same for a restart, where a document exists throughout and its active generation tells
// whether the switch took place.
TEST_F(JourneyLifecycle, AProcessKilledDuringRestartIsFinishedByTheNextCall) {
  for (std::string_view step : {kStepRecordWritten, kStepPiSessionCreated, kStepConversationEnsured,
                                kStepDocumentPublished, kStepRecordRemoved}) {
    SCOPED_TRACE(std::string(step));
    fs::remove_all(state / "journey-threads");
    fs::remove_all(state / "journey-thread-operations");
    ASSERT_TRUE(provision().ok());
    // Removing the log after provisioning leaves just the restart's launches in it, so the ids
    // below can all be compared with the one reserved.
    fs::remove(pi_log);
    ASSERT_TRUE(killed_at(step, true));
    ASSERT_EQ(pi_runs().size(), step == kStepRecordWritten ? 0u : 1u);
    const bool switched = step == kStepDocumentPublished || step == kStepRecordRemoved;
    EXPECT_EQ(ordered_json::parse(*read_file(document()))["thread"]["activeGeneration"], switched ? 2 : 1);
    EXPECT_EQ(fs::exists(record()), step != kStepRecordRemoved);
    // Stays empty when the record was already removed. Then nothing is left to resume, and the id
    // checks below are skipped.
    std::string reserved;
    if (fs::exists(record())) reserved = ordered_json::parse(*read_file(record()))["piSessionId"];

    Result<ordered_json> thread = restart();
    ASSERT_TRUE(thread.ok()) << thread.error();
    const uint64_t expected = step == kStepRecordRemoved ? 3 : 2;  // once switched and cleaned, a new restart
    EXPECT_EQ((*thread)["activeGeneration"], expected);
    if (!reserved.empty()) {
      // Index 1 is generation 2. The launches by the killed child and by this process must both
      // have used its id.
      EXPECT_EQ((*thread)["generations"][1]["piSessionId"], reserved);
      for (const std::string& id : pi_runs()) EXPECT_EQ(id, reserved);
    }
    EXPECT_FALSE(fs::exists(record()));
  }
}

}  // namespace
}  // namespace quillmar
