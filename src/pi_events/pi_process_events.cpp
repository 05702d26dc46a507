/*
 * Turns a turn's kind, text and authority into one JSON object and hands it to the event sink
 * under a fixed event name, keeping no state of its own.
 */
#include "pi_events/pi_process_events.h"

namespace quillmar {

std::string_view to_string(PiProcessEventKind kind) {
  switch (kind) {
    case PiProcessEventKind::Started:
      return "started";
    case PiProcessEventKind::Stdout:
      return "stdout";
    case PiProcessEventKind::Stderr:
      return "stderr";
    case PiProcessEventKind::Error:
      return "error";
    case PiProcessEventKind::Cancelled:
      return "cancelled";
    case PiProcessEventKind::Done:
      return "done";
  }
  // Reached only by a value outside the enum, which is then shown as an error.
  return "error";
}

ordered_json pi_process_event(const TurnJournalAuthority& authority, PiProcessEventKind kind,
                              std::string_view content) {
  ordered_json event = ordered_json::object();
  event["kind"] = std::string(to_string(kind));
  // The text is copied, so the caller's view need not outlive the call.
  event["content"] = std::string(content);
  event["authority"] = turn_journal_authority_json(authority);
  return event;
}

void emit(const EventSink& events, const TurnJournalAuthority& authority, PiProcessEventKind kind,
          std::string_view content) {
  events(kPiProcessEvent, pi_process_event(authority, kind, content));
}

}  // namespace quillmar
