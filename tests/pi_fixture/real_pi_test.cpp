// What the pinned Pi does in RPC mode against the scripted provider: the
// facts the turn worker, steering, cancellation, session provisioning,
// compaction and the session-file readers rely on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pi_fixture/pi_fixture.h"

namespace quillmar::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// The text of a message's content: a string, or the "text" of its parts.
std::string content_text(const ordered_json& content) {
  // Content that is neither a string nor an array, such as null, falls through to the empty
  // string, so comparing the result with "" does not show whether the content was absent or merely
  // empty.
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array()) {
    for (const auto& part : content) {
      // Parts without a string "text", a tool call for one, are skipped and the rest are joined
      // with no separator: "a", a call, "b" gives "ab". The contains check has to come before
      // part["text"], because part is const and the json library does not define its const
      // operator[] for a missing key.
      if (part.is_object() && part.contains("text") && part["text"].is_string()) out += part["text"].get<std::string>();
    }
  }
  return out;
}

// Lines that do not parse, or that parse to something other than an object, are dropped without
// failing the test, so the result can be shorter than the input. The order of the remaining lines
// is kept.
std::vector<ordered_json> objects(const std::vector<std::string>& lines) {
  std::vector<ordered_json> out;
  for (const std::string& line : lines) {
    Result<ordered_json> value = parse_strict_json(line);
    if (value && value->is_object()) out.push_back(std::move(*value));
  }
  return out;
}

// The streamed text deltas, joined.
std::string streamed_text(const std::vector<ordered_json>& events) {
  std::string out;
  for (const auto& event : events) {
    // The type filter also protects the lookup below: event is const, so reading
    // "assistantMessageEvent" from an event that lacks it would be undefined. value() supplies ""
    // when an object has no "type".
    if (event.value("type", "") != "message_update") continue;
    const ordered_json& update = event["assistantMessageEvent"];
    // Deltas are concatenated in arrival order, so "Hel" followed by "lo" gives "Hello". Updates
    // of other types add nothing.
    if (update.value("type", "") == "text_delta") out += update["delta"].get<std::string>();
  }
  return out;
}

// The session file's message entries of one role, in order.
std::vector<ordered_json> messages_of(const std::vector<ordered_json>& entries, const std::string& role) {
  std::vector<ordered_json> out;
  for (const auto& entry : entries) {
    // The type is tested first because entries of other types need not have a "message" to look
    // into. The whole entry is copied, not just its message, since callers also compare id and
    // parentId.
    if (entry.value("type", "") == "message" && entry["message"].value("role", "") == role) out.push_back(entry);
  }
  return out;
}

// The tests drive Pi through the inherited `real`. Its session folder outlives a single Pi
// process, so several runs in one test can meet the same session file.
class RealPiTest : public PiFixtureTest {
 protected:
  // Calling this twice with one id is how a test continues a session. Tests that address a session
  // by its file path build their own argument list instead.
  std::vector<std::string> rpc_args(const std::string& session_id) const {
    return {"--mode",        "rpc",
            "--session-id",  session_id,
            "--session-dir", real->session_dir.string(),
            "--no-approve",  "--no-extensions"};
  }

  // One prompt run to its settling and exit; returns every output object.
  std::vector<ordered_json> prompt_run(const std::vector<std::string>& args, const std::string& prompt,
                                       const std::filesystem::path& cwd = {}) {
    // The checks in this helper are EXPECT, not ASSERT, because a fatal gtest assertion cannot be
    // used in a function that returns a value. After a failure the run therefore carries on and
    // returns whatever output there was.
    std::unique_ptr<PiRpc> pi = real->start(args, {}, cwd);
    EXPECT_TRUE(pi->send({{"id", "prompt-r"}, {"type", "prompt"}, {"message", prompt}}).ok());
    // Settling must be awaited before finish(): input that ends while an answer is pending aborts
    // that answer, and the session file would then record "aborted" instead of the scripted text.
    EXPECT_TRUE(pi->wait_for_type("agent_settled")) << pi->stderr_text();
    EXPECT_TRUE(pi->finish().success()) << pi->stderr_text();
    // Read after the exit, so output written between settling and exit is included.
    return objects(pi->lines());
  }

  // A missing file records a test failure and yields an empty path, so the caller goes on without
  // dereferencing an empty optional.
  std::filesystem::path session_file(const std::string& id) const {
    std::optional<std::filesystem::path> file = find_session_file(real->session_dir, id);
    EXPECT_TRUE(file.has_value()) << "no session file for " << id;
    return file.value_or(std::filesystem::path());
  }
};

TEST_F(RealPiTest, GetStateWithProvisioningSwitchesNamesTheSessionInsideTheSessionFolder) {
  std::unique_ptr<PiRpc> pi =
      real->start({"--mode", "rpc", "--offline", "--session-id", "gen-1", "--session-dir", real->session_dir.string(),
                   "--name", "Journey thread", "--no-tools", "--no-extensions", "--no-skills", "--no-prompt-templates",
                   "--no-context-files", "--no-approve"});
  // The request, then the end of input at once: Pi still answers it.
  ASSERT_TRUE(pi->send_raw("{\"type\":\"get_state\"}\n").ok());
  EXPECT_TRUE(pi->finish().success()) << pi->stderr_text();
  // Pi has already exited here, so the answer has to be found among the lines collected before
  // this call.
  std::optional<ordered_json> state = pi->wait_for_type("response");

  ASSERT_TRUE(state) << pi->stderr_text();
  EXPECT_EQ((*state)["command"], "get_state");
  EXPECT_EQ((*state)["success"], true);
  // The request carried no id, so the response has none to echo. Code that matches responses by id
  // must send one.
  EXPECT_FALSE(state->contains("id"));
  const ordered_json& data = (*state)["data"];
  EXPECT_EQ(data["sessionId"], "gen-1");
  EXPECT_EQ(data["sessionName"], "Journey thread");
  const std::filesystem::path file = data["sessionFile"].get<std::string>();
  // Both sides are made canonical so that a symlink in the temporary path does not cause a
  // mismatch. Just the parent is resolved, because canonical() fails on a path that does not exist
  // and this test does not establish that the file has been written.
  EXPECT_EQ(std::filesystem::canonical(file.parent_path()), std::filesystem::canonical(real->session_dir));
  EXPECT_THAT(file.filename().string(), EndsWith("_gen-1.jsonl"));
}

TEST_F(RealPiTest, PromptStreamsTheProviderTextAndWritesTheExchange) {
  real->provider->set_replies({FakeReply("Hello from the fake model.")});
  std::unique_ptr<PiRpc> pi = real->start(rpc_args("s1"));
  // The steering-mode line and the prompt line in one write, as a turn sends them.
  ASSERT_TRUE(pi->send_raw("{\"id\":\"steering-mode-r1\",\"type\":\"set_steering_mode\",\"mode\":\"one-at-a-time\"}\n"
                           "{\"id\":\"prompt-r1\",\"type\":\"prompt\",\"message\":\"Say hello\"}\n")
                  .ok());
  // The two responses are matched by id and the end of the turn by type, so these waits do not
  // depend on the order in which the two commands are acknowledged. All three come before
  // finish(), which would otherwise cut the turn short.
  std::optional<ordered_json> mode = pi->wait_for_response("steering-mode-r1");
  std::optional<ordered_json> accepted = pi->wait_for_response("prompt-r1");
  std::optional<ordered_json> settled = pi->wait_for_type("agent_settled");
  EXPECT_TRUE(pi->finish().success()) << pi->stderr_text();

  // This has to be fatal, because the optionals are dereferenced right below. It comes after
  // finish() so that the standard error shown covers the whole run.
  ASSERT_TRUE(mode && accepted && settled) << pi->stderr_text();
  EXPECT_EQ((*mode)["command"], "set_steering_mode");
  EXPECT_EQ((*mode)["success"], true);
  EXPECT_EQ((*accepted)["command"], "prompt");
  EXPECT_EQ((*accepted)["success"], true);
  EXPECT_EQ((*settled)["aborted"], false);
  EXPECT_EQ(streamed_text(objects(pi->lines())), "Hello from the fake model.");

  std::vector<ordered_json> requests = real->provider->requests();
  // One request for two commands: setting the steering mode does not call the provider.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["model"], "fake-model");
  // The last message is checked, not the first, since other messages may come before the prompt in
  // the request.
  EXPECT_EQ(requests[0]["messages"].back()["role"], "user");
  EXPECT_EQ(content_text(requests[0]["messages"].back()["content"]), "Say hello");

  std::vector<ordered_json> entries = read_session_entries(session_file("s1"));
  ASSERT_FALSE(entries.empty());
  const ordered_json& header = entries.front();
  EXPECT_EQ(header["type"], "session");
  EXPECT_EQ(header["version"], 3);
  EXPECT_EQ(header["id"], "s1");
  EXPECT_EQ(std::filesystem::canonical(header["cwd"].get<std::string>()), std::filesystem::canonical(real->work));
  // One branch: each entry's parent is the entry before it.
  ordered_json parent = nullptr;
  // The loop starts at 1 because the header is not part of the parent chain. With entries header,
  // e1, e2, the parent of e1 must be null and the parent of e2 must be the id of e1.
  for (size_t i = 1; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i]["parentId"], parent) << entries[i].dump();
    parent = entries[i]["id"];
  }
  std::vector<ordered_json> users = messages_of(entries, "user");
  std::vector<ordered_json> answers = messages_of(entries, "assistant");
  ASSERT_EQ(users.size(), 1u);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(content_text(users[0]["message"]["content"]), "Say hello");
  EXPECT_EQ(content_text(answers[0]["message"]["content"]), "Hello from the fake model.");
  EXPECT_EQ(answers[0]["message"]["stopReason"], "stop");
  EXPECT_EQ(answers[0]["parentId"], users[0]["id"]);
  // Nothing follows the answer in the file, so a reader can find the finished turn at its end.
  EXPECT_EQ(entries.back(), answers[0]);

  // set_steering_mode is stored in the HOME's settings.
  std::optional<std::string> settings = read_file(real->home / ".pi" / "agent" / "settings.json");
  ASSERT_TRUE(settings);
  EXPECT_THAT(*settings, HasSubstr("\"steeringMode\": \"one-at-a-time\""));
}

TEST_F(RealPiTest, SameSessionIdContinuesTheSessionOfThatCwd) {
  real->provider->set_replies({FakeReply("First answer.").when("first"), FakeReply("Second answer.")});
  prompt_run(rpc_args("s2"), "first question");
  // The path is kept and used again after the second run, so the checks below also show that the
  // second run wrote to this file and not to a new one.
  const std::filesystem::path file = session_file("s2");
  const std::vector<ordered_json> before = read_session_entries(file);

  prompt_run(rpc_args("s2"), "second question");
  const std::vector<ordered_json> after = read_session_entries(file);
  // This must be fatal and come before std::equal, which reads before.size() elements from `after`
  // and would run past its end if the file had shrunk.
  ASSERT_GT(after.size(), before.size());
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin())) << "the first run's lines were changed";
  std::vector<ordered_json> users = messages_of(after, "user");
  std::vector<ordered_json> answers = messages_of(after, "assistant");
  ASSERT_EQ(users.size(), 2u);
  ASSERT_EQ(answers.size(), 2u);
  // The second prompt hangs from the first answer, so the two runs form one chain and not two
  // branches.
  EXPECT_EQ(users[1]["parentId"], answers[0]["id"]);
  EXPECT_EQ(content_text(answers[1]["message"]["content"]), "Second answer.");

  // The second request carries the first exchange.
  std::vector<ordered_json> requests = real->provider->requests();
  ASSERT_EQ(requests.size(), 2u);
  std::string history;
  // The texts of all messages are joined whatever their role, so the checks do not depend on where
  // in the request the earlier exchange stands.
  for (const auto& message : requests[1]["messages"]) history += content_text(message["content"]) + "\n";
  EXPECT_THAT(history, HasSubstr("first question"));
  EXPECT_THAT(history, HasSubstr("First answer."));
}

TEST_F(RealPiTest, SessionIdIsLookedUpOnlyUnderTheHeaderCwd) {
  real->provider->set_replies({FakeReply("Answer.")});
  const std::filesystem::path elsewhere = real->temp / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  prompt_run(rpc_args("s3"), "one");
  // The path is taken now because a second file for this id exists by the end of the test, and a
  // lookup by id could then return either.
  const std::filesystem::path file = session_file("s3");

  // Anchor the header at the other folder: a run there finds the file.
  std::vector<ordered_json> entries = read_session_entries(file);
  // Just the header's cwd changes; the other entries are written back with the same values, one
  // object per line. The Pi process that wrote the file has exited, so nothing else is appending
  // during the rewrite.
  entries[0]["cwd"] = elsewhere.string();
  std::string text;
  for (const auto& entry : entries) text += write_compact(entry) + "\n";
  write_file(file, text);
  prompt_run(rpc_args("s3"), "two", elsewhere);
  // Two user messages, "one" and "two", show that the run in the other folder appended here.
  EXPECT_EQ(messages_of(read_session_entries(file), "user").size(), 2u);

  // From the first folder the same id no longer matches: Pi starts a new file.
  prompt_run(rpc_args("s3"), "three");
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(real->session_dir)) {
    // Just the end of the name is compared, since the part before the id differs between files of
    // the same session id.
    if (entry.path().filename().string().ends_with("_s3.jsonl")) ++files;
  }
  EXPECT_EQ(files, 2u);
  // The count in the re-anchored file is still two, so "three" went to the new file.
  EXPECT_EQ(messages_of(read_session_entries(file), "user").size(), 2u);
}

TEST_F(RealPiTest, SessionFileArgumentAppendsToThatFile) {
  real->provider->set_replies({FakeReply("Answer.")});
  prompt_run(rpc_args("s4"), "one");
  const std::filesystem::path file = session_file("s4");
  // Neither a session id nor a session folder is passed: the file path alone has to lead Pi to the
  // session.
  prompt_run({"--mode", "rpc", "--session", file.string(), "--no-approve", "--no-extensions"}, "two");
  std::vector<ordered_json> entries = read_session_entries(file);
  std::vector<ordered_json> users = messages_of(entries, "user");
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(content_text(users[1]["message"]["content"]), "two");
  // The header keeps its id, so the session can still be recognised as s4 after being opened by
  // path.
  EXPECT_EQ(entries[0]["id"], "s4");
}

TEST_F(RealPiTest, SteerDuringAnAnswerIsAnsweredInTheSameRun) {
  // The 1500 ms delay keeps the first answer open long enough for the steer to arrive during it.
  // The words in when() tie each reply to its own message.
  real->provider->set_replies(
      {FakeReply("Slow answer.").when("slow").delay_ms(1500), FakeReply("Steered answer.").when("redirect")});
  std::unique_ptr<PiRpc> pi = real->start(rpc_args("s5"));
  ASSERT_TRUE(pi->send({{"id", "prompt-r5"}, {"type", "prompt"}, {"message", "slow please"}}).ok());
  // The steer arrives while the provider holds its answer back.
  ASSERT_TRUE(real->provider->wait_for_requests(1, std::chrono::seconds(60)));
  // Sent after the provider has seen the first request. Without that wait the steer could reach Pi
  // before any answer was in progress, and the test would cover a different case.
  ASSERT_TRUE(pi->send_raw("{\"id\":\"steer-1\",\"type\":\"steer\",\"message\":\"redirect now\"}\n").ok());
  std::optional<ordered_json> steered = pi->wait_for_response("steer-1");
  std::optional<ordered_json> settled = pi->wait_for_type("agent_settled");
  EXPECT_TRUE(pi->finish().success()) << pi->stderr_text();

  ASSERT_TRUE(steered && settled) << pi->stderr_text();
  EXPECT_EQ((*steered)["command"], "steer");
  EXPECT_EQ((*steered)["success"], true);
  EXPECT_FALSE(steered->contains("error"));
  std::vector<ordered_json> requests = real->provider->requests();
  // Two requests before a single awaited settling: the steer gets its own provider call inside the
  // run that the prompt started.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(content_text(requests[1]["messages"].back()["content"]), "redirect now");

  std::vector<ordered_json> entries = read_session_entries(session_file("s5"));
  std::vector<ordered_json> users = messages_of(entries, "user");
  std::vector<ordered_json> answers = messages_of(entries, "assistant");
  ASSERT_EQ(users.size(), 2u);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(content_text(users[1]["message"]["content"]), "redirect now");
  // The steer's parent is the slow answer, so that answer is completed and recorded first. The
  // chain is prompt, slow answer, steer, steered answer.
  EXPECT_EQ(users[1]["parentId"], answers[0]["id"]);
  EXPECT_EQ(content_text(answers[1]["message"]["content"]), "Steered answer.");
}

TEST_F(RealPiTest, ToolCallRunsTheToolAndAnswersItsResult) {
  // The reply bound to the "tool" role is meant for the second request, which carries the tool's
  // result. The opening prompt gets the other reply, which asks for the bash call.
  real->provider->set_replies({FakeReply("The tool said hi.").role("tool"),
                               FakeReply("Running it.").tool_call("bash", {{"command", "echo hi"}})});
  prompt_run(rpc_args("s8"), "use a tool");
  std::vector<ordered_json> entries = read_session_entries(session_file("s8"));
  std::vector<ordered_json> answers = messages_of(entries, "assistant");
  std::vector<ordered_json> results = messages_of(entries, "toolResult");
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_EQ(results.size(), 1u);
  // The reply has both text and a call, and the call is expected as the last content part, after
  // "Running it.".
  const ordered_json& call = answers[0]["message"]["content"].back();
  EXPECT_EQ(call["type"], "toolCall");
  EXPECT_EQ(call["name"], "bash");
  EXPECT_EQ(call["arguments"]["command"], "echo hi");
  EXPECT_EQ(answers[0]["message"]["stopReason"], "toolUse");
  // This id links a result to its call; the parentId below gives just the position in the chain.
  EXPECT_EQ(results[0]["message"]["toolCallId"], call["id"]);
  // The newline that echo prints is kept in the stored result.
  EXPECT_EQ(content_text(results[0]["message"]["content"]), "hi\n");
  EXPECT_EQ(results[0]["parentId"], answers[0]["id"]);
  EXPECT_EQ(content_text(answers[1]["message"]["content"]), "The tool said hi.");
}

TEST_F(RealPiTest, AbortEndsTheAnswerAsAbortedAndSettles) {
  // The delay of 30 seconds is far longer than the abort needs to arrive, so the answer does not
  // complete by itself first.
  real->provider->set_replies({FakeReply("Never sent.").delay_ms(30000)});
  std::unique_ptr<PiRpc> pi = real->start(rpc_args("s6"));
  ASSERT_TRUE(pi->send({{"id", "prompt-r6"}, {"type", "prompt"}, {"message", "take your time"}}).ok());
  ASSERT_TRUE(real->provider->wait_for_requests(1, std::chrono::seconds(60)));
  // The preceding wait for a request makes sure there is an answer in flight for the abort to
  // stop.
  ASSERT_TRUE(pi->send({{"id", "abort-1"}, {"type", "abort"}}).ok());
  std::optional<ordered_json> settled = pi->wait_for_type("agent_settled");
  std::optional<ordered_json> aborted = pi->wait_for_response("abort-1");
  EXPECT_TRUE(pi->finish().success()) << pi->stderr_text();

  ASSERT_TRUE(settled && aborted) << pi->stderr_text();
  EXPECT_EQ((*settled)["aborted"], true);
  EXPECT_EQ((*aborted)["success"], true);
  std::vector<ordered_json> answers = messages_of(read_session_entries(session_file("s6")), "assistant");
  // An aborted answer still gets a session entry, here with empty text. Readers must go by
  // stopReason and not take an assistant entry as proof of a completed answer.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["message"]["stopReason"], "aborted");
  EXPECT_EQ(content_text(answers[0]["message"]["content"]), "");
}

TEST_F(RealPiTest, EndOfInputDuringAnAnswerAbortsItWithoutSettling) {
  real->provider->set_replies({FakeReply("Never sent.").delay_ms(30000)});
  std::unique_ptr<PiRpc> pi = real->start(rpc_args("s9"));
  ASSERT_TRUE(pi->send({{"id", "prompt-r9"}, {"type", "prompt"}, {"message", "take your time"}}).ok());
  ASSERT_TRUE(real->provider->wait_for_requests(1, std::chrono::seconds(60)));
  // finish() ends the input while the provider still holds its reply back. Pi cancels the answer
  // and its exit still counts as a success, so the exit status does not tell this case from a
  // completed turn.
  EXPECT_TRUE(pi->finish().success()) << pi->stderr_text();

  // Pi has exited, so the event can no longer arrive. Code that waited for agent_settled alone
  // would not notice the end of this turn.
  EXPECT_FALSE(pi->wait_for_type("agent_settled"));
  std::vector<ordered_json> answers = messages_of(read_session_entries(session_file("s9")), "assistant");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["message"]["stopReason"], "aborted");
}

TEST_F(RealPiTest, CompactAppendsACompactionEntryAndAnswersWithItsSummary) {
  // The word "checkpoint" picks out the summarising request; the ordinary prompts do not contain
  // it and get "Hello.".
  real->provider->set_replies({FakeReply("## Goal\nSay hello.").when("checkpoint"), FakeReply("Hello.")});
  // Two exchanges and a tiny kept tail: the first exchange can be summarised.
  prompt_run(rpc_args("s7"), "Say hello");
  prompt_run(rpc_args("s7"), "Say hello again");
  // Written after both prompt runs and before the next Pi starts, so it applies to the compacting
  // process and leaves the exchanges above as they were.
  real->write_settings({{"compaction", {{"keepRecentTokens", 1}}}});
  const std::filesystem::path file = session_file("s7");
  const std::vector<ordered_json> before = read_session_entries(file);

  std::unique_ptr<PiRpc> pi =
      real->start({"--mode", "rpc", "--session", file.string(), "--no-approve", "--no-extensions"});
  ASSERT_TRUE(pi->send({{"id", "compact-1"}, {"type", "compact"}}).ok());
  std::optional<ordered_json> compacted = pi->wait_for_response("compact-1");
  EXPECT_TRUE(pi->finish().success()) << pi->stderr_text();

  ASSERT_TRUE(compacted) << pi->stderr_text();
  // Fatal, because the summary read below is expected just in a successful response; the dump
  // shows the reason for a refusal.
  ASSERT_EQ((*compacted)["success"], true) << compacted->dump();
  const ordered_json& data = (*compacted)["data"];
  EXPECT_THAT(data["summary"].get<std::string>(), HasSubstr("Say hello."));
  std::vector<ordered_json> after = read_session_entries(file);
  // Compaction appends and removes nothing: a file of 8 entries must have 9 afterwards. Summarised
  // messages therefore stay in the file, and a reader has to use firstKeptEntryId to tell where
  // the kept part starts.
  ASSERT_EQ(after.size(), before.size() + 1);
  const ordered_json& compaction = after.back();
  EXPECT_EQ(compaction["type"], "compaction");
  EXPECT_EQ(compaction["summary"], data["summary"]);
  EXPECT_EQ(compaction["firstKeptEntryId"], data["firstKeptEntryId"]);
  // The compaction entry hangs from the former last entry and so continues the same branch.
  EXPECT_EQ(compaction["parentId"], before.back()["id"]);
}

}  // namespace
}  // namespace quillmar::testing
