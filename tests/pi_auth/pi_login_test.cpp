// The interactive sign-in with fake helpers: the helper lines and the events
// they give, the session rules, the answer and cancel lines, the lifetimes
// and the watchdogs.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_folder.h"
#include "common/waiting.h"
#include "pi_auth/pi_auth_fixture.h"
#include "pi_auth/pi_login.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::node_script;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Expected for a failure whose reason is absent or unknown, and for a session whose helper ends
// without a valid closing line.
const std::string kStopped = "The sign-in stopped. Try again.";
// Expected for three of the helper's reasons, and from start_pi_login for a provider or type it
// refuses itself.
const std::string kNotOffered =
    "This version of Pi does not offer that sign-in. Choose another provider or way to sign in.";

// A dropped line shows as "none", which no event's JSON can equal, so one table can hold both
// outcomes.
std::string event_text(const std::optional<PiLoginEvent>& event) {
  return event ? login_event_json(*event).dump() : "none";
}

// Each pair is a line from the helper and the exact JSON of the event it must give. The text is
// compared, not the parsed value, so the order of members counts too.
TEST(PiLoginLines, EachKindWithItsMembersInOrderAndItsBounds) {
  // The strings come in pairs, one exactly at a limit and one just past it, so a bound that moves
  // by one fails a case.
  const std::string id32(32, 'i'), id33(33, 'i');
  const std::string m2000(2000, 'm'), m2001(2001, 'm');
  const std::string url8192 = "https://example.com/" + std::string(8192 - 20, 'p');
  const std::string url8193 = url8192 + "p";
  const std::string code64(64, 'c'), code65(65, 'c');
  const std::string uri2048 = "https://example.com/" + std::string(2048 - 20, 'd');
  const std::string provider64(64, 'p');
  // ordered_json keeps members in the order written here. Plain json would sort them by name, and
  // the expected texts could no longer check the order.
  const auto line = [](const ordered_json& value) { return value.dump(); };
  // Bad input has two outcomes. A bad required member, such as a 33-character id or a plain http
  // address, drops the whole event. A bad optional part is only left out: a 301-character
  // placeholder becomes null, and so does a ready value with an unknown type. Options are judged
  // one by one, so of the seven in the first case only the first and last stay. A list may end up
  // empty, but a missing list drops the event.
  const std::pair<std::string, std::string> cases[] = {
      // select
      {line({{"event", "select"},
             {"id", id32},
             {"message", m2000},
             {"options",
              {{{"id", "a"}, {"label", "A"}},
               {{"id", ""}, {"label", "x"}},
               {{"id", "b"}},
               {{"id", std::string(65, 'o')}, {"label", "x"}},
               {{"id", "c"}, {"label", std::string(201, 'l')}},
               "o",
               {{"id", std::string(64, 'o')}, {"label", std::string(200, 'l')}}}}}),
       line({{"kind", "select"},
             {"session", 3},
             {"id", id32},
             {"message", m2000},
             {"options",
              {{{"id", "a"}, {"label", "A"}}, {{"id", std::string(64, 'o')}, {"label", std::string(200, 'l')}}}}})},
      {line({{"event", "select"}, {"id", "1"}, {"message", "Pick"}, {"options", {{{"id", 1}, {"label", "x"}}}}}),
       R"({"kind":"select","session":3,"id":"1","message":"Pick","options":[]})"},
      {line({{"event", "select"}, {"id", "1"}, {"message", "Pick"}}), "none"},
      {line({{"event", "select"}, {"id", id33}, {"message", "Pick"}, {"options", ordered_json::array()}}), "none"},
      {line({{"event", "select"}, {"id", "1"}, {"message", m2001}, {"options", ordered_json::array()}}), "none"},
      // prompt
      {line({{"event", "prompt"}, {"id", "1"}, {"kind", "secret"}, {"message", "Key"}}),
       R"({"kind":"prompt","session":3,"id":"1","prompt":"secret","message":"Key","placeholder":null})"},
      {line({{"event", "prompt"},
             {"id", "2"},
             {"kind", "manual_code"},
             {"message", "Code"},
             {"placeholder", std::string(300, 'h')}}),
       line({{"kind", "prompt"},
             {"session", 3},
             {"id", "2"},
             {"prompt", "manual_code"},
             {"message", "Code"},
             {"placeholder", std::string(300, 'h')}})},
      {line({{"event", "prompt"},
             {"id", "2"},
             {"kind", "text"},
             {"message", "Name"},
             {"placeholder", std::string(301, 'h')}}),
       R"({"kind":"prompt","session":3,"id":"2","prompt":"text","message":"Name","placeholder":null})"},
      {line({{"event", "prompt"}, {"id", "1"}, {"kind", "Secret"}, {"message", "Key"}}), "none"},
      {line({{"event", "prompt"}, {"id", "1"}, {"kind", "select"}, {"message", "Key"}}), "none"},
      {line({{"event", "prompt"}, {"id", "1"}, {"message", "Key"}}), "none"},
      // prompt_closed
      {line({{"event", "prompt_closed"}, {"id", id32}}),
       line({{"kind", "promptClosed"}, {"session", 3}, {"id", id32}})},
      {line({{"event", "prompt_closed"}, {"id", id33}}), "none"},
      {line({{"event", "prompt_closed"}, {"id", ""}}), "none"},
      // auth_url
      {line({{"event", "auth_url"}, {"url", "HTTPS://EXAMPLE.COM"}}),
       R"({"kind":"authUrl","session":3,"url":"https://example.com/","instructions":null})"},
      {line({{"event", "auth_url"}, {"url", url8192}, {"instructions", std::string(1000, 'n')}}),
       line({{"kind", "authUrl"}, {"session", 3}, {"url", url8192}, {"instructions", std::string(1000, 'n')}})},
      {line({{"event", "auth_url"}, {"url", "https://example.com/"}, {"instructions", std::string(1001, 'n')}}),
       R"({"kind":"authUrl","session":3,"url":"https://example.com/","instructions":null})"},
      {line({{"event", "auth_url"}, {"url", url8193}}), "none"},
      {line({{"event", "auth_url"}, {"url", "http://example.com/"}}), "none"},
      {line({{"event", "auth_url"}, {"url", "https://"}}), "none"},
      // device_code
      {line({{"event", "device_code"}, {"userCode", code64}, {"verificationUri", uri2048}}),
       line({{"kind", "deviceCode"}, {"session", 3}, {"userCode", code64}, {"verificationUri", uri2048}})},
      {line({{"event", "device_code"}, {"userCode", code65}, {"verificationUri", "https://example.com/"}}), "none"},
      {line({{"event", "device_code"}, {"userCode", "C"}, {"verificationUri", uri2048 + "d"}}), "none"},
      {line({{"event", "device_code"}, {"userCode", "C"}, {"verificationUri", "ftp://example.com/"}}), "none"},
      // info and progress
      {line({{"event", "info"}, {"message", m2000}}), line({{"kind", "note"}, {"session", 3}, {"message", m2000}})},
      {line({{"event", "progress"}, {"message", "Waiting"}}), R"({"kind":"note","session":3,"message":"Waiting"})"},
      {line({{"event", "info"}, {"message", m2001}}), "none"},
      {line({{"event", "progress"}}), "none"},
      // done
      {line({{"event", "done"}, {"provider", provider64}}),
       line({{"kind", "done"}, {"session", 3}, {"provider", provider64}, {"ready", nullptr}})},
      {line({{"event", "done"}, {"provider", "openrouter"}, {"ready", {{"type", "api_key"}, {"source", "stored"}}}}),
       R"({"kind":"done","session":3,"provider":"openrouter","ready":{"type":"api_key","source":"stored"}})"},
      {line({{"event", "done"}, {"provider", "openrouter"}, {"ready", {{"type", "OAUTH"}}}}),
       R"({"kind":"done","session":3,"provider":"openrouter","ready":null})"},
      {line({{"event", "done"}, {"provider", std::string(65, 'p')}}), "none"},
      {line({{"event", "done"}, {"provider", "OpenRouter"}}), "none"},
      // failed
      {line({{"event", "failed"}}), R"({"kind":"failed","session":3,"message":"The sign-in stopped. Try again."})"},
      {line({{"event", "failed"}, {"reason", "cancelled"}}),
       R"({"kind":"failed","session":3,"message":"Sign-in cancelled."})"},
      {line({{"event", "failed"}, {"reason", "login_failed"}, {"message", "bad key"}}),
       R"({"kind":"failed","session":3,"message":"The sign-in did not finish: bad key"})"},
      {line({{"event", "failed"}, {"reason", "login_failed"}, {"message", m2001}}),
       R"({"kind":"failed","session":3,"message":"The sign-in did not finish. Try again."})"},
      {line({{"event", "failed"}, {"reason", "unsupported_login"}}),
       line({{"kind", "failed"}, {"session", 3}, {"message", kNotOffered}})},
      {line({{"event", "failed"}, {"reason", 3}}),
       R"({"kind":"failed","session":3,"message":"The sign-in stopped. Try again."})"},
      // the line itself
      {" \t{\"event\":\"progress\",\"message\":\"x\"}\u00a0 ", R"({"kind":"note","session":3,"message":"x"})"},
      {R"({"event":"progress","message":"x"}{"event":"progress","message":"y"})", "none"},
      {R"({"event":"Progress","message":"x"})", "none"},
      {R"(["event"])", "none"},
      {R"({"event":1})", "none"},
  };
  // Inputs run to thousands of characters, so a failure message shows only the first 200.
  for (const auto& [input, want] : cases) {
    EXPECT_EQ(event_text(login_event(3, input)), want) << input.substr(0, 200);
  }
}

// Only login_failed puts the detail into its sentence; the "x" given with other reasons must not
// show up. Reasons match by exact case, so "Cancelled" falls through to the general sentence.
TEST(PiLoginLines, FailureSentences) {
  const std::tuple<std::string, std::optional<std::string>, std::string> cases[] = {
      {"usage", std::nullopt, "Pi is not installed correctly. Reinstall it from the setup screen."},
      {"pi_unavailable", "x", "Pi is not installed correctly. Reinstall it from the setup screen."},
      {"cancelled", "x", "Sign-in cancelled."},
      {"login_failed", "no network", "The sign-in did not finish: no network"},
      {"login_failed", std::nullopt, "The sign-in did not finish. Try again."},
      {"invalid_request", std::nullopt, kNotOffered},
      {"unknown_provider", std::nullopt, kNotOffered},
      {"unsupported_login", std::nullopt, kNotOffered},
      {"", std::nullopt, kStopped},
      {"Cancelled", std::nullopt, kStopped},
  };
  for (const auto& [reason, detail, want] : cases) EXPECT_EQ(describe_login_failure(reason, detail), want) << reason;
}

// What a session did, in order: "open <url>" and each event's JSON.
class Recorder {
 public:
  // Both callbacks hold a pointer to this recorder, so it must outlive any session that may still
  // call them.
  LoginEmitter emitter() {
    return [this](const PiLoginEvent& event) { add(login_event_json(event).dump()); };
  }
  // Openings go into the same list as events, which lets a test check that an address was opened
  // before its event was sent.
  UrlOpener opener() {
    return [this](const std::string& url) { add("open " + url); };
  }
  // Waits until `count` entries are there.
  std::vector<std::string> wait(size_t count, milliseconds within = milliseconds(15000)) {
    // A timeout is not reported: the caller gets whatever is there, perhaps fewer entries than it
    // asked for, and must check the size or contents. The copy is made under the lock, so later
    // entries do not change it.
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, within, [&] { return entries_.size() >= count; });
    return entries_;
  }
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }

 private:
  void add(std::string entry) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back(std::move(entry));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
};

// Waits until LOGIN is empty; false after `within`.
bool slot_empties(milliseconds within = milliseconds(15000)) {
  const auto until = Clock::now() + within;
  while (login_in_progress()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// A JSON string is also a valid JavaScript string literal, so dump() carries quotes, backslashes
// and line feeds in the text safely into the script.
std::string printing(const std::string& text) { return "process.stdout.write(" + ordered_json(text).dump() + ");"; }

class PiLoginSession : public ::testing::Test {
 protected:
  // LOGIN is shared by the whole process. A session left in it would make the next test's start
  // fail as already in progress, so the helper is killed and the slot must empty before the test
  // ends.
  void TearDown() override {
    // A session a test left running ends with its helper.
    std::shared_ptr<SharedHelper> helper;
    {
      // The helper is copied out and this lock released before the helper's own lock is taken, so
      // the two are not held together here. The shared pointer keeps the helper alive in between.
      PoisonMutex::Guard guard = LOGIN.lock.lock();
      if (LOGIN.session) helper = LOGIN.session->helper;
    }
    if (helper) {
      PoisonMutex::Guard guard = helper->lock.lock();
      (void)helper->child.kill_group(SIGKILL);
    }
    EXPECT_TRUE(slot_empties());
  }

  // Calls start_login directly with a Node script as the helper, so the checks and the folder
  // lookup of start_pi_login do not take part. Without timings the defaults apply.
  Result<uint64_t> start(const std::string& script, const LoginTimings& timings = {}) {
    return start_login(node_script(script), recorder.emitter(), recorder.opener(), timings);
  }

  Recorder recorder;
  testing::TempFolder temp;
};

TEST_F(PiLoginSession, LinesBecomeEventsAndTheAddressIsOpenedFirst) {
  // Six lines, three of which give events. A carriage return before the line feed and spaces
  // around the JSON are accepted, and the last line counts though no line feed ends it. The http
  // address, the text that is not JSON and the done line with capitals in its provider are
  // dropped.
  const std::string output =
      "{\"event\":\"auth_url\",\"url\":\"HTTPS://EXAMPLE.COM\"}\r\n"
      "{\"event\":\"auth_url\",\"url\":\"http://example.com/plain\"}\n"
      "not json\n"
      "  {\"event\":\"info\",\"message\":\"spaced\"}  \n"
      "{\"event\":\"done\",\"provider\":\"OpenRouter\"}\n"
      "{\"event\":\"progress\",\"message\":\"no line feed\"}";
  Result<uint64_t> number = start(printing(output));
  ASSERT_TRUE(number.ok()) << number.error();
  const std::string n = std::to_string(*number);
  // Five entries: one opening, three events from the lines, and the failure that closes the
  // session.
  std::vector<std::string> seen = recorder.wait(5);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "open https://example.com/",
                      R"({"kind":"authUrl","session":)" + n + R"(,"url":"https://example.com/","instructions":null})",
                      R"({"kind":"note","session":)" + n + R"(,"message":"spaced"})",
                      R"({"kind":"note","session":)" + n + R"(,"message":"no line feed"})",
                      // The done line with a capital was dropped: the session closes as stopped.
                      R"({"kind":"failed","session":)" + n + R"(,"message":"The sign-in stopped. Try again."})",
                  }));
  EXPECT_TRUE(slot_empties());
}

TEST_F(PiLoginSession, NumbersAndTheOneSessionRule) {
  // Reading standard input keeps the helper alive, and it throws away what it reads, so a cancel
  // line does not end it.
  const std::string stay = "process.stdin.resume();";
  Result<uint64_t> first = start(stay);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(login_in_progress());
  Result<uint64_t> second = start(stay);
  EXPECT_EQ(second.ok() ? "ok" : second.error(), "A sign-in is already in progress. Finish or cancel it first.");
  // This helper ignores the cancel line and ends only by the kill. 100 ms spares the test the
  // default delay.
  ASSERT_TRUE(cancel_login(*first, {.cancel_kill = milliseconds(100)}).ok());
  ASSERT_TRUE(slot_empties());

  // The refused start took no number; a helper that cannot start takes one.
  SpawnOptions missing;
  missing.argv = {"/nonexistent/pi-auth"};
  Result<uint64_t> failed = start_login(missing, recorder.emitter(), recorder.opener());
  // Only the fixed opening of 29 characters is compared, which leaves the cause after it free to
  // vary.
  EXPECT_EQ(failed.ok() ? "ok" : failed.error().substr(0, 29), "Could not start Pi's sign-in:");
  // A start that fails must give the slot back at once, or no later sign-in could begin.
  EXPECT_FALSE(login_in_progress());
  Result<uint64_t> third = start(stay);
  ASSERT_TRUE(third.ok()) << third.error();
  // If the first session is 5, the refused start uses no number, the missing program uses 6, and
  // this one is 7.
  EXPECT_EQ(*third, *first + 2);
  ASSERT_TRUE(cancel_login(*third, {.cancel_kill = milliseconds(100)}).ok());
}

TEST_F(PiLoginSession, TheCommandRefusesAnInvalidRequestBeforeAnything) {
  bool resolved = false;
  // The resolver notes that it was called and then fails, so even a request that passes the checks
  // never gets as far as starting a helper.
  FolderResolver resolver = [&]() -> Result<fs::path> {
    resolved = true;
    return fail("reached");
  };
  // Each pair breaks one rule: capitals, an empty value, 65 characters where 64 is the limit, or
  // an underscore in the provider.
  const std::pair<std::string, std::string> cases[] = {
      {"OpenRouter", "oauth"},         {"openrouter", "OAuth"},    {"openrouter", "API_KEY"}, {"", "oauth"},
      {std::string(65, 'p'), "oauth"}, {"open_router", "api_key"}, {"openrouter", ""}};
  for (const auto& [provider, type] : cases) {
    Result<uint64_t> r = start_pi_login(resolver, provider, type, recorder.emitter(), recorder.opener());
    EXPECT_EQ(r.ok() ? "ok" : r.error(), kNotOffered) << provider << " " << type;
  }
  EXPECT_FALSE(resolved);
  // The counterpart to the refusals: a valid request does reach the resolver, and its error comes
  // back behind a prefix. This shows that the flag checked above would have been set.
  Result<uint64_t> r = start_pi_login(resolver, "openrouter", "oauth", recorder.emitter(), recorder.opener());
  EXPECT_EQ(r.ok() ? "ok" : r.error(), "Could not resolve app data directory: reached");
}

TEST_F(PiLoginSession, AnswersAndCancelsGoToTheCurrentSessionOnly) {
  // Collects each line the helper receives, so the test can compare exactly what was written to
  // its standard input.
  const fs::path input = temp / "input";
  // Copies its input to a file; ends at the cancel line.
  const std::string echo =
      "import fs from 'node:fs'; import readline from 'node:readline';"
      "const r = readline.createInterface({input: process.stdin});"
      "r.on('line', (l) => { fs.appendFileSync(" +
      ordered_json(input.string()).dump() + ", l + '\\n'); if (l.includes('cancel')) process.exit(0); });";
  Result<uint64_t> number = start(echo);
  ASSERT_TRUE(number.ok()) << number.error();

  const std::string cannot = "That answer cannot be sent.";
  // An id must have 1 to 32 characters and a value at most 16384. These three calls lie just
  // outside, and the accepted ones further down sit on the limits, the empty value included.
  EXPECT_EQ(answer_login(*number, std::string(33, 'p'), "v").error(), cannot);
  EXPECT_EQ(answer_login(*number, "", "v").error(), cannot);
  EXPECT_EQ(answer_login(*number, "p", std::string(16385, 'v')).error(), cannot);
  // An old session number is treated differently by the two calls: an answer reports that the
  // session has ended, while a cancel succeeds and does nothing.
  EXPECT_EQ(answer_login(*number - 1, "p", "old").error(), std::string(kLoginEnded));
  EXPECT_TRUE(cancel_login(*number - 1).ok());  // another session: nothing written

  EXPECT_TRUE(answer_login(*number, "p", "").ok());
  EXPECT_TRUE(answer_login(*number, std::string(32, 'p'), std::string(16384, 'v')).ok());
  EXPECT_TRUE(answer_login(*number, "3", "quote \" and \u00e9").ok());
  EXPECT_TRUE(cancel_login(*number).ok());
  // The helper exits only after it has appended the cancel line, so once the slot is empty the
  // file is complete and can be read.
  ASSERT_TRUE(slot_empties());
  // The whole file is compared, so this also proves that the refused answers and the calls for the
  // old session wrote nothing. Quotes arrive escaped, while the accented letter arrives as plain
  // UTF-8.
  EXPECT_EQ(*testing::read_file(input),
            "{\"answer\":{\"id\":\"p\",\"value\":\"\"}}\n"
            "{\"answer\":{\"id\":\"" +
                std::string(32, 'p') + "\",\"value\":\"" + std::string(16384, 'v') +
                "\"}}\n"
                "{\"answer\":{\"id\":\"3\",\"value\":\"quote \\\" and \u00e9\"}}\n"
                "{\"cancel\":true}\n");
  // The session has ended.
  EXPECT_EQ(answer_login(*number, "p", "late").error(), std::string(kLoginEnded));
  // Cancelling after the end is no error, so a caller need not know whether the session finished
  // first.
  EXPECT_TRUE(cancel_login(*number).ok());
}

// The slot follows the helper process, not its events. This helper reports done but keeps running,
// so the slot stays taken until the watchdog ends it.
TEST_F(PiLoginSession, ADoneHelperThatStaysKeepsTheSlotUntilTheWatchdog) {
  const auto started = Clock::now();
  Result<uint64_t> number =
      start(printing("{\"event\":\"done\",\"provider\":\"openrouter\"}\n") + "process.stdin.resume();",
            {.watchdog = milliseconds(4000)});
  ASSERT_TRUE(number.ok()) << number.error();
  ASSERT_EQ(recorder.wait(1).size(), 1u);
  // This must run before the watchdog fires. The 4000 ms leave time for Node to start and print
  // its line first.
  EXPECT_TRUE(login_in_progress());
  ASSERT_TRUE(slot_empties());
  // `started` was taken before the session began, so the time measured cannot come out shorter
  // than the watchdog's own.
  EXPECT_GE(Clock::now() - started, milliseconds(4000));
  // The done event closed the session: no closing failure follows.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(recorder.entries().size(), 1u);
}

// Runs with the default timings, unlike the other cancel tests, and so pins the default delay
// before the kill to between 3 and 6 seconds.
TEST_F(PiLoginSession, AHelperIgnoringTheCancelIsKilledAfterItsDelay) {
  Result<uint64_t> number =
      start("process.stdin.resume(); process.stdout.write('{\"event\":\"info\",\"message\":\"up\"}\\n');");
  ASSERT_TRUE(number.ok()) << number.error();
  // The note shows that the helper is up and running its script before the cancel is sent.
  ASSERT_EQ(recorder.wait(1).size(), 1u);
  const auto cancelled = Clock::now();
  EXPECT_TRUE(cancel_login(*number).ok());
  // The cancel itself returns at once; the delay and the kill must not hold up the caller.
  EXPECT_LT(Clock::now() - cancelled, milliseconds(500));
  ASSERT_TRUE(slot_empties(milliseconds(10000)));
  const auto took = Clock::now() - cancelled;
  EXPECT_GE(took, milliseconds(3000));
  EXPECT_LT(took, milliseconds(6000));
  // The closing text is the general one. "Sign-in cancelled." comes from a failed line with that
  // reason, and a helper that is killed never sends it.
  EXPECT_EQ(recorder.wait(2).back(), R"({"kind":"failed","session":)" + std::to_string(*number) +
                                         R"(,"message":"The sign-in stopped. Try again."})");
}

// Once the helper has been reaped its pid may be anyone's. A group-mate the
// helper leaves behind keeps that pid as its process group, so a SIGKILL
// sent to the reaped helper's group ends it: it must outlive each kill.
TEST_F(PiLoginSession, NoKillReachesAReapedHelper) {
  struct Case {
    std::string name;
    LoginTimings timings;
    bool cancel;  // the helper exits at the cancel line, else at once
  };
  // Each delay must be long enough for the helper to exit by itself first, and far shorter than
  // the 30 seconds its group-mate sleeps.
  const Case cases[] = {
      {"watchdog", {.watchdog = milliseconds(3000)}, false},
      {"cancel", {.cancel_kill = milliseconds(1500)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path mate_file = temp / (c.name + "-mate");
    const std::string exit_now = "process.exit(0);";
    const std::string exit_at_cancel =
        "process.stdin.on('data', (d) => { if (String(d).includes('cancel')) process.exit(0); });";
    // The mate is not detached, so it stays in the helper's process group. With its output ignored
    // it holds none of the helper's pipes open, and unref lets the helper exit without waiting for
    // it.
    const std::string script =
        "import {spawn} from 'node:child_process'; import fs from 'node:fs';"
        "const mate = spawn('/bin/sleep', ['30'], {stdio: 'ignore'}); mate.unref();"
        "fs.writeFileSync(" +
        ordered_json(mate_file.string()).dump() + ", mate.pid + '\\n');" + (c.cancel ? exit_at_cancel : exit_now);
    const auto started = Clock::now();
    Result<uint64_t> number = start(script, c.timings);
    ASSERT_TRUE(number.ok()) << number.error();
    const pid_t mate = testing::pid_in(mate_file);
    // kill() with pid 0 signals the caller's own process group, and with -1 every process it may
    // signal, so the test must not go on without a real pid.
    ASSERT_GT(mate, 0);
    // The earliest moment the kill could come. The watchdog case counts from before the start; the
    // cancel case counts again from just before its cancel.
    auto kill_due = started + c.timings.watchdog;
    if (c.cancel) {
      kill_due = Clock::now() + c.timings.cancel_kill;
      ASSERT_TRUE(cancel_login(*number, c.timings).ok());
    }
    ASSERT_TRUE(slot_empties());
    // If the helper were still running at this point, the kill would be rightful and the check
    // below would prove nothing.
    ASSERT_LT(Clock::now(), kill_due) << "the helper did not exit before its kill was due";

    // Waits until 500 ms past the due time, so a timer that fires a little late has still done its
    // work before the mate is checked.
    std::this_thread::sleep_for(kill_due - Clock::now() + milliseconds(500));
    // No waiting here: the mate must be alive at this moment. It is then killed by its own pid, so
    // it does not sleep on after the test.
    EXPECT_FALSE(testing::process_gone(mate, milliseconds(0))) << "the reaped helper's group was killed";
    ::kill(mate, SIGKILL);
    EXPECT_TRUE(testing::process_gone(mate));
  }
}

TEST_F(PiLoginSession, OutputPastTheCapIsNotRead) {
  // 2 MiB of notes; writes past the cap fail, and the helper exits.
  const std::string note = "{\"event\":\"info\",\"message\":\"" + std::string(1000, 'n') + "\"}\\n";
  Result<uint64_t> number = start(
      "process.stdout.on('error', () => process.exit(0));"
      "for (let i = 0; i < 2100; i++) process.stdout.write('" +
      note + "');");
  ASSERT_TRUE(number.ok()) << number.error();
  ASSERT_TRUE(slot_empties());
  // An empty slot is not taken as proof that the last event has been recorded, so the entries are
  // polled until the closing failure is there.
  std::vector<std::string> seen;
  (void)testing::eventually([&] {
    seen = recorder.entries();
    return !seen.empty() && seen.back().find(kStopped) != std::string::npos;
  });
  // About 1 MiB of 1031-byte lines, then the closing failure.
  EXPECT_GT(seen.size(), 1000u);
  // Without a cap the 2100 notes and the closing failure would make 2101 entries. One MiB holds
  // about 1018 notes, and the two bounds leave a little room on either side.
  EXPECT_LT(seen.size(), 1030u);
  EXPECT_EQ(seen.back().find(kStopped) != std::string::npos, true) << seen.back();
}

TEST_F(PiLoginSession, AHelperThatNeverReadsItsInputCannotHoldTheSlot) {
  // The interval keeps the helper alive while it never touches its standard input, so what is
  // written stays in the pipe until the pipe is full.
  Result<uint64_t> number = start("setInterval(() => {}, 1000);", {.write_wait = milliseconds(300)});
  ASSERT_TRUE(number.ok()) << number.error();
  const auto begun = Clock::now();
  Status last;
  // Up to 20 answers of 16 KiB, some 320 KiB in all, are meant to overfill the pipe. The loop
  // stops at the first answer that fails.
  for (int i = 0; i < 20 && last.ok(); ++i) last = answer_login(*number, "p", std::string(16384, 'v'));
  EXPECT_EQ(last.ok() ? "ok" : last.error(), std::string(kLoginEnded));
  // A blocked write must give up after its 300 ms limit. Without that limit the call would hang
  // for as long as the helper lives.
  EXPECT_LT(Clock::now() - begun, milliseconds(3000));

  // The helper will not read a cancel line either. Cancelling must therefore return without
  // waiting on the pipe, and the slot must empty through the kill.
  const auto cancelled = Clock::now();
  EXPECT_TRUE(cancel_login(*number, {.cancel_kill = milliseconds(200)}).ok());
  EXPECT_LT(Clock::now() - cancelled, milliseconds(200));
  EXPECT_TRUE(slot_empties(milliseconds(3000)));
}

TEST_F(PiLoginSession, AGrandchildHoldingTheOutputDoesNotHoldTheSlot) {
  const fs::path exited = temp / "exited";
  // The sleeping grandchild inherits standard output and keeps that pipe open for about 5 seconds,
  // long after the helper's own exit at 300 ms. Waiting for the end of the output would hold the
  // slot all that time.
  const std::string script =
      "import {spawn} from 'node:child_process'; import fs from 'node:fs';"
      "spawn('/bin/sleep', ['5'], {stdio: ['ignore', 'inherit', 'ignore']}).unref();" +
      printing("{\"event\":\"done\",\"provider\":\"openrouter\"}\n") + "setTimeout(() => { fs.writeFileSync(" +
      ordered_json(exited.string()).dump() + ", ''); process.exit(0); }, 300);";
  Result<uint64_t> number = start(script);
  ASSERT_TRUE(number.ok()) << number.error();
  ASSERT_EQ(recorder.wait(1).size(), 1u);
  ASSERT_TRUE(slot_empties(milliseconds(5000)));
  // The file is written just before the exit: the slot was free soon after.
  const auto freed = fs::file_time_type::clock::now();
  ASSERT_TRUE(fs::exists(exited));
  // Half a second is far below the grandchild's 5 seconds, so passing means that the slot was
  // freed by the helper's exit and not by the end of its output.
  EXPECT_LT(freed - fs::last_write_time(exited), std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace quillmar
