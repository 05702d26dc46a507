// An application with a bound home whose Journey "journey-1" has its own
// thread "thread-1" with generation 1 (ready) on the Pi session
// "session-1", that session's file holding one exchange, and the stored
// conversation projection of generation 1 that agrees with the page's item;
// an installed application Pi, so the runtime channel check runs for real.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "journey_thread/journey_fixture.h"
#include "main/app_calls.h"
#include "solvan_append_outbox/outbox_app_fixture.h"
#include "solvan_append_outbox/turn_exchange.h"
#include "turn_identity/run_authority.h"
#include "turn_journal/turn_journal_store.h"

namespace quillmar::testing {

class OutboxAuthorityTest : public OutboxAppTest {
 public:
  static constexpr const char* kAnswer = "Hi.";
  static constexpr const char* kStartedAt = kExchangeStartedAt;
  static constexpr const char* kCommittedAt = kExchangeCommittedAt;
  static constexpr const char* kActivatedAt = "2026-01-02T03:04:05.678Z";

  void SetUp() override {
    OutboxAppTest::SetUp();
    install_app_pi(app_data());  // the runtime profile needs an installed Pi
    session_file = (state / "pi-sessions" / "session-1.jsonl").string();
    std::filesystem::create_directories(state / "pi-sessions");
    write_session(kAnswer);
    thread = {{"schemaVersion", "1.0.0"},
              {"threadId", "thread-1"},
              {"journeyId", "journey-1"},
              {"runtimeChannel", "user"},
              {"createdAt", "2026-01-02T03:04:05.678Z"},
              {"activeGeneration", 1},
              {"generations", ordered_json::array({generation_record(1, "ready")})}};
    save_thread();
    projection = {{"conversation",
                   {{"id", "thread-1"},
                    {"journeyId", "journey-1"},
                    {"liveIdentity",
                     {{"journeyId", "journey-1"},
                      {"harnessConversationId", "thread-1"},
                      {"generation", 1},
                      {"piSessionId", "session-1"},
                      {"piSessionFile", session_file},
                      {"solvanConversationId", "conversation-1"},
                      {"activationReceiptActivatedAt", kActivatedAt}}},
                    {"messages", ordered_json::array({projection_message(page_item()["messages"][0]),
                                                      projection_message(page_item()["messages"][1])})},
                    {"reconciliation",
                     {{"turns", ordered_json::array({{{"turnId", "turn-1"},
                                                      {"runId", "run-1"},
                                                      {"harness",
                                                       {{"state", "committed"},
                                                        {"userMessageId", "user-turn-1"},
                                                        {"assistantMessageId", "assistant-turn-1"}}},
                                                      {"pi", {{"state", "committed"}}},
                                                      {"solvan", {{"state", "pending"}}}}})}}}}}};
    save_projection();
  }

  ordered_json generation_record(uint64_t n, const std::string& status) const {
    return {{"generation", n},
            {"status", status},
            {"piSessionId", "session-1"},
            {"piSessionFile", session_file},
            {"solvanConversationId", "conversation-1"}};
  }

  // The session: the user's entry, then Pi's answer `answer`.
  void write_session(const std::string& answer) const { write_file(session_file, exchange_session(answer)); }

  void save_thread() const {
    std::filesystem::create_directories(state / "journey-threads");
    write_file(state / "journey-threads" / "journey-1.json",
               write_pretty(ordered_json{{"schemaVersion", "1.0.0"}, {"thread", thread}}));
  }

  std::filesystem::path projection_path() const {
    return state / "dedicated-journey-conversations" / "journey-1" / "generation-1.json";
  }
  void save_projection() const {
    std::filesystem::create_directories(projection_path().parent_path());
    write_file(projection_path(), write_pretty(projection));
  }

  static ordered_json projection_message(const ordered_json& message) {
    return {{"id", message["id"]},
            {"role", message["role"]},
            {"content", message["content"]},
            {"createdAt", message["createdAt"]},
            {"status", "complete"}};
  }

  // The page's "1.0.0" item of the turn.
  static ordered_json page_item() { return legacy_item(); }

  // The turn's Pi-backed item as the session gives it.
  ordered_json pi_item() const { return exchange_pi_item(legacy_item(), session_file); }

  // The run authority of the turn "turn-1" of run "run-1".
  RunAuthority run_authority() const {
    RunAuthority a;
    a.schema_version = "0.1.0";
    a.journey_id = "journey-1";
    a.run_id = "run-1";
    a.turn_id = "turn-1";
    a.thread_id = "thread-1";
    a.harness_conversation_id = "thread-1";
    a.generation = 1;
    a.pi_session_id = "session-1";
    a.pi_session_file = session_file;
    a.solvan_conversation_id = "conversation-1";
    a.activation_receipt_activated_at = kActivatedAt;
    a.harness_user_message_id = "user-turn-1";
    a.harness_assistant_message_id = "assistant-turn-1";
    a.correlation = matching_correlation(a);
    return a;
  }

  // Records the host's receipt of the turn in the stored projection.
  void save_receipt() {
    projection["conversation"]["reconciliation"]["turns"][0]["solvan"] = {
        {"state", "committed"}, {"userMessageId", "user-turn-1"}, {"assistantMessageId", "assistant-turn-1"}};
    save_projection();
  }

  // The Journey's journal holding `records`, or the turn's record alone,
  // completed in `phase`.
  std::filesystem::path journal_path() const { return *turn_journal_path_at(state, "journey-1"); }
  void save_journal(std::vector<TurnJournalRecord> records) const {
    TurnJournalDocument document;
    document.records = std::move(records);
    ASSERT_TRUE(write_turn_journal(journal_path(), document, "", std::nullopt).ok());
  }
  void save_journal(TurnPhase phase) const { save_journal({completed_record(phase)}); }

  std::string session_file;
  ordered_json thread;
  ordered_json projection;
};

}  // namespace quillmar::testing
