// One turn end to end with the real pinned Pi against the fake model
// provider: admitted by the start command, run by the worker, recorded in
// the journal and in Pi's session file.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "main/app_calls.h"
#include "pi_worker/real_pi_turn_fixture.h"

namespace quillmar {
namespace {

using nlohmann::json;

using RealPiTurn = testing::RealPiTurnTest;

TEST_F(RealPiTurn, ATurnStreamsItsLinesAndEndsDurablyWithTheAnswer) {
  real->provider->set_replies({testing::FakeReply("Hello from the fake model.")});
  json args = {{"prompt", "Say hello"},
               {"config",
                {{"command", "pi"},
                 {"args", json::array()},
                 {"useStdin", false},
                 {"safeTestMode", false},
                 {"invocationMode", "solvan"}}},
               {"runAuthority", testing::run_authority_json(authority)}};
  Result<nlohmann::ordered_json> answer = run("start_pi_invocation", args);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(answer->is_null());

  // Admitted, then running while Pi starts and works (Pi takes seconds to start).
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Reads the journal from disk on each call, so it shows what is durable at that moment; no value
  // when the document can't be read or has no record of this turn.
  auto record_phase = [&]() -> std::optional<TurnPhase> {
    Result<std::filesystem::path> path = testing::journal_path(app, authority.journey_id);
    Result<TurnJournalDocument> document = read_turn_journal(*path);
    if (!document) return std::nullopt;
    auto found = find_turn_journal_record(*document, journal_authority(authority));
    return found ? std::optional(found->phase) : std::nullopt;
  };
  bool started_seen = false;
  // Polls every 5 ms, so that the phase is read soon after "started", while the turn is still
  // running.
  while (!started_seen && std::chrono::steady_clock::now() < until) {
    for (const auto& e : events()) started_seen = started_seen || e.kind == "started";
    if (!started_seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(started_seen);
  // By the time the page sees "started", the journal must already say Running.
  EXPECT_EQ(record_phase(), TurnPhase::Running);
  ASSERT_TRUE(wait_for_turn_end());
  std::vector<testing::SeenEvent> seen = events();
  const std::string all = events_text();
  ASSERT_EQ(seen.back().kind, "done") << all;
  // An "error" event can come before "done", so a last event of "done" alone does not prove a
  // clean turn.
  for (const auto& e : seen) {
    EXPECT_EQ(e.authority["runId"], "run-1");
    EXPECT_NE(e.kind, "error") << e.content;
  }

  // Pi's lines, in the order Pi wrote them, after "started".
  std::vector<std::string> types;
  bool started = false;
  for (const auto& e : seen) {
    if (e.kind == "started") started = true;
    if (e.kind != "stdout") continue;
    EXPECT_TRUE(started);
    ASSERT_EQ(e.content.back(), '\n');
    // Parsing without exceptions turns a line that is not JSON into a discarded value, which is no
    // object and is passed over.
    json line = json::parse(e.content, nullptr, false);
    if (line.is_object() && line.contains("type")) types.push_back(line["type"]);
  }
  // Gives the index of the first line of that type, or types.size() when there is none. The
  // assertion on "agent_settled" therefore proves it is present, and since each later comparison
  // needs a smaller index than one already bounded, the chain proves the other three types present
  // as well as ordered.
  auto at = [&](const std::string& type) { return std::find(types.begin(), types.end(), type) - types.begin(); };
  ASSERT_LT(at("agent_settled"), static_cast<long>(types.size())) << all;
  EXPECT_LT(at("response"), at("agent_start"));
  EXPECT_LT(at("agent_start"), at("message_end"));
  EXPECT_LT(at("message_end"), at("agent_settled"));

  // The journal ends the turn with the answer and the session's entry ids.
  Result<std::filesystem::path> path = testing::journal_path(app, authority.journey_id);
  ASSERT_TRUE(path.ok());
  Result<TurnJournalDocument> document = read_turn_journal(*path);
  ASSERT_TRUE(document.ok()) << document.error();
  std::optional<TurnJournalRecord> record = find_turn_journal_record(*document, journal_authority(authority));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->phase, TurnPhase::TerminalDurable);
  EXPECT_EQ(record->terminal_outcome, TurnTerminalOutcome::Completed);
  // Both optionals are dereferenced below, so the test must stop here when either is empty.
  ASSERT_TRUE(record->terminal_evidence && record->terminal_evidence->pi_execution);
  const TurnPiExecutionEvidence& evidence = *record->terminal_evidence->pi_execution;
  EXPECT_EQ(evidence.assistant_text, "Hello from the fake model.");

  // The session file holds the exchange under those ids.
  std::vector<ordered_json> entries = testing::read_session_entries(authority.pi_session_file);
  std::optional<ordered_json> user, assistant;
  // Entries without an id compare as an empty string, so the header or other lines do not throw
  // here.
  for (const ordered_json& entry : entries) {
    if (entry.value("id", "") == evidence.user_entry_id) user = entry;
    if (entry.value("id", "") == evidence.assistant_entry_id) assistant = entry;
  }
  ASSERT_TRUE(user && assistant);
  EXPECT_EQ((*user)["message"]["role"], "user");
  EXPECT_EQ((*user)["message"]["content"][0]["text"], "Say hello");
  EXPECT_EQ((*assistant)["message"]["role"], "assistant");
  // The answer hangs directly under the prompt in the session's tree, with no entry between them.
  EXPECT_EQ((*assistant)["parentId"], evidence.user_entry_id);
  // The fixture wrote the header with "/tmp" as its folder, so this value shows that the turn set
  // the Journey's own folder in it.
  EXPECT_EQ(entries.front()["cwd"], (real->home / "Solvan Journeys" / "journey-1").string());

  PiProcessState& registry = app.states().pi_process;
  // The entry belongs to the registry and is reached by pointer, so the lock is held until the
  // last look at it.
  PoisonMutex::Guard guard = registry.mutex.lock();
  auto entry = registry.registry().matching_entry(RunTarget{authority.journey_id, authority.run_id});
  ASSERT_TRUE(entry.ok());
  // The registry in memory must agree with the journal on disk about how the run ended.
  EXPECT_EQ(entry.value()->terminal_state, TerminalState::Completed);
}

}  // namespace
}  // namespace quillmar
