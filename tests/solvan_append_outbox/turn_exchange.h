// One completed turn "turn-1" of run "run-1" as the journal and Pi keep it:
// its Pi session of one exchange and its completed journal record.
#pragma once

#include <string>

#include "pi_session/session_text.h"
#include "support/json.h"
#include "turn_journal/turn_journal_record.h"

namespace quillmar::testing {

inline constexpr const char* kExchangeStartedAt = "2026-01-02T03:05:00.000Z";
inline constexpr const char* kExchangeCommittedAt = "2026-01-02T03:05:09.000Z";

// The session "session-1": the user's entry "Hello", then Pi's `answer`.
inline std::string exchange_session(const std::string& answer) {
  auto message = [](const std::string& role, const std::string& text) {
    ordered_json m{{"role", role}, {"content", ordered_json::array({{{"type", "text"}, {"text", text}}})}};
    if (role == "assistant") m["stopReason"] = "stop";
    return ordered_json{{"message", m}};
  };
  return SessionBuilder("session-1")
      .entry("entry-user", "message", message("user", "Hello"), std::string(kExchangeStartedAt))
      .entry("entry-assistant", "message", message("assistant", answer), std::string(kExchangeCommittedAt))
      .text();
}

// The turn's record, completed in `phase`, with Pi evidence of `answer`.
inline TurnJournalRecord completed_record(TurnPhase phase = TurnPhase::TerminalDurable,
                                          const std::string& answer = "Hi.") {
  TurnJournalRecord r;
  r.authority = {"0.1.0", "journey-1", "run-1",          "turn-1",      "thread-1",
                 1,       "session-1", "conversation-1", "user-turn-1", "assistant-turn-1"};
  r.phase = phase;
  r.terminal_outcome = TurnTerminalOutcome::Completed;
  r.recovery_disposition = TurnRecoveryDisposition::ResumeOutbox;
  r.created_at = r.updated_at = "2026-01-02T03:05:10.000Z";
  TurnTerminalEvidence evidence;
  evidence.captured_at = "2026-01-02T03:05:10.000Z";
  TurnPiExecutionEvidence pi;
  pi.user_entry_id = "entry-user";
  pi.assistant_entry_id = "entry-assistant";
  pi.leaf_entry_id = "entry-assistant";
  pi.entry_count = 2;
  pi.assistant_text = answer;
  pi.started_at = kExchangeStartedAt;
  pi.committed_at = kExchangeCommittedAt;
  evidence.pi_execution = pi;
  r.terminal_evidence = evidence;
  return r;
}

// The turn's Pi-backed item from the session file `session_file`.
inline ordered_json exchange_pi_item(const ordered_json& legacy, const std::string& session_file) {
  ordered_json item = legacy;
  item["schemaVersion"] = "1.1.0";
  item["createdAt"] = kExchangeCommittedAt;
  item["messages"][0]["createdAt"] = kExchangeStartedAt;
  item["messages"][1]["createdAt"] = kExchangeCommittedAt;
  item["runId"] = "run-1";
  item["piSessionId"] = "session-1";
  item["piSessionFile"] = session_file;
  item["piUserEntryId"] = "entry-user";
  item["piAssistantEntryId"] = "entry-assistant";
  return sorted_keys(item);
}

}  // namespace quillmar::testing
