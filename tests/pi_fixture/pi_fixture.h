// The real pinned Pi for tests: a temporary HOME whose ~/.pi/agent/models.json
// names one model ("fake/fake-model") served by a scripted OpenAI-compatible
// provider on 127.0.0.1, the Pi that the build prepared (cmake/TestPi.cmake)
// visible as the application's own Pi install below a temporary
// application-data folder, and a driver for Pi in RPC mode.
//
// Use PiFixtureTest as the base of a test fixture: its SetUp skips the test
// when the prepared Pi is missing. Every fixture has its own HOME, because
// Pi writes ~/.pi/agent/settings.json (for example on set_steering_mode).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/build_dir.h"
#include "common/fake_desktop.h"
#include "common/scoped_env.h"
#include "common/temp_folder.h"
#include "main/app.h"
#include "main/command_table.h"
#include "main/dispatcher.h"
#include "main/harness_fixture.h"
#include "pi_toolchain/app_pi.h"
#include "pi_toolchain/toolchain_fixture.h"
#include "platform/process.h"
#include "support/json.h"
#include "support/result.h"

namespace quillmar::testing {

// Where the build put things; fixed when the tests were configured.
struct TestPiPaths {
  std::filesystem::path pi_root;         // <build>/test-pi/pi: holds pi-<version>-<12 hex>/
  std::filesystem::path host_runtime;    // <build>/share/quillmar/solvan-host (pin receipt, node)
  std::filesystem::path fake_provider;   // stand-ins/fake-model-provider/server.mjs
  std::filesystem::path anthropic_root;  // <build>/test-anthropic/anthropic: holds anthropic-<12 hex>-<12 hex>/
  std::filesystem::path fake_anthropic;  // stand-ins/fake-anthropic/server.mjs
};
const TestPiPaths& test_pi_paths();

// Why the prepared Pi cannot be used (missing pins, node, install or
// receipt), or nothing when it can.
std::optional<std::string> test_pi_unavailable();

// One scripted answer of the fake provider, built as
// FakeReply("text").when("slow").delay_ms(1500). It answers a request when
// every given condition holds for the request's last message: `when` occurs
// in its text, and its role is `role` ("user", "tool", ...). The first
// matching reply of the script wins; without one the answer is
// "no scripted reply".
class FakeReply {
 public:
  explicit FakeReply(std::string text) : text_(std::move(text)) {}
  FakeReply& when(std::string text_in_last_message);
  FakeReply& role(std::string role_of_last_message);
  // Waits before the first chunk; a request aborted meanwhile is not answered.
  FakeReply& delay_ms(int milliseconds);
  // A tool call after the text.
  FakeReply& tool_call(std::string name, ordered_json arguments);
  // Fails with this HTTP status, the text being the error message.
  FakeReply& fail_with_status(int status);
  // The usage the answer reports (else estimated from the sizes).
  FakeReply& usage(int prompt_tokens, int completion_tokens);

  ordered_json to_json() const;

 private:
  std::string text_;
  ordered_json extra_ = ordered_json::object();
};

// The scripted provider (a Node process). Its script is re-read for every
// request, so set_replies may be called while Pi runs.
class FakeModelProvider {
 public:
  // Starts `node server.mjs` with its files in `folder`. Throws
  // std::runtime_error when it does not start.
  FakeModelProvider(const std::filesystem::path& node, const std::filesystem::path& folder);

  int port() const { return port_; }
  std::string base_url() const;  // http://127.0.0.1:<port>/v1
  void set_replies(const std::vector<FakeReply>& replies) const;
  // The JSON bodies of the chat-completion requests received so far, in order.
  std::vector<ordered_json> requests() const;
  // Waits until at least `count` requests arrived; false when `timeout`
  // passed first.
  bool wait_for_requests(size_t count, std::chrono::milliseconds timeout) const;

 private:
  std::filesystem::path folder_;
  std::optional<ChildProcess> child_;
  int port_ = 0;
};

// The fake Anthropic Messages server (a Node process) standing in for
// Claude's service. The first time Claude Code runs in `home` it finds the
// server in ~/.claude/settings.json, with the server also as its HTTPS proxy,
// so a request meant for any other host shows as an unexpected one.
class FakeAnthropic {
 public:
  // Starts `node server.mjs` with its log in `folder`. Throws
  // std::runtime_error when it does not start.
  FakeAnthropic(const std::filesystem::path& node, const std::filesystem::path& folder,
                const std::string& text = "FAKE-ANTHROPIC-OK");

  int port() const { return port_; }
  // Writes <home>/.claude/settings.json pointing Claude Code at the server.
  void configure_claude_code(const std::filesystem::path& home) const;
  // The logged requests of `kind` ("request" for /v1/messages, "unexpected"
  // for anything else), in order.
  std::vector<ordered_json> requests(const std::string& kind = "request") const;

 private:
  std::filesystem::path folder_;
  std::optional<ChildProcess> child_;
  int port_ = 0;
};

// Why the build's test install of the Claude Code provider cannot be used,
// or nothing when it can.
std::optional<std::string> test_anthropic_unavailable();

// Makes the build's test install of the Claude Code provider the
// application's own: <app_data>/anthropic links to it.
void link_test_anthropic(const std::filesystem::path& app_data);

// A running Pi child with its standard output read into lines on a thread
// of its own and its standard error collected.
class PiRpc {
 public:
  explicit PiRpc(ChildProcess child);
  ~PiRpc();
  PiRpc(const PiRpc&) = delete;
  PiRpc& operator=(const PiRpc&) = delete;

  // Writes one command as compact JSON and a line feed.
  Status send(const ordered_json& command);
  // Writes `bytes` exactly as given.
  Status send_raw(const std::string& bytes);
  void close_input();

  // The next output line that parses as a JSON object and satisfies `match`;
  // lines passed over stay in lines(). Nothing when the output ended or
  // `timeout` passed first.
  std::optional<ordered_json> wait_for(const std::function<bool(const ordered_json&)>& match,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The next line of `type`, or a response to the command `id`.
  std::optional<ordered_json> wait_for_type(const std::string& type,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(60));
  std::optional<ordered_json> wait_for_response(const std::string& id,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Closes the input, then waits for the exit (killing Pi after `timeout`);
  // after it every output line is in lines().
  ExitStatus finish(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Every standard-output line read so far, in order.
  std::vector<std::string> lines() const;
  std::string stderr_text() const;
  pid_t pid() const { return child_.pid(); }

 private:
  ChildProcess child_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  size_t next_ = 0;  // lines_[next_] is the first line wait_for has not looked at
  bool ended_ = false;
  std::string stderr_;
  std::thread out_reader_, err_reader_;
};

// Everything one test needs to run the real Pi.
struct RealPi {
  TempFolder temp;
  std::filesystem::path home = temp / "home";             // HOME; ~/.pi/agent holds models.json
  std::filesystem::path data_home = temp / "data";        // XDG_DATA_HOME
  std::filesystem::path app_data;                         // data_home/<bundle id>; its "pi" links the prepared Pi
  std::filesystem::path work = temp / "work";             // working folder of Pi runs
  std::filesystem::path session_dir = temp / "sessions";  // for --session-dir
  std::filesystem::path host_runtime;                     // the build's host runtime folder
  AppPi pi;                                               // node, cli script, package folder
  std::unique_ptr<FakeModelProvider> provider;

  // Requires test_pi_unavailable() to be empty; throws otherwise.
  RealPi();

  // HOME, XDG_DATA_HOME, PI_OFFLINE=1, PI_SKIP_VERSION_CHECK=1, and PATH with
  // node's folder first.
  std::map<std::string, std::string> environment() const;
  // node, Pi's cli script, then `args`.
  std::vector<std::string> argv(const std::vector<std::string>& args) const;
  // Starts Pi with `args` (add "--mode", "rpc" yourself), in `cwd` (default
  // `work`), with environment() overlaid by `extra_env`.
  std::unique_ptr<PiRpc> start(const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& extra_env = {},
                               const std::filesystem::path& cwd = {}) const;

  // Replaces ~/.pi/agent/settings.json (for example a small
  // "compaction"."keepRecentTokens" so that a short session can be compacted).
  void write_settings(const ordered_json& settings) const;

  // Pi's own folder for sessions whose header cwd is `cwd`:
  // ~/.pi/agent/sessions/--<cwd without its leading '/', '/' as '-'>--.
  std::filesystem::path default_session_dir(const std::filesystem::path& cwd) const;
};

// Sets HOME, XDG_DATA_HOME and PI_OFFLINE of this process to those of `pi`
// while it lives, for code under test that builds a child's environment
// from ours.
class ScopedPiEnvironment {
 public:
  explicit ScopedPiEnvironment(const RealPi& pi);

 private:
  ScopedEnv home_, data_home_, offline_;
};

// The session file of `session_id` in `folder` ("<timestamp>_<id>.jsonl"),
// or nothing.
std::optional<std::filesystem::path> find_session_file(const std::filesystem::path& folder,
                                                       const std::string& session_id);
// The JSON lines of a session file; a line that does not parse fails the
// current test and is skipped.
std::vector<ordered_json> read_session_entries(const std::filesystem::path& file);

// A base for fixtures: skips when the prepared Pi is missing, then gives
// `real` (and init_process() has run).
class PiFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override;
  std::unique_ptr<RealPi> real;
};

// PiFixtureTest with this process's environment set to the real Pi's while
// the test runs, and the application on a FakeDesktop, whose commands run as
// the dispatcher runs them. The application ends before the environment is
// restored.
class RealPiAppTest : public PiFixtureTest {
 protected:
  void SetUp() override {
    PiFixtureTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    env.emplace(*real);
  }

  // The answer of `command` called by the page with `args`.
  Result<ordered_json> run(const std::string& command, const nlohmann::json& args) {
    const CommandSpec* spec = find_command(command);
    if (spec == nullptr) return fail("no command " + command);
    return run_command(app, *spec, args);
  }

  // A Solvan home of "ada" made below temp/homes by the page's command, on
  // the host runtime the build staged.
  void create_solvan_home() {
    app.states().solvan_host.resources = []() -> Result<std::filesystem::path> {
      return build_dir() / "share" / "quillmar";
    };
    std::filesystem::create_directories(real->temp / "homes");
    Result<ordered_json> created =
        run("create_solvan_home", {{"userName", "ada"}, {"folder", (real->temp / "homes").string()}});
    ASSERT_TRUE(created.ok()) << created.error();
  }

  std::optional<ScopedPiEnvironment> env;
  FakeDesktop desktop;
  App app{desktop};
};

}  // namespace quillmar::testing
