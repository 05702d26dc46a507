// An application with a bound home whose Journey "journey-1" has its own
// thread "thread-1" with generation 1 (ready) on the Pi session
// "session-1", that session's file holding one exchange, and the stored
// conversation projection of generation 1 that agrees with the page's item;
// an installed application Pi, so the runtime channel check runs for real.
#pragma once

#include <filesystem>
#include <string>

#include "journey_thread/journey_fixture.h"
#include "main/app_calls.h"
#include "pi_session/session_text.h"
#include "solvan_append_outbox/outbox_app_fixture.h"

namespace quillmar::testing {

class OutboxAuthorityTest : public OutboxAppTest {
 public:
  static constexpr const char* kUserText = "Hello";
  static constexpr const char* kAnswer = "Hi.";
  static constexpr const char* kStartedAt = "2026-01-02T03:05:00.000Z";
  static constexpr const char* kCommittedAt = "2026-01-02T03:05:09.000Z";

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
                    {"liveIdentity", {{"generation", 1}, {"solvanConversationId", "conversation-1"}}},
                    {"messages", ordered_json::array({projection_message(page_item()["messages"][0]),
                                                      projection_message(page_item()["messages"][1])})},
                    {"reconciliation",
                     {{"turns", ordered_json::array({{{"turnId", "turn-1"},
                                                      {"harness", {{"state", "committed"}}},
                                                      {"pi", {{"state", "committed"}}}}})}}}}}};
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
  void write_session(const std::string& answer) const {
    std::string text = SessionBuilder("session-1")
                           .entry("entry-user", "message",
                                  {{"message", {{"role", "user"},
                                                {"content", ordered_json::array({{{"type", "text"}, {"text", kUserText}}})}}}},
                                  std::string(kStartedAt))
                           .entry("entry-assistant", "message",
                                  {{"message", {{"role", "assistant"},
                                                {"stopReason", "stop"},
                                                {"content", ordered_json::array({{{"type", "text"}, {"text", answer}}})}}}},
                                  std::string(kCommittedAt))
                           .text();
    write_file(session_file, text);
  }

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
  ordered_json pi_item() const {
    ordered_json item = legacy_item();
    item["schemaVersion"] = "1.1.0";
    item["createdAt"] = kCommittedAt;
    item["messages"][0]["createdAt"] = kStartedAt;
    item["messages"][1]["createdAt"] = kCommittedAt;
    item["runId"] = "run-1";
    item["piSessionId"] = "session-1";
    item["piSessionFile"] = session_file;
    item["piUserEntryId"] = "entry-user";
    item["piAssistantEntryId"] = "entry-assistant";
    return sorted_keys(item);
  }

  std::string session_file;
  ordered_json thread;
  ordered_json projection;
};

}  // namespace quillmar::testing
