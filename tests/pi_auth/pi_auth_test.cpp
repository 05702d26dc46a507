// The sign-in helper's one-shot runs with fake helpers: the context, the
// command line, the result line, the status entries, the logout outcomes,
// the time bound and the commands' own checks.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/scoped_env.h"
#include "common/temp_folder.h"
#include "pi_auth/pi_auth.h"
#include "pi_auth/pi_auth_fixture.h"
#include "pi_fixture/pi_fixture.h"
#include "solvan_host_bridge/runtime_dir.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::AuthFixture;
using testing::node_script;
using Kind = HelperOutcome::Kind;

const std::string kNotRead = "Pi's provider status could not be read.";
const std::string kCannotDisconnect = "Pi could not disconnect this provider. Try again.";
// Short enough to keep the tests of hanging helpers quick; those tests also use it as the least
// time a run must take.
constexpr std::chrono::milliseconds kShortBound{1500};

// Turns a result into one text, the error sentence or the list as JSON, so that a table can state
// both kinds of outcome as strings. The ordered JSON keeps the members' order, which the
// comparisons therefore check too.
std::string outcome_text(const Result<std::vector<PiProviderStatus>>& r) {
  if (!r) return r.error();
  ordered_json list = ordered_json::array();
  for (const PiProviderStatus& s : *r) list.push_back(provider_status_json(s));
  return list.dump();
}
// A success without a readiness comes out as "null", the text the logout tests expect when nothing
// else connects the provider.
std::string outcome_text(const Result<std::optional<PiReadiness>>& r) { return r ? ready_json(*r).dump() : r.error(); }

// A helper script that prints `text` as it is and exits.
std::string printing(const std::string& text) { return "process.stdout.write(" + ordered_json(text).dump() + ");"; }

TEST(PiAuthContext, VerifiesPiTheHelperAndHome) {
  AuthFixture f;
  testing::ScopedEnv home("HOME", "/home/ada");
  Result<PiAuthContext> context = pi_auth_context_at(f.app_data, f.host);
  ASSERT_TRUE(context.ok()) << context.error();
  EXPECT_EQ(context->helper, f.host / kPiAuthScript);
  EXPECT_EQ(context->home, "/home/ada");
  // The context holds the resolved package folder, so the expected path is made canonical before
  // comparing.
  EXPECT_EQ(context->pi.package_dir, fs::canonical(f.package_folder()));

  struct Case {
    const char* name;
    std::function<void(AuthFixture&)> change;
    std::string want;
  };
  const std::string missing(kMissingHostRuntime);
  // Each case breaks one thing in a complete fixture. All faults of the helper or its pin give the
  // same sentence, and only a missing install receipt gives the one about Pi.
  const Case cases[] = {
      {"the pin in capitals",
       [](AuthFixture& g) {
         // The digest is the right one except for its letter case, so this case fails only if the
         // pin is compared without regard to case.
         std::string digest = sha256_hex(*testing::read_file(g.host / kPiAuthScript));
         for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         testing::set_pin(g.host, "/piAuth/sha256", digest);
       },
       missing},
      {"no pin", [](AuthFixture& g) { testing::set_pin(g.host, "/piAuth/sha256", nullptr); }, missing},
      {"a pin that is not a text", [](AuthFixture& g) { testing::set_pin(g.host, "/piAuth/sha256", 7); }, missing},
      {"no helper", [](AuthFixture& g) { fs::remove(g.host / kPiAuthScript); }, missing},
      {"a changed helper", [](AuthFixture& g) { testing::replace_with(g.host / kPiAuthScript, "// changed\n"); },
       missing},
      {"Pi not installed", [](AuthFixture& g) { fs::remove(g.pi_folder() / kInstallReceiptFile); },
       std::string(kPiNotInstalled)},
  };
  for (const Case& c : cases) {
    // A fresh fixture for each case, so that one case's damage can't cause the next one's error.
    // HOME is still the value set at the top, which leaves the change as the only reason to fail.
    AuthFixture g;
    c.change(g);
    Result<PiAuthContext> r = pi_auth_context_at(g.app_data, g.host);
    EXPECT_EQ(r.ok() ? "ok" : r.error(), c.want) << c.name;
  }

  {
    // An unset HOME is an error, while the empty one below is accepted and passed on as it is.
    testing::ScopedEnv unset("HOME", std::nullopt);
    Result<PiAuthContext> r = pi_auth_context_at(f.app_data, f.host);
    EXPECT_EQ(r.ok() ? "ok" : r.error(), "Could not resolve your home folder.");
  }
  testing::ScopedEnv empty("HOME", "");
  Result<PiAuthContext> r = pi_auth_context_at(f.app_data, f.host);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->home, "");
}

TEST(PiAuthContext, TheFolderResolverAndTheRuntimeComeFirst) {
  // The resolver's own error is kept and put behind a fixed prefix, so the cause stays readable in
  // the sentence.
  Result<PiAuthContext> r = pi_auth_context([]() -> Result<fs::path> { return fail("no XDG folder"); });
  EXPECT_EQ(r.ok() ? "ok" : r.error(), "Could not resolve app data directory: no XDG folder");
}

TEST(PiAuthHelperCommand, RunsTheHelperWithHomeAndNodesFolderOnly) {
  AuthFixture f;
  testing::ScopedEnv home("HOME", (f.temp / "home").string());
  Result<PiAuthContext> context = pi_auth_context_at(f.app_data, f.host);
  ASSERT_TRUE(context.ok()) << context.error();
  const std::string node = context->pi.node.string();
  const std::string package = context->pi.package_dir.string();

  // The arguments given here come right after the helper's path and "--pi" with the package folder
  // is added last: {"status"} becomes node, helper, status, --pi, package.
  SpawnOptions status = helper_command(*context, {"status"});
  EXPECT_EQ(status.argv,
            (std::vector<std::string>{node, (f.host / kPiAuthScript).string(), "status", "--pi", package}));
  // The maps are compared whole, so a variable passed on from the test's own environment would
  // fail here.
  EXPECT_EQ(status.environment,
            (std::map<std::string, std::string>{{"HOME", (f.temp / "home").string()},
                                                {"PATH", context->pi.node.parent_path().string()}}));
  EXPECT_EQ(status.working_folder, f.app_data);

  // What the helper itself sees, for both runs.
  f.pin_helper(f.recording_helper(R"({"event":"status","providers":[]})"));
  // The new script has a new digest, and this checks that it is accepted under the new pin. The
  // context made earlier can still be used below, since the paths in it have not changed.
  ASSERT_TRUE(pi_auth_context_at(f.app_data, f.host).ok());
  EXPECT_EQ(outcome_text(run_status(helper_command(*context, {"status"}))), "[]");
  ordered_json seen = f.seen();
  // The recording starts at the second element of process.argv, so the list begins with the
  // helper's path and leaves out node itself.
  EXPECT_EQ(seen["argv"], ordered_json({(f.host / kPiAuthScript).string(), "status", "--pi", package}));
  EXPECT_EQ(seen["env"],
            (ordered_json{{"HOME", (f.temp / "home").string()}, {"PATH", context->pi.node.parent_path().string()}}));
  // process.cwd() reports the folder with links resolved, so the expected path is made canonical;
  // without that the test would fail where the temp folder lies behind a link.
  EXPECT_EQ(seen["cwd"], fs::canonical(f.app_data).string());

  f.pin_helper(f.recording_helper(R"({"event":"disconnected","provider":"openrouter"})"));
  // The recorded answer names the provider that was asked for and has no "ready", which reads as
  // success with no readiness left.
  EXPECT_EQ(
      outcome_text(run_disconnect(helper_command(*context, {"logout", "--provider", "openrouter"}), "openrouter")),
      "null");
  seen = f.seen();
  EXPECT_EQ(seen["argv"],
            ordered_json({(f.host / kPiAuthScript).string(), "logout", "--provider", "openrouter", "--pi", package}));
  EXPECT_EQ(seen["env"].size(), 2u);
  EXPECT_EQ(seen["cwd"], fs::canonical(f.app_data).string());

  // A node without a parent folder.
  PiAuthContext bare = *context;
  // The path "node" has an empty parent, which would make an empty PATH; the command falls back to
  // /usr/bin.
  bare.pi.node = "node";
  EXPECT_EQ(helper_command(bare, {}).environment.at("PATH"), "/usr/bin");
}

TEST(PiAuthRunOnce, TakesTheFirstLineNamingAnEventOnceTheHelperHasExited) {
  struct Case {
    const char* name;
    std::string script;
    HelperOutcome want;
  };
  // A Line with empty text means that the helper ended without a usable event line; it is not the
  // same as NoAnswer. The carriage return of a CRLF ending is dropped, but spaces around the
  // object stay in the text. A reason is kept up to 40 bytes: 40 times 'r' comes back whole, 41
  // give an empty reason, as does a number. The large output is 64 bytes times 32768, which is 2
  // MiB, twice what is read.
  const Case cases[] = {
      {"one line", printing("{\"event\":\"status\"}\n"), {Kind::Line, "{\"event\":\"status\"}"}},
      {"CRLF", printing("noise\r\n{\"event\":\"status\"}\r\nmore\r\n"), {Kind::Line, "{\"event\":\"status\"}"}},
      {"a last line without a line feed", printing("noise\n {\"event\":\"x\"} "), {Kind::Line, " {\"event\":\"x\"} "}},
      {"no line names an event", printing("{\"kind\":\"status\"}\n"), {Kind::Line, ""}},
      {"the first of two",
       printing("{\"event\":\"progress\"}\n{\"event\":\"status\"}\n"),
       {Kind::Line, "{\"event\":\"progress\"}"}},
      {"a failure status with a usable line",
       printing("{\"event\":\"status\"}\n") + "process.exitCode = 3;",
       {Kind::Line, "{\"event\":\"status\"}"}},
      {"failed with a reason",
       printing("{\"event\":\"failed\",\"reason\":\"not_stored\"}\n"),
       {Kind::Failure, "not_stored"}},
      {"a 40-byte reason",
       printing("{\"event\":\"failed\",\"reason\":\"" + std::string(40, 'r') + "\"}\n"),
       {Kind::Failure, std::string(40, 'r')}},
      {"a 41-byte reason",
       printing("{\"event\":\"failed\",\"reason\":\"" + std::string(41, 'r') + "\"}\n"),
       {Kind::Failure, ""}},
      {"a numeric reason", printing("{\"event\":\"failed\",\"reason\":4}\n"), {Kind::Failure, ""}},
      {"no reason", printing("{\"event\":\"failed\"}\n"), {Kind::Failure, ""}},
      {"bytes that are not UTF-8",
       "process.stdout.write(Buffer.from([0x7b,0x22,0x65,0x76,0x65,0x6e,0x74,0x22,0x3a,0xff,0x7d,0x0a]));",
       {Kind::Line, ""}},
      // The first MiB holds no line with an event; the helper's next writes fail.
      {"2 MiB before the result line",
       "process.stdout.on('error', () => process.exit(0)); process.stdout.write('" + std::string(64, 'x') +
           "'.repeat(32768)); process.stdout.write('\\n{\"event\":\"status\",\"providers\":[]}\\n');",
       {Kind::Line, ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_once(node_script(c.script)), c.want) << c.name;
  }
  // A program that can't be started counts as NoAnswer, unlike one that ran and printed nothing of
  // use.
  SpawnOptions missing;
  missing.argv = {"/nonexistent/node"};
  EXPECT_EQ(run_once(missing), (HelperOutcome{Kind::NoAnswer, ""}));
}

// A shell helper: it starts at once, also on a busy machine.
SpawnOptions shell(const std::string& script) {
  SpawnOptions options;
  options.argv = {"/bin/sh", "-c", script};
  return options;
}

TEST(PiAuthRunOnce, AHelperStillRunningAtTheBoundIsKilledAndReaped) {
  testing::TempFolder temp;
  const fs::path pid_file = temp / "pid";
  // $$ is the shell's own pid, and exec below puts sleep in the shell's place under the same pid.
  // The file therefore names the very process that run_once started, with no child left between
  // them.
  const std::string note_pid = "echo $$ > '" + pid_file.string() + "'; ";
  const std::string cases[] = {
      note_pid + "exec sleep 30",
      // A good line is not taken while the helper still runs.
      note_pid + "echo '{\"event\":\"status\",\"providers\":[]}'; exec sleep 30",
  };
  for (const std::string& script : cases) {
    // Without this, pid_in could read the pid of the round before and the check for a gone process
    // would pass on the wrong one.
    fs::remove(pid_file);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_once(shell(script), kShortBound), (HelperOutcome{Kind::NoAnswer, ""})) << script;
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower limit matters for the second script: had its good line been taken at once, the run
    // would have ended well before the bound. The upper limit leaves two seconds for killing and
    // reaping, far less than the 30 seconds the sleep would last.
    EXPECT_GE(took, kShortBound);
    EXPECT_LT(took, kShortBound + std::chrono::seconds(2));
    const pid_t pid = testing::pid_in(pid_file);
    // pid_in gives -1 when no pid turns up within its 300 tries of 10 ms. The test must stop then,
    // since kill with -1 addresses every process it may signal instead of one.
    ASSERT_GT(pid, 0);
    // With no waiting time process_gone looks just once. A killed child that nobody has waited for
    // is still a zombie of this test process and doesn't count as gone, so run_once must have
    // reaped it before returning.
    EXPECT_TRUE(testing::process_gone(pid, std::chrono::milliseconds(0))) << "not reaped: " << script;
  }

  AuthFixture f;
  // The timer keeps Node.js running for good without any output.
  f.pin_helper("setInterval(() => {}, 1000);");
  Result<PiAuthContext> context = pi_auth_context_at(f.app_data, f.host);
  ASSERT_TRUE(context.ok()) << context.error();
  // Both commands meet the same NoAnswer, and each turns it into its own sentence.
  EXPECT_EQ(outcome_text(run_status(helper_command(*context, {"status"}), kShortBound)),
            "Pi did not report its providers in time. Try again.");
  EXPECT_EQ(outcome_text(run_disconnect(helper_command(*context, {"logout"}), "openrouter", kShortBound)),
            "Pi did not answer in time. Try again.");
}

TEST(PiAuthRunOnce, AGrandchildHoldingTheOutputEndsByTheBoundAndIsKilled) {
  testing::TempFolder temp;
  const fs::path pid_file = temp / "grandchild";
  // The helper answers and exits; its child keeps the output open.
  const std::string script =
      "sleep 30 & echo $! > '" + pid_file.string() + "'; echo '{\"event\":\"status\",\"providers\":[]}'; exit 0";
  const auto start = std::chrono::steady_clock::now();
  // The helper has printed a good line and exited with 0, yet the run gives NoAnswer: the
  // background sleep inherited the output, so its end is not reached before the bound.
  EXPECT_EQ(run_once(shell(script), kShortBound), (HelperOutcome{Kind::NoAnswer, ""}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kShortBound + std::chrono::seconds(2));
  const pid_t grandchild = testing::pid_in(pid_file);
  ASSERT_GT(grandchild, 0);
  // The default wait of three seconds is needed here, unlike for a direct child. The grandchild is
  // not this process's to reap, so it may remain for a moment after it was killed.
  EXPECT_TRUE(testing::process_gone(grandchild));
}

TEST(PiAuthStatus, ReadsEachEntryByItsRules) {
  // Of these 15 entries nine come through. Dropped are the non-object and the ids with a capital,
  // an underscore, a space, no characters or 65 of them; 64 is still accepted. A bad optional
  // member doesn't cost the entry: it takes its default, so "true" as a text and 1 both read as
  // false. A repeated id is kept as a second entry, not merged.
  const ordered_json providers = ordered_json::array({
      {{"id", "openrouter"},
       {"name", "OpenRouter"},
       {"apiKey", true},
       {"oauth", true},
       {"oauthName", "OpenRouter OAuth"},
       {"stored", true},
       {"ready", {{"type", "api_key"}, {"source", "stored credential"}}}},
      {{"id", "Upper"}},
      {{"id", "under_score"}},
      {{"id", "with space"}},
      {{"id", ""}},
      {{"id", std::string(65, 'a')}},
      "not an object",
      {{"id", std::string(64, 'a')}},
      {{"id", "only-id"}},
      {{"id", "texts"}, {"apiKey", "true"}, {"oauth", 1}, {"stored", nullptr}, {"name", ""}},
      {{"id", "long-name"}, {"name", std::string(121, 'n')}, {"oauthName", std::string(121, 'o')}},
      {{"id", "oauth-empty-source"}, {"ready", {{"type", "oauth"}, {"source", ""}}}},
      {{"id", "capital-type"}, {"ready", {{"type", "OAUTH"}}}},
      {{"id", "long-source"}, {"ready", {{"type", "oauth"}, {"source", std::string(201, 's')}}}},
      {{"id", "only-id"}, {"name", "Twice"}},
  });
  const std::string line = ordered_json{{"event", "status"}, {"providers", providers}}.dump();
  Result<std::vector<PiProviderStatus>> r = run_status(node_script(printing(line + "\n")));
  ASSERT_TRUE(r.ok()) << r.error();
  // What is left of an entry with nothing usable beyond its id and perhaps its name: all flags
  // false, ready null and no oauthName member at all.
  const auto plain = [](const std::string& id, const std::string& name) {
    return ordered_json{{"id", id},       {"name", name},    {"apiKey", false},
                        {"oauth", false}, {"stored", false}, {"ready", nullptr}};
  };
  // The entries keep the helper's order. An empty name or one of 121 bytes is replaced by the id,
  // and an oauthName of that length is left out. An unknown ready type, such as OAUTH in capitals,
  // makes ready null, while an empty source or one of 201 bytes is dropped and the type stays.
  ordered_json want = ordered_json::array({
      {{"id", "openrouter"},
       {"name", "OpenRouter"},
       {"apiKey", true},
       {"oauth", true},
       {"oauthName", "OpenRouter OAuth"},
       {"stored", true},
       {"ready", {{"type", "api_key"}, {"source", "stored credential"}}}},
      plain(std::string(64, 'a'), std::string(64, 'a')),
      plain("only-id", "only-id"),
      plain("texts", "texts"),
      plain("long-name", "long-name"),
      {{"id", "oauth-empty-source"},
       {"name", "oauth-empty-source"},
       {"apiKey", false},
       {"oauth", false},
       {"stored", false},
       {"ready", {{"type", "oauth"}}}},
      plain("capital-type", "capital-type"),
      {{"id", "long-source"},
       {"name", "long-source"},
       {"apiKey", false},
       {"oauth", false},
       {"stored", false},
       {"ready", {{"type", "oauth"}}}},
      plain("only-id", "Twice"),
  });
  // Compared as text, so the order of members and the absence of optional ones count as well.
  EXPECT_EQ(outcome_text(r), want.dump());
}

TEST(PiAuthStatus, AnswersThatAreNotAStatusList) {
  const std::string could_not_report =
      "Pi could not report its providers. Try again; if it fails again, reinstall Pi from the setup screen.";
  // In the first case the progress line is the first to name an event, so it is taken as the
  // result and the good status after it is never looked at. Text after the object, as in the case
  // ending in {}, spoils the line, but blanks around the object don't, as the last case shows.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"event\":\"progress\"}\n{\"event\":\"status\",\"providers\":[]}\n", kNotRead},
      {"{\"event\":\"status\",\"providers\":{}}\n", kNotRead},
      {"{\"event\":\"status\"}\n", kNotRead},
      {"{\"event\":\"status\",\"providers\":[]} {}\n", kNotRead},
      {"nothing\n", kNotRead},
      {"{\"event\":\"failed\",\"reason\":\"unknown_provider\"}\n", could_not_report},
      {"  {\"event\":\"status\",\"providers\":[]}\t\r\n", "[]"},
  };
  for (const auto& [output, want] : cases) {
    EXPECT_EQ(outcome_text(run_status(node_script(printing(output)))), want) << output;
  }
}

TEST(PiAuthDisconnect, TheResultLineAndTheReasonsGiveTheSentences) {
  const std::string reason41(41, 'r');
  // Success needs the "disconnected" event and the provider that was asked for; another provider
  // or none gives the general sentence. A ready of unknown type doesn't undo the success, it only
  // reads as null. Reasons are matched with their letter case, so "Unknown_provider" falls to the
  // general sentence, as do the 41-byte reason, the number and the missing one.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"event":"disconnected","provider":"openrouter"})", "null"},
      {R"({"event":"disconnected","provider":"openrouter","ready":{"type":"api_key","source":"OPENROUTER_API_KEY"}})",
       R"({"type":"api_key","source":"OPENROUTER_API_KEY"})"},
      {R"({"event":"disconnected","provider":"openrouter","ready":{"type":"API_KEY"}})", "null"},
      {R"({"event":"disconnected","provider":"anthropic"})", kCannotDisconnect},
      {R"({"event":"disconnected"})", kCannotDisconnect},
      {R"({"event":"status","provider":"openrouter"})", kCannotDisconnect},
      {R"({"event":"failed","reason":"usage"})", "Pi is not installed correctly. Reinstall it from the setup screen."},
      {R"({"event":"failed","reason":"pi_unavailable"})",
       "Pi is not installed correctly. Reinstall it from the setup screen."},
      {R"({"event":"failed","reason":"not_stored"})",
       "Pi holds no sign-in for this provider; it is connected through your environment, outside Quillmar."},
      {R"({"event":"failed","reason":"unknown_provider"})", std::string(kUnknownProvider)},
      {R"({"event":"failed","reason":")" + reason41 + "\"}", kCannotDisconnect},
      {R"({"event":"failed","reason":7})", kCannotDisconnect},
      {R"({"event":"failed"})", kCannotDisconnect},
      {R"({"event":"failed","reason":"Unknown_provider"})", kCannotDisconnect},
  };
  for (const auto& [line, want] : cases) {
    EXPECT_EQ(outcome_text(run_disconnect(node_script(printing(line + "\n")), "openrouter")), want) << line;
  }
}

class PiAuthCommands : public ::testing::Test {
 protected:
  // LOGIN is shared by the whole process. A session left in it would make the disconnect of a
  // later test fail with kLoginInProgress, so it is cleared under its lock after each test.
  void TearDown() override {
    PoisonMutex::Guard guard = LOGIN.lock.lock();
    LOGIN.session.reset();
  }
  TaskPool pool{"auth-test", 1, 2};
};

TEST_F(PiAuthCommands, ABadIdIsRefusedBeforeAnyHelperStarts) {
  // A resolver that must not be reached.
  bool resolved = false;
  // Asking for the application-data folder comes before a helper can be found, so a flag that
  // stays false shows that no call below got as far as starting one.
  FolderResolver resolver = [&]() -> Result<fs::path> {
    resolved = true;
    return fail("reached");
  };
  // One id for each rule: not empty, at most 64 bytes, no capitals, no underscore.
  for (const std::string& id : {std::string(), std::string(65, 'a'), std::string("Open"), std::string("a_b")}) {
    EXPECT_EQ(outcome_text(disconnect_pi_provider(resolver, pool, id)), std::string(kUnknownProvider)) << id;
  }
  {
    // The guard has its own block so that the lock is released before the calls below look at the
    // slot. The session is a mere placeholder with no helper behind it.
    PoisonMutex::Guard guard = LOGIN.lock.lock();
    LOGIN.session = LoginSession{4, nullptr, -1};
  }
  // With the slot taken, a bad id still gets the sentence about the id: the id is checked first,
  // then the slot, and the folder is asked for only after both.
  EXPECT_EQ(outcome_text(disconnect_pi_provider(resolver, pool, "")), std::string(kUnknownProvider));
  // The refused call must leave the running sign-in where it is.
  EXPECT_TRUE(login_in_progress());
  EXPECT_EQ(outcome_text(disconnect_pi_provider(resolver, pool, "openrouter")), std::string(kLoginInProgress));
  EXPECT_FALSE(resolved);
}

// The build's runtime and helper with the test build's Pi as the
// application's: a status run still answers while a sign-in holds LOGIN.
TEST_F(PiAuthCommands, TheStatusRunsWhileASignInHoldsTheSlot) {
  if (std::optional<std::string> why = testing::test_pi_unavailable()) GTEST_SKIP() << *why;
  testing::TempFolder temp;
  const fs::path app_data = temp / "data";
  fs::create_directories(app_data);
  fs::create_directory_symlink(testing::test_pi_paths().pi_root, app_data / "pi");
  testing::ScopedEnv home("HOME", (temp / "home").string());
  {
    PoisonMutex::Guard guard = LOGIN.lock.lock();
    // The same placeholder session that makes a disconnect fail with kLoginInProgress.
    LOGIN.session = LoginSession{4, nullptr, -1};
  }
  Result<std::vector<PiProviderStatus>> providers =
      inspect_pi_providers([&]() -> Result<fs::path> { return app_data; }, pool);
  ASSERT_TRUE(providers.ok()) << providers.error();
  EXPECT_FALSE(providers->empty());
}

// The kept status of the build's helper and the test build's Pi, in memory
// and in the application-data folder, stands only while Pi's auth.json is
// unchanged: a key stored after it was kept is seen at the next call.
TEST_F(PiAuthCommands, AKeptStatusIsDroppedWhenAuthJsonChanges) {
  if (std::optional<std::string> why = testing::test_pi_unavailable()) GTEST_SKIP() << *why;
  testing::TempFolder temp;
  const fs::path app_data = temp / "data";
  fs::create_directories(app_data);
  fs::create_directory_symlink(testing::test_pi_paths().pi_root, app_data / "pi");
  // Moves Pi's auth.json into the temp folder, where the test can write it without touching the
  // user's own.
  testing::ScopedEnv home("HOME", (temp / "home").string());
  const FolderResolver resolver = [&]() -> Result<fs::path> { return app_data; };
  // Asks through the kept status on each call. A failed call is reported here and gives nullopt,
  // as does a list without the provider, so the callers check has_value before they read a member.
  auto openrouter = [&]() -> std::optional<PiProviderStatus> {
    Result<std::vector<PiProviderStatus>> providers = inspect_kept_pi_providers(resolver, pool);
    EXPECT_TRUE(providers.ok()) << providers.error();
    if (!providers) return std::nullopt;
    for (const PiProviderStatus& status : *providers) {
      if (status.id == "openrouter") return status;
    }
    return std::nullopt;
  };
  // The list in memory belongs to the process, so one left by an earlier test must go before the
  // first call.
  forget_kept_pi_providers();
  // Lets the folders made just above grow older than the settle time before the first call looks
  // at them.
  std::this_thread::sleep_for(kKeptReadSettle + std::chrono::milliseconds(100));
  std::optional<PiProviderStatus> before = openrouter();
  ASSERT_TRUE(before.has_value());
  EXPECT_FALSE(before->stored);
  // The helper's first run in a fresh HOME makes Pi's auth.json: the next run
  // keeps and stores its list only once that change has settled.
  std::this_thread::sleep_for(kKeptReadSettle + std::chrono::milliseconds(100));
  // The whole status is compared, not only its id: nothing was signed in or out in between.
  EXPECT_EQ(openrouter(), before);

  // A later process finds the list stored in the application-data folder
  // (here marked, to tell it from a helper run) while nothing changed.
  const fs::path store = app_data / "pi-provider-status.json";
  // The second call must have written this file. If it had not kept its list, the test would stop
  // here and not go on with a store that never existed.
  Result<ordered_json> stored = parse_strict_json(testing::read_text(store));
  ASSERT_TRUE(stored.ok());
  (*stored)["providers"] = ordered_json::array({{{"id", "openrouter"}, {"name", "Stored"}}});
  // Only the list of providers is replaced. The rest of what was stored goes back unchanged, so
  // the file still passes as the status of the present state.
  testing::put_file(store, stored->dump());
  // Drops the list in memory but leaves the file, so the next answer can carry the marked name
  // only if it was read from the store.
  forget_kept_pi_providers();
  std::optional<PiProviderStatus> from_store = openrouter();
  ASSERT_TRUE(from_store.has_value());
  EXPECT_EQ(from_store->name, "Stored");

  // At this point the kept list is the marked one, without a stored key. The next call follows
  // with no wait, so the change itself has to be noticed, not the passing of time.
  testing::put_file(
      temp / "home" / ".pi" / "agent" / "auth.json",
      ordered_json{{"openrouter", {{"type", "api_key"}, {"key", "sk-or-v1-test-0123456789abcdef"}}}}.dump());
  std::optional<PiProviderStatus> after = openrouter();
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->stored);
  ASSERT_TRUE(after->ready.has_value());
  EXPECT_EQ(after->ready->type, "api_key");
  // The real name instead of "Stored" shows that the helper ran again, rather than the marked list
  // being patched with the new key.
  EXPECT_EQ(after->name, "OpenRouter");
  // Keeps this test's list from answering a later test in the same process.
  forget_kept_pi_providers();
}

}  // namespace
}  // namespace quillmar
