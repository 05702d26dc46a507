/*
 * Runs SolvanHost against a fake child process and checks what each request returns, whether the
 * child survives it, and how failures, ids and back-off waits are counted. The child is launched
 * by a request, not by the constructor, so a test writes behaviour.json and adjusts the
 * configuration before the call that needs them. Waits go into a vector instead of being slept,
 * which lets tests assert the back-off exactly. Failures fall into two groups: those that end the
 * child and those, such as a rejection, that leave it answering. The last tests add a home that is
 * opened again before the request goes out.
 */
#include "solvan_host/solvan_host.h"

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/temp_folder.h"
#include "common/waiting.h"
#include "gtest/gtest.h"
#include "solvan_host/host_fixture.h"
#include "support/process_init.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using E = SolvanHostError;
using testing::eventually;
using testing::process_gone;

TEST(SolvanHostConfigTest, ForRuntimeHoldsTheApplicationsValues) {
  SolvanHostConfig config = SolvanHostConfig::for_runtime("/r/solvan-host");
  EXPECT_EQ(config.program, fs::path("/r/solvan-host/node/bin/node"));
  EXPECT_EQ(config.script, fs::path("/r/solvan-host/host.mjs"));
  EXPECT_EQ(config.working_folder, fs::path("/r/solvan-host"));
  EXPECT_EQ(config.backoff, (std::vector<SolvanHostConfig::Duration>{250ms, 1s, 3s}));
  EXPECT_EQ(config.handshake_deadline, 10s);
  EXPECT_EQ(config.failure_limit, 3u);
  EXPECT_TRUE(config.sleep);

  struct Case {
    const char* method;
    SolvanHostConfig::Duration deadline;
  };
  // A deadline is found by exact spelling: learnFromConversations gets 600s, but its lower-case
  // form falls back to 15s, as does the empty name.
  for (const Case& c : std::vector<Case>{{"readJourneyTree", 15s},
                                         {"addJourney", 15s},
                                         {"appendConversationMessages", 30s},
                                         {"adoptHome", 300s},
                                         {"migrateHome", 300s},
                                         {"createMarkedHome", 60s},
                                         {"deliverSolvanContext", 30s},
                                         {"learnFromConversations", 600s},
                                         {"inspectHomeForAdoption", 15s},
                                         {"learnfromconversations", 15s},
                                         {"", 15s}}) {
    EXPECT_EQ(config.deadline_for(c.method), c.deadline) << c.method;
  }
}

// Gives each test its own folder, wait recorder and configuration, with a host built on demand.
// host_ is declared last and so is destroyed first, while the folder its child runs in and the
// vector its sleep callback writes to still exist.
class SolvanHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init_process(); }

  void SetUp() override { config = testing::fake_host_config(folder.path(), &sleeps); }

  void behave(const ordered_json& behaviour) { testing::write_file(folder / "behaviour.json", behaviour.dump()); }
  // Builds the host on first use from config as it then stands. Changes to config must therefore
  // come before the first call, request or query that goes through here.
  SolvanHost& host() {
    if (!host_) host_ = std::make_unique<SolvanHost>(config);
    return *host_;
  }
  // Launches so far, one line each in a file in the test's folder. Before any launch there is no
  // file, and an unopened stream yields no lines, so the count is 0.
  size_t launches() { return testing::line_count(folder / "launches"); }

  // A call that must succeed.
  ordered_json call(std::string_view method, const ordered_json& params = ordered_json::object()) {
    // A failure is reported with its diagnostic and null JSON is returned, so a caller that only
    // compares values goes on to its next check.
    HostResult result = host().request(method, params);
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : diagnostic(result.error()));
    return result.ok() ? result.value() : ordered_json();
  }
  // A call that must fail.
  SolvanHostError failure(std::string_view method, const ordered_json& params = ordered_json::object()) {
    HostResult result = host().request(method, params);
    // The streamed text is evaluated only when the check fails, which is exactly when there is a
    // value to print.
    EXPECT_FALSE(result.ok()) << write_compact(result.value());
    // After an unexpected success this returns a Protocol error with a text that no test expects,
    // so the caller's own comparison fails as well.
    return result.ok() ? E{E::Protocol{"(succeeded)"}} : result.error();
  }

  testing::TempFolder folder;
  std::vector<SolvanHostConfig::Duration> sleeps;
  SolvanHostConfig config;
  std::unique_ptr<SolvanHost> host_;
};

TEST_F(SolvanHostTest, ChildGetsTheScriptAloneAnEmptyEnvironmentAndItsOwnGroup) {
  // The key b stands before a on purpose: the echo must keep insertion order, which a sorting JSON
  // type would lose.
  ordered_json params = {{"b", 1}, {"a", {1, "two", nullptr}}};
  ordered_json echo = call("readJourneyTree", params);
  EXPECT_EQ(echo["id"], 1);
  EXPECT_EQ(echo["method"], "readJourneyTree");
  EXPECT_EQ(write_compact(echo["params"]), R"({"b":1,"a":[1,"two",null]})");
  EXPECT_EQ(echo["argv"], ordered_json::array({config.script.string()}));
  EXPECT_EQ(echo["env"], ordered_json::array());
  // The working folder is reported with symbolic links resolved, so the temporary folder's path
  // has to be resolved before the two can match.
  EXPECT_EQ(fs::path(echo["cwd"].get<std::string>()), fs::canonical(folder.path()));
  // A group id equal to the process id means the child leads its own group. That is what lets one
  // kill reach the processes it starts without touching the test program.
  EXPECT_EQ(echo["pgid"], echo["pid"]);
  EXPECT_TRUE(host().running());
  EXPECT_TRUE(sleeps.empty());

  // The same child answers the next call.
  ordered_json again = call("echo");
  EXPECT_EQ(again["id"], 2);
  EXPECT_EQ(again["pid"], echo["pid"]);
  EXPECT_EQ(launches(), 1u);
}

TEST_F(SolvanHostTest, HandshakesAreCheckedStrictly) {
  struct Case {
    const char* line;
    const char* refusal;  // nullptr: admitted
  };
  // Types count as well as values: 1.0 and "1" are refused although they look like protocol 1. One
  // sentence serves every field, so a wrong type or a missing methods array is refused with a text
  // that reads "protocol 1 and Desktop API 1". Absent fields print as null. A repeated key makes
  // the line count as not JSON, while an unknown extra field is admitted.
  const std::vector<Case> cases = {
      {R"({"type":"ready","hostProtocol":1,"desktopApiVersion":1,"methods":[],"extra":true})", nullptr},
      {R"({"type":"ready","hostProtocol":2,"desktopApiVersion":1,"methods":[]})",
       "the host speaks protocol 2 and Desktop API 1, this build expects 1 and 1"},
      {R"({"type":"ready","desktopApiVersion":1,"methods":[]})",
       "the host speaks protocol null and Desktop API 1, this build expects 1 and 1"},
      {R"({"type":"waiting","hostProtocol":1,"desktopApiVersion":1,"methods":[]})",
       "the host speaks protocol 1 and Desktop API 1, this build expects 1 and 1"},
      {R"({"type":"ready","hostProtocol":1.0,"desktopApiVersion":1,"methods":[]})",
       "the host speaks protocol 1.0 and Desktop API 1, this build expects 1 and 1"},
      {R"({"type":"ready","hostProtocol":"1","desktopApiVersion":1,"methods":[]})",
       "the host speaks protocol \"1\" and Desktop API 1, this build expects 1 and 1"},
      {R"({"type":"ready","hostProtocol":1,"desktopApiVersion":-1,"methods":[]})",
       "the host speaks protocol 1 and Desktop API -1, this build expects 1 and 1"},
      {R"({"type":"ready","hostProtocol":1,"desktopApiVersion":1,"methods":{}})",
       "the host speaks protocol 1 and Desktop API 1, this build expects 1 and 1"},
      {R"({"type":"ready","hostProtocol":1,"desktopApiVersion":1})",
       "the host speaks protocol 1 and Desktop API 1, this build expects 1 and 1"},
      {R"([1,2])", "the host speaks protocol null and Desktop API null, this build expects 1 and 1"},
      {R"({"type":"ready","type":"ready","hostProtocol":1,"desktopApiVersion":1,"methods":[]})",
       "the handshake is not JSON"},
      {"ready", "the handshake is not JSON"},
      {"", "the handshake is not JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    behave({{"handshake", c.line}});
    // A new host for each row, not the fixture's: a shared one would carry its failure count along
    // and lock after three refusals, and the checks for one failure and for id 1 would not hold.
    SolvanHost host(config);
    HostResult result = host.request("echo", ordered_json::object());
    if (c.refusal == nullptr) {
      EXPECT_TRUE(result.ok());
      EXPECT_TRUE(host.running());
      continue;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), (E{E::HandshakeRefused{c.refusal}}));
    EXPECT_FALSE(host.running());
    EXPECT_EQ(host.consecutive_failures(), 1u);
    // No request went out, so the first id is still unused.
    EXPECT_EQ(host.next_request_id(), 1u);
  }
}

TEST_F(SolvanHostTest, HostExitingBeforeItsHandshakeIsRefusedWithItsStderr) {
  behave({{"stderr", "boom"}, {"exitBeforeHandshake", true}});
  E error = failure("echo");
  EXPECT_EQ(error, (E{E::HandshakeRefused{"the host exited before its handshake; stderr: boom"}}));
  EXPECT_EQ(describe(error), "The Solvan host was refused: the host exited before its handshake; stderr: boom");

  // The same instance is used again, so this is its second failure in a row, still below the limit
  // of three. With nothing on stderr, the "; stderr: " part is left out altogether.
  behave({{"exitBeforeHandshake", true}});
  EXPECT_EQ(failure("echo"), (E{E::HandshakeRefused{"the host exited before its handshake"}}));
}

TEST_F(SolvanHostTest, SilentHostIsRefusedAtTheHandshakeDeadline) {
  // Shortened from 10s because this deadline is really waited out; only the back-off is faked.
  config.handshake_deadline = 200ms;
  behave({{"handshake", nullptr}});
  EXPECT_EQ(failure("echo"), (E{E::HandshakeRefused{"no handshake within the deadline"}}));
  EXPECT_FALSE(host().running());
}

TEST_F(SolvanHostTest, ProgramThatCannotStartIsSpawnFailedAndCounted) {
  config.program = folder / "no-such-node";
  E error = failure("echo");
  const E::SpawnFailed* spawn = error.as<E::SpawnFailed>();
  ASSERT_NE(spawn, nullptr) << diagnostic(error);
  // rfind with start 0 can match only at the beginning, so this is a prefix test. It checks that
  // the program's path leads the text before the next line compares the whole.
  EXPECT_EQ(spawn->text.rfind(config.program.string() + ": ", 0), 0u) << spawn->text;
  EXPECT_EQ(spawn->text, config.program.string() + ": No such file or directory");
  EXPECT_EQ(host().consecutive_failures(), 1u);
}

TEST_F(SolvanHostTest, RequestIdsKeepGrowingAcrossRelaunches) {
  // Replaces the 15s that an unlisted method would get, so that the silent call times out quickly.
  config.call_deadline = 1s;
  EXPECT_EQ(failure("silent"), (E{E::TimedOut{"silent", ""}}));
  EXPECT_FALSE(host().running());
  ordered_json echo = call("echo");
  // The timed-out request used id 1, and the new child does not start again from 1. One failure
  // came before this launch, hence the single 250ms wait; the success then sets the count back to
  // zero.
  EXPECT_EQ(echo["id"], 2);
  EXPECT_EQ(launches(), 2u);
  EXPECT_EQ(sleeps, (std::vector<SolvanHostConfig::Duration>{250ms}));
  EXPECT_EQ(host().consecutive_failures(), 0u);
}

TEST_F(SolvanHostTest, ThreeFailuresInARowLockTheInstance) {
  config.call_deadline = 1s;
  for (int i = 0; i < 3; ++i) EXPECT_NE(failure("silent").as<E::TimedOut>(), nullptr);
  // The first launch waits nothing, the second waits 250ms after one failure and the third 1s
  // after two. The third failure locks the instance, so the table's 3s entry is not reached with a
  // limit of three.
  EXPECT_EQ(sleeps, (std::vector<SolvanHostConfig::Duration>{250ms, 1s}));

  E locked = failure("echo");
  EXPECT_EQ(locked, (E{E::Unavailable{3}}));
  EXPECT_EQ(describe(locked), "The Solvan host is unavailable after 3 consecutive failures. Restart Quillmar.");
  EXPECT_EQ(failure("echo"), (E{E::Unavailable{3}}));
  EXPECT_EQ(launches(), 3u);
  EXPECT_EQ(host().consecutive_failures(), 3u);
  // The two calls made while locked start no child and use no id: the timeouts took 1 to 3, and 4
  // is still free.
  EXPECT_EQ(host().next_request_id(), 4u);
}

TEST_F(SolvanHostTest, RejectionResetsTheFailureCount) {
  config.call_deadline = 1s;
  EXPECT_NE(failure("silent").as<E::TimedOut>(), nullptr);
  // A rejection is a well-formed answer, so the child stays and the count returns to zero. Without
  // that reset, the two timeouts below would bring the count to three and the echo would get
  // Unavailable instead of id 5.
  EXPECT_EQ(failure("reject"), (E{E::Rejected{"", "", ""}}));
  EXPECT_TRUE(host().running());
  EXPECT_EQ(host().consecutive_failures(), 0u);
  EXPECT_NE(failure("silent").as<E::TimedOut>(), nullptr);
  EXPECT_NE(failure("silent").as<E::TimedOut>(), nullptr);
  EXPECT_EQ(call("echo")["id"], 5);
  // Relaunches after one, one and two consecutive failures.
  EXPECT_EQ(sleeps, (std::vector<SolvanHostConfig::Duration>{250ms, 250ms, 1s}));
}

TEST_F(SolvanHostTest, ResponsesAreReadStrictly) {
  // Each row sets either result or error, and the loop takes a filled result to mean that success
  // is expected.
  struct Case {
    std::string line;                   // "{id}" becomes the request id
    std::optional<std::string> result;  // compact JSON of a success
    std::optional<E> error;
    bool survives;
  };
  // The id must be the integer that was sent: "1" in quotes and 1.0 are both refused. A missing
  // result reads as null, and missing or wrongly typed error fields read as empty strings, so
  // reason 7 becomes "". Field order, extra fields and surrounding spaces do not matter. Success
  // and rejection keep the child and leave the count at zero, while a protocol break ends the
  // child and counts one failure.
  const std::vector<Case> cases = {
      {R"({"id":{id},"ok":true})", "null", {}, true},
      {R"({"extra":[1],"ok":true,"result":{"b":2,"a":1},"id":{id}})", R"({"b":2,"a":1})", {}, true},
      {R"({"id":{id},"ok":false})", {}, E{E::Rejected{"", "", ""}}, true},
      {R"({"id":{id},"ok":false,"error":{"name":"N","reason":7,"message":"m"}})",
       {},
       E{E::Rejected{"N", "", "m"}},
       true},
      {R"({"id":{id},"ok":false,"error":"no"})", {}, E{E::Rejected{"", "", ""}}, true},
      {R"({"id":"{id}","ok":true})", {}, E{E::Protocol{"a response did not answer request 1"}}, false},
      {R"({"id":{id}.0,"ok":true})", {}, E{E::Protocol{"a response did not answer request 1"}}, false},
      {R"({"id":999,"ok":true})", {}, E{E::Protocol{"a response did not answer request 1"}}, false},
      {R"([1])", {}, E{E::Protocol{"a response did not answer request 1"}}, false},
      {R"({"id":{id},"ok":"true"})", {}, E{E::Protocol{"a response has no ok field"}}, false},
      {R"({"id":{id}})", {}, E{E::Protocol{"a response has no ok field"}}, false},
      {R"(not json)", {}, E{E::Protocol{"a response is not JSON"}}, false},
      {R"({"id":{id},"ok":true,"ok":false})", {}, E{E::Protocol{"a response is not JSON"}}, false},
      {R"( {"id":{id},"ok":true} )", "null", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    SolvanHost host(config);
    // The newline is added here because it is what completes a response. The fresh host makes
    // every request id 1, as the expected texts say.
    HostResult result = host.request("raw", {{"lines", ordered_json::array({c.line + "\n"})}});
    if (c.result) {
      ASSERT_TRUE(result.ok()) << diagnostic(result.error());
      EXPECT_EQ(write_compact(result.value()), *c.result);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), *c.error) << diagnostic(result.error());
    }
    EXPECT_EQ(host.running(), c.survives);
    EXPECT_EQ(host.consecutive_failures(), c.survives ? 0u : 1u);
  }
}

TEST_F(SolvanHostTest, ALastLineWithoutItsNewlineIsDropped) {
  // The line would be a valid success if it ended in a newline. Since the child exits first, the
  // unfinished text is not parsed and the call reports the exit instead.
  EXPECT_EQ(failure("raw", {{"lines", ordered_json::array({R"({"id":{id},"ok":true})"})}, {"exit", true}}),
            (E{E::HostExited{""}}));
  EXPECT_EQ(host().consecutive_failures(), 1u);
}

TEST_F(SolvanHostTest, AnExtraLineIsTakenAsTheNextAnswer) {
  // Both lines carry id 1, since both placeholders are filled during the same request. The first
  // answers the call and the second stays unread until the echo, which expects id 2 and so finds
  // the mismatch.
  ordered_json twice = ordered_json::array({"{\"id\":{id},\"ok\":true}\n", "{\"id\":{id},\"ok\":true}\n"});
  EXPECT_EQ(call("raw", {{"lines", twice}}), nullptr);
  EXPECT_EQ(failure("echo"), (E{E::Protocol{"a response did not answer request 2"}}));
  EXPECT_FALSE(host().running());
}

TEST_F(SolvanHostTest, ResponseLinesAreBoundedTo8MiB) {
  // The limit applies to the line without its newline. The JSON around the string takes 30 bytes
  // here, so a line of exactly 8388608 bytes carries a string of 8388578.
  HostResult exact = host().request("huge", {{"bytes", kMaxHostLine}, {"newline", true}});
  ASSERT_TRUE(exact.ok()) << diagnostic(exact.error());
  EXPECT_EQ(exact.value().get<std::string>().size(),
            kMaxHostLine - std::string(R"({"id":1,"ok":true,"result":""})").size());
  EXPECT_TRUE(host().running());

  // One byte over and no newline: the refusal has to come from the length alone, since waiting for
  // the line to end would run into the deadline instead.
  E too_long = failure("huge", {{"bytes", kMaxHostLine + 1}, {"newline", false}});
  EXPECT_EQ(too_long, (E{E::Protocol{"a response exceeded 8388608 bytes"}}));
  EXPECT_EQ(describe(too_long), "The Solvan host broke its protocol: a response exceeded 8388608 bytes");
  EXPECT_FALSE(host().running());

  // A last line without its newline is dropped, however long.
  EXPECT_EQ(failure("huge", {{"bytes", kMaxHostLine}, {"newline", false}, {"exit", true}}), (E{E::HostExited{""}}));
}

TEST_F(SolvanHostTest, HostExitingMidCallKeepsTheLast4096BytesOfItsStderr) {
  // 3000 letters, two bytes that are invalid in UTF-8 and 4094 z make 7096 bytes. Keeping the last
  // 4096 drops exactly the 3000 letters, so the kept part starts at 0xff.
  std::string bytes;
  for (int i = 0; i < 3000; ++i) bytes += static_cast<char>('a' + i % 26);
  bytes += "\xff\xfe";
  bytes += std::string(4094, 'z');
  // Sent as hex because raw 0xff and 0xfe cannot be encoded in a JSON request. The unsigned char
  // in the loop matters: a negative char would index outside the digit table.
  std::string hex;
  for (unsigned char b : bytes) {
    static const char digits[] = "0123456789abcdef";
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  E error = failure("exit", {{"stderrHex", hex}});
  const E::HostExited* exited = error.as<E::HostExited>();
  ASSERT_NE(exited, nullptr) << diagnostic(error);
  // The last 4096 bytes begin with the two invalid bytes, each replaced.
  EXPECT_EQ(exited->stderr_tail, "\xEF\xBF\xBD\xEF\xBF\xBD" + std::string(4094, 'z'));
  EXPECT_EQ(describe(error), "The Solvan host stopped; it will be restarted.");
}

TEST_F(SolvanHostTest, WritingToADeadHostIsHostExited) {
  config.call_deadline = 2s;
  long pid = call("orphanStdout")["pid"].get<long>();
  // The host has exited (its standard input is closed); a grandchild still
  // holds its standard output, so only the failed write tells.
  ASSERT_TRUE(eventually([&] { return process_gone(pid); }));
  EXPECT_EQ(failure("echo"), (E{E::HostExited{""}}));
  EXPECT_FALSE(host().running());
  // The failed echo had already taken id 2, so the relaunched child sees 3.
  EXPECT_EQ(call("echo")["id"], 3);
}

TEST_F(SolvanHostTest, KillReachesProcessesTheHostStarted) {
  config.call_deadline = 2s;  // room for a loaded machine to start the grandchild
  long grandchild = call("spawn")["pid"].get<long>();
  // Shows that the grandchild really ran; otherwise the check after the kill could pass without
  // proving anything.
  EXPECT_FALSE(process_gone(grandchild));
  EXPECT_NE(failure("silent").as<E::TimedOut>(), nullptr);
  // Polled, unlike the checks on the host's own child: the grandchild is not a child of this
  // process, so its end is collected elsewhere and may show a little later.
  EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
}

TEST_F(SolvanHostTest, ShutdownClosesStdinThenKills) {
  behave({{"eofMarker", true}});
  long pid = call("echo")["pid"].get<long>();
  host().shutdown();
  EXPECT_FALSE(host().running());
  // Checked without polling, so shutdown() must not return before the child has ended and been
  // collected.
  EXPECT_TRUE(process_gone(pid));
  // The fake leaves this file when its input ends. Finding it shows that the input was closed and
  // the child given time to react before the kill.
  EXPECT_EQ(testing::read_file(folder / "stdin-closed"), "yes");
  EXPECT_EQ(host().next_request_id(), 2u);
  host().shutdown();  // nothing runs

  // A host that ignores the end of its input is killed all the same.
  behave({{"ignoreEof", true}, {"eofMarker", true}});
  // The marker from the first child has to go, or the check at the end would pass on the old file.
  fs::remove(folder / "stdin-closed");
  long stubborn = call("echo")["pid"].get<long>();
  EXPECT_NE(stubborn, pid);
  host().shutdown();
  EXPECT_TRUE(process_gone(stubborn));
  EXPECT_EQ(testing::read_file(folder / "stdin-closed"), "yes");
  // A launch after a shutdown that followed a success waits nothing.
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(SolvanHostTest, ShutdownKeepsTheFailureCountAndTheNextId) {
  call("echo");
  // An unencodable request is the one failure that leaves the child running.
  EXPECT_NE(failure("echo", {{"text", "\xff"}}).as<E::Protocol>(), nullptr);
  // Echo took id 1 and the unencodable call id 2, leaving one failure. Shutdown stops the process
  // but keeps this state, so the relaunch still waits 250ms and goes on with id 3.
  host().shutdown();
  EXPECT_FALSE(host().running());
  EXPECT_EQ(host().consecutive_failures(), 1u);
  EXPECT_EQ(host().next_request_id(), 3u);
  EXPECT_EQ(call("echo")["id"], 3);
  EXPECT_EQ(sleeps, (std::vector<SolvanHostConfig::Duration>{250ms}));
}

TEST_F(SolvanHostTest, DroppingTheInstanceKillsItsChild) {
  behave({{"ignoreEof", true}});
  long pid = call("echo")["pid"].get<long>();
  // Runs the destructor with a child that ignores the end of its input, so closing the pipe is not
  // enough to end it. The check that follows does not poll, so the destructor must have waited for
  // the end.
  host_.reset();
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(SolvanHostTest, RequestThatCannotBeEncodedIsCountedAndKeepsTheChild) {
  long pid = call("echo")["pid"].get<long>();
  E error = failure("echo", {{"text", "\xff"}});
  const E::Protocol* protocol = error.as<E::Protocol>();
  ASSERT_NE(protocol, nullptr) << diagnostic(error);
  // Only the prefix is fixed here; what follows it is left open.
  EXPECT_EQ(protocol->text.rfind("could not encode the request: ", 0), 0u) << protocol->text;
  EXPECT_TRUE(host().running());
  EXPECT_EQ(host().consecutive_failures(), 1u);
  ordered_json echo = call("echo");
  // The same process answers correctly, so the failed encoding left no partial line in its input.
  EXPECT_EQ(echo["pid"], pid);
  EXPECT_EQ(echo["id"], 3);  // the unencodable request took id 2
}

// Adds a home the caller believes in and an opener that returns whatever fresh holds. A test
// changes fresh to act out a home that moved, lost its marker or was replaced since. The opener
// counts its calls and checks that it is asked for the caller's root.
class SolvanHostHomeTest : public SolvanHostTest {
 protected:
  HostHome home{"/homes/one", "/homes/one/memory.db", "home-1"};
  int opens = 0;
  // Initialised from home, so it has to stay declared after it.
  Result<HostHome> fresh = home;
  OpenHome open = [this](const fs::path& root) -> Result<HostHome> {
    ++opens;
    EXPECT_EQ(root, home.root);
    return fresh;
  };
};

TEST_F(SolvanHostHomeTest, DbPathIsTheFreshlyOpenedHomesDatabase) {
  fresh = HostHome{"/homes/one", "/homes/one/moved/memory.db", "home-1"};
  // The caller's own dbPath is overwritten, not trusted or refused, and keeps its place before x.
  // The value comes from the home as just opened, not from the one passed in, so a moved database
  // is followed.
  HostResult result = host().request_for_home(home, "readJourneyTree", {{"dbPath", "/elsewhere"}, {"x", 1}}, open);
  ASSERT_TRUE(result.ok()) << diagnostic(result.error());
  EXPECT_EQ(write_compact(result.value()["params"]), R"({"dbPath":"/homes/one/moved/memory.db","x":1})");
  EXPECT_EQ(opens, 1);

  // A path need not be valid UTF-8, but JSON text must be. The bad byte is replaced by U+FFFD, so
  // the request still goes out where a raw 0xff in other params would fail to encode.
  fresh = HostHome{"/homes/one", "/homes/\xff/memory.db", "home-1"};
  result = host().request_for_home(home, "echo", ordered_json::object(), open);
  ASSERT_TRUE(result.ok()) << diagnostic(result.error());
  EXPECT_EQ(result.value()["params"]["dbPath"], "/homes/\xEF\xBF\xBD/memory.db");
}

TEST_F(SolvanHostHomeTest, RefusalsBeforeTheCallStartNoChildAndCountNothing) {
  struct Case {
    const char* method;
    ordered_json params;
    Result<HostHome> fresh;
    E error;
    int opens;
  };
  // The opens column fixes the order of checks: a wrong method or params that are not an object
  // are refused before the home is opened. The last two rows open it once and then fail, one on
  // the opener's own error and one because the marker says home-2 where home-1 was expected.
  const std::vector<Case> cases = {
      {"createMarkedHome", ordered_json::object(), home, E{E::Protocol{"createMarkedHome names no existing home"}}, 0},
      {"echo", ordered_json::array(), home, E{E::Protocol{"params must be an object"}}, 0},
      {"echo", nullptr, home, E{E::Protocol{"params must be an object"}}, 0},
      {"echo", ordered_json::object(), fail("The marker is gone."), E{E::HomeNotMarked{"The marker is gone."}}, 1},
      {"echo", ordered_json::object(), HostHome{"/homes/one", "/homes/one/memory.db", "home-2"},
       E{E::HomeNotMarked{"/homes/one now carries another home's marker"}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + (" " + write_compact(c.params)));
    fresh = c.fresh;
    opens = 0;
    HostResult result = host().request_for_home(home, c.method, c.params, open);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(opens, c.opens);
  }
  // Checked once after all rows, which share one host: with a limit of three, five counted
  // refusals would have locked it.
  EXPECT_FALSE(host().running());
  EXPECT_EQ(host().consecutive_failures(), 0u);
  EXPECT_EQ(launches(), 0u);
}

}  // namespace
}  // namespace quillmar
