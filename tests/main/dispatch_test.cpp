/*
 * Checks the way of a command from its name and JSON arguments to its answer: table lookup,
 * argument decoding, the choice of thread, the SERIAL lock and the reply callback. Some tests
 * dispatch real commands by name, while others pass their own rows, which skips the lookup and
 * lets the body record how it was run. Those bodies and callbacks refer to locals of the test, so
 * a test has to wait for its answers before it returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "common/fake_desktop.h"
#include "main/app.h"
#include "main/command_table.h"
#include "main/dispatcher.h"
#include "native_command_serialization/serial.h"

namespace quillmar {
namespace {

using nlohmann::json;

// Turns the callback into a plain return value, whether the body runs on this thread or another.
// The wait is required because the callback refers to the local promise. A promise takes one
// value, so a second answer would throw.
Result<nlohmann::ordered_json> call(App& app, std::string_view name, json args) {
  std::promise<Result<nlohmann::ordered_json>> answer;
  auto future = answer.get_future();
  dispatch(app, name, std::move(args), [&answer](Result<nlohmann::ordered_json> r) { answer.set_value(std::move(r)); });
  return future.get();
}

class DispatchTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, so the desktop must stand before the app
  // that is constructed with it.
  testing::FakeDesktop desktop;
  App app{desktop};
};

TEST(CommandTable, HoldsEveryCommandOnceWithItsModesAndLocks) {
  const auto& table = command_table();
  std::set<std::string_view> names;
  size_t sync = 0, serial = 0;
  for (const auto& c : table) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    // 10 is the length of "install_pi" and 44 that of
    // "load_dedicated_journey_conversation_metadata". A shorter or longer new name has to move
    // these bounds and the samples in NamesMatchExactly.
    EXPECT_GE(c.name.size(), 10u) << c.name;
    EXPECT_LE(c.name.size(), 44u) << c.name;
    sync += c.mode == Mode::Sync;
    serial += c.serial;
    // A sync body runs on the caller's thread, which would stand still while it waited for SERIAL.
    EXPECT_FALSE(c.mode == Mode::Sync && c.serial) << c.name;
  }
  // Exact totals, so adding a command or changing its mode or lock means updating them here.
  EXPECT_EQ(table.size(), 106u);
  EXPECT_EQ(sync, 10u);
  EXPECT_EQ(serial, 71u);  // list_pi_models takes SERIAL in its body, not around Pi's runs
}

TEST_F(DispatchTest, NamesMatchExactly) {
  // Besides changed letter case, the samples have 9 and 45 characters, one below the shortest and
  // one above the longest name in the table, and none at all.
  for (std::string name : {"Install_pi", "install_Pi", "Load_dedicated_journey_conversation_metadata", "abcdefghi",
                           "abcdefghijabcdefghijabcdefghijabcdefghijabcde", ""}) {
    auto r = call(app, name, json::object());
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), "Command " + name + " not found");
  }
  // The shortest and the longest names are in the table and reach their rows.
  EXPECT_NE(find_command("install_pi"), nullptr);
  // An error about a missing argument proves that the name was found, since decoding comes after
  // the lookup.
  auto longest = call(app, "load_dedicated_journey_conversation_metadata", json::object());
  ASSERT_FALSE(longest.ok());
  EXPECT_EQ(longest.error().rfind("invalid args `journeyId`", 0), 0u) << longest.error();
}

TEST_F(DispatchTest, MissingRequiredKey) {
  auto r = call(app, "list_turn_journal", json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "invalid args `journeyId` for command `list_turn_journal`: command list_turn_journal missing required key "
            "journeyId");
}

TEST_F(DispatchTest, WrongTypesFailBeforeTheBody) {
  // The other members are all valid, so only `generation` can be what fails.
  json leaf = {{"journeyId", "j"}, {"threadId", "t"}, {"sessionId", "s"}, {"sessionFile", "f"}};
  // The float 1.0 is refused although its value is whole: the JSON number type counts, not the
  // value.
  for (json generation : {json(-1), json(1.5), json("1"), json(nullptr), json(1.0), json::array()}) {
    json args = leaf;
    args["generation"] = generation;
    auto r = call(app, "inspect_pi_session_leaf", args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("invalid args `generation` for command `inspect_pi_session_leaf`: ", 0), 0u)
        << generation << ": " << r.error();
  }
}

TEST(CommandArgs, DecodesEachTypeAndRefusesMismatches) {
  struct Case {
    ArgType type;
    json value;
    bool ok;
  };
  // Ranges are tried at their edges: 18446744073709551615 is the largest unsigned 64-bit number,
  // 65535 the largest of 16 bits, and bytes end at 255. A segment projection may be an object with
  // named members or an array of the three texts in order. An empty object passes as a
  // RunAuthority here, but its text form "{}" does not.
  const Case cases[] = {
      {ArgType::String, "x", true},
      {ArgType::String, 1, false},
      {ArgType::Integer, 0, true},
      {ArgType::Integer, 18446744073709551615ull, true},
      {ArgType::Integer, -1, false},
      {ArgType::Integer, 2.0, false},
      {ArgType::SmallInteger, 65535, true},
      {ArgType::SmallInteger, 65536, false},
      {ArgType::Boolean, true, true},
      {ArgType::Boolean, 0, false},
      {ArgType::Strings, json::array({"a", "b"}), true},
      {ArgType::Strings, json::array({"a", 1}), false},
      {ArgType::Strings, "a", false},
      {ArgType::Bytes, json::array({0, 255}), true},
      {ArgType::Bytes, json::array({256}), false},
      {ArgType::Bytes, json::array({-1}), false},
      {ArgType::Any, nullptr, true},
      {ArgType::RunAuthority, json::object(), true},
      {ArgType::RunAuthority, "{}", false},
      {ArgType::SegmentProjections, json::array({{{"segmentId", "s"}, {"status", "current"}, {"payload", "{}"}}}),
       true},
      {ArgType::SegmentProjections, json::array({json::array({"s", "current", "{}"})}), true},
      {ArgType::SegmentProjections, json::array({json::object()}), false},
      {ArgType::SegmentProjections, json::array({1}), false},
  };
  for (const auto& c : cases) {
    // The false in the spec marks the key as required.
    auto r = decode_command_args("some_command", {{"k", c.type, false}}, {{"k", c.value}});
    EXPECT_EQ(r.ok(), c.ok) << c.value << (r.ok() ? "" : ": " + r.error());
  }
}

TEST(CommandArgs, OptionalMayBeMissingOrNullAndUnknownMembersAreIgnored) {
  std::vector<ArgSpec> specs = {{"userName", ArgType::String, false}, {"folder", ArgType::String, true}};
  // A missing optional key and one given as null both end as no value.
  for (json args : {json{{"userName", "a"}}, json{{"userName", "a"}, {"folder", nullptr}},
                    json{{"userName", "a"}, {"extra", {1, 2}}, {"folder", nullptr}}}) {
    auto r = decode_command_args("create_solvan_home", specs, args);
    ASSERT_TRUE(r.ok()) << args;
    EXPECT_EQ(r->string("userName"), "a");
    EXPECT_FALSE(r->optional_string("folder").has_value());
  }
  // A required key given as null is a type mismatch, not a missing key.
  auto r = decode_command_args("create_solvan_home", specs, {{"userName", nullptr}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "invalid args `userName` for command `create_solvan_home`: invalid type: null, expected a string");
}

TEST(CommandArgs, StopsAtTheFirstFailingArgument) {
  // Both arguments are bad, `a` by its type and `b` by its absence. The error names `a`, the first
  // in the spec list.
  std::vector<ArgSpec> specs = {{"a", ArgType::String, false}, {"b", ArgType::Integer, false}};
  auto r = decode_command_args("c", specs, {{"a", 1}});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("`a`"), std::string::npos);
}

TEST_F(DispatchTest, SerialBodiesNeverOverlapWhileOthersRunBeside) {
  std::atomic<int> serial_running{0}, max_serial{0};
  std::atomic<bool> first{true}, free_done{false}, free_ran_during_serial{false};
  auto serial_body = [&](CommandCall&) -> Result<nlohmann::ordered_json> {
    // The counter holds how many serial bodies are inside at this moment; its highest value is
    // kept in `max_serial` and must end at 1.
    int now = ++serial_running;
    int seen = max_serial.load();
    // A failed exchange loads the current maximum into `seen`, so the loop ends once the stored
    // value is at least `now`.
    while (now > seen && !max_serial.compare_exchange_weak(seen, now)) {
    }
    // The first holder keeps SERIAL until the free body has run beside it.
    if (first.exchange(false)) {
      // The deadline turns a free body that never gets to run into a failed check instead of a
      // test that hangs.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!free_done && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    }
    // Staying inside a little longer gives a second serial body, if one were let in, time to be
    // counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --serial_running;
    return nlohmann::ordered_json(nullptr);
  };
  auto free_body = [&](CommandCall&) -> Result<nlohmann::ordered_json> {
    // This must be stored before `free_done`: that flag lets the waiting serial body leave, after
    // which the count could already be 0.
    free_ran_during_serial = serial_running.load() > 0;
    free_done = true;
    return nlohmann::ordered_json(nullptr);
  };
  CommandSpec serial{"serial_test_body", Owner::Shell, Mode::Async, {}, true, serial_body, "Json"};
  CommandSpec free{"free_test_body", Owner::Shell, Mode::Async, {}, false, free_body, "Json"};

  std::vector<std::future<Result<nlohmann::ordered_json>>> answers;
  auto submit = [&](const CommandSpec& spec) {
    // The answer may arrive after `submit` has returned, so the callback shares ownership of the
    // promise.
    auto p = std::make_shared<std::promise<Result<nlohmann::ordered_json>>>();
    answers.push_back(p->get_future());
    dispatch(app, spec, json::object(), [p](Result<nlohmann::ordered_json> r) { p->set_value(std::move(r)); });
  };
  // One of the six gets SERIAL and the others have to wait for it. The free command must still
  // start, so waiting serial commands may not hold up the rest.
  for (int i = 0; i < 6; ++i) submit(serial);
  while (first) std::this_thread::yield();  // a serial body holds SERIAL
  submit(free);
  // The bodies use counters on this stack frame, so all answers are collected before those are
  // read.
  for (auto& a : answers) EXPECT_TRUE(a.get().ok());
  EXPECT_EQ(max_serial.load(), 1);
  EXPECT_TRUE(free_ran_during_serial.load());
}

TEST_F(DispatchTest, ABodyThatThrowsUnderSerialLeavesLaterCommandsWorking) {
  CommandSpec thrower{"throwing_test_body",
                      Owner::Shell,
                      Mode::Async,
                      {},
                      true,
                      [](CommandCall&) -> Result<nlohmann::ordered_json> { throw std::runtime_error("boom"); },
                      "Json"};
  CommandSpec fine{"serial_test_body",
                   Owner::Shell,
                   Mode::Async,
                   {},
                   true,
                   [](CommandCall&) -> Result<nlohmann::ordered_json> { return nlohmann::ordered_json("ok"); },
                   "Json"};
  // Like `call`, but for a row made in the test, which has no entry in the table to be found by
  // name.
  auto run = [&](const CommandSpec& spec) {
    std::promise<Result<nlohmann::ordered_json>> p;
    auto f = p.get_future();
    dispatch(app, spec, json::object(), [&p](Result<nlohmann::ordered_json> r) { p.set_value(std::move(r)); });
    return f.get();
  };
  auto failed = run(thrower);
  ASSERT_FALSE(failed.ok());
  // The exception does not leave the dispatcher; its text becomes part of an ordinary error
  // answer.
  EXPECT_NE(failed.error().find("boom"), std::string::npos);
  // The throw happened while SERIAL was held and marks the lock as poisoned. The next command has
  // to take the lock all the same and give its normal answer.
  EXPECT_TRUE(native_command_serialization::SERIAL().poisoned());
  auto later = run(fine);
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(*later, nlohmann::ordered_json("ok"));
  // A real serial command still runs its body: no such run is an error of
  // its own, not a panic.
  auto r = call(app, "cancel_pi_invocation", {{"journeyId", "j"}, {"runId", "r"}});
  ASSERT_FALSE(r.ok());
  // The exact error is left open; these checks only rule out two other answers.
  EXPECT_NE(r.error(), not_available_text("cancel_pi_invocation"));
  EXPECT_EQ(r.error().find("failed unexpectedly"), std::string::npos) << r.error();
}

TEST_F(DispatchTest, SyncBodiesRunOnTheCallingThread) {
  std::thread::id ran_on;
  CommandSpec sync{"sync_test_body",
                   Owner::Shell,
                   Mode::Sync,
                   {},
                   false,
                   [&](CommandCall&) -> Result<nlohmann::ordered_json> {
                     // A plain variable is enough, because the body is expected to run on this
                     // same thread.
                     ran_on = std::this_thread::get_id();
                     return nlohmann::ordered_json(nullptr);
                   },
                   "Json"};
  bool answered = false;
  dispatch(app, sync, json::object(), [&](Result<nlohmann::ordered_json> r) { answered = r.ok(); });
  // Checked without waiting: for a sync command the answer must have come before dispatch returns.
  EXPECT_TRUE(answered);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace quillmar

namespace quillmar {
namespace {

TEST_F(DispatchTest, ABodyMayAnswerLater) {
  std::thread later;
  CommandSpec picker{"picker_test_body",
                     Owner::Shell,
                     Mode::Sync,
                     {},
                     false,
                     [&](CommandCall& call) -> Result<nlohmann::ordered_json> {
                       // Taking the reply moves the duty to answer to whoever holds it, and what
                       // the body returns afterwards is dropped.
                       Reply reply = call.defer();
                       // The reply is captured by copy because the body, and its local variable,
                       // end before the thread is done with it.
                       later = std::thread([reply] { reply(nlohmann::ordered_json("/picked")); });
                       return nlohmann::ordered_json("ignored");
                     },
                     "Json"};
  std::promise<Result<nlohmann::ordered_json>> answer;
  // Counted apart from the promise, so that the number of answers can be checked as well as the
  // value.
  int answers = 0;
  dispatch(app, picker, json::object(), [&](Result<nlohmann::ordered_json> r) {
    ++answers;
    answer.set_value(std::move(r));
  });
  auto r = answer.get_future().get();
  // The callback runs on the other thread; joining it makes the counter final before it is read
  // and is required before the thread object is destroyed.
  later.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, nlohmann::ordered_json("/picked"));
  EXPECT_EQ(answers, 1);
  // Callers that cannot wait get no answer channel.
  bool can_defer = true;
  CommandSpec probe{"probe_test_body",
                    Owner::Shell,
                    Mode::Sync,
                    {},
                    false,
                    [&](CommandCall& call) -> Result<nlohmann::ordered_json> {
                      // Under run_command the result is the return value and `defer` is empty, so
                      // a body that can be run both ways has to test it before use.
                      can_defer = static_cast<bool>(call.defer);
                      return nlohmann::ordered_json(nullptr);
                    },
                    "Json"};
  EXPECT_TRUE(run_command(app, probe, json::object()).ok());
  EXPECT_FALSE(can_defer);
}

}  // namespace
}  // namespace quillmar
