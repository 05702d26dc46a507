#include "pi_events/pi_process_events.h"

namespace quillmar {

std::string_view to_string(PiProcessEventKind kind) {
  switch (kind) {
    case PiProcessEventKind::Started: return "started";
    case PiProcessEventKind::Stdout: return "stdout";
    case PiProcessEventKind::Stderr: return "stderr";
    case PiProcessEventKind::Error: return "error";
    case PiProcessEventKind::Cancelled: return "cancelled";
    case PiProcessEventKind::Done: return "done";
  }
  return "error";
}

PiProcessEventAuthority event_authority(const TurnJournalAuthority& a) {
  PiProcessEventAuthority out;
  out.journey_id = a.journey_id;
  out.run_id = a.run_id;
  out.turn_id = a.turn_id;
  out.thread_id = a.thread_id;
  out.generation = a.generation;
  out.pi_session_id = a.pi_session_id;
  out.solvan_conversation_id = a.solvan_conversation_id;
  out.harness_user_message_id = a.harness_user_message_id;
  out.harness_assistant_message_id = a.harness_assistant_message_id;
  return out;
}

PiProcessEventAuthority event_authority(const RunAuthority& a) { return event_authority(journal_authority(a)); }

TurnJournalAuthority event_journal_authority(const PiProcessEventAuthority& a) {
  return TurnJournalAuthority{a.schema_version,         a.journey_id,
                              a.run_id,                 a.turn_id,
                              a.thread_id,              a.generation,
                              a.pi_session_id,          a.solvan_conversation_id,
                              a.harness_user_message_id, a.harness_assistant_message_id};
}

ordered_json to_ordered_json(const PiProcessEventAuthority& authority) {
  return turn_journal_authority_json(event_journal_authority(authority));
}

ordered_json pi_process_event(const PiProcessEventAuthority& authority, PiProcessEventKind kind,
                              std::string_view content) {
  ordered_json event = ordered_json::object();
  event["kind"] = std::string(to_string(kind));
  event["content"] = std::string(content);
  event["authority"] = to_ordered_json(authority);
  return event;
}

void emit(App& app, const PiProcessEventAuthority& authority, PiProcessEventKind kind, std::string_view content) {
  app.emit(kPiProcessEvent, pi_process_event(authority, kind, content));
}

}  // namespace quillmar
