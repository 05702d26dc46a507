// The one event by which a Pi turn reports to the page,
// "quillmar-pi-process": its payload, and the identity every event of a turn
// carries unchanged (the turn's journal authority). Emission never blocks and
// never fails: the sink queues the event and delivers events in the order
// they were emitted.
#pragma once

#include <string>
#include <string_view>

#include "support/events.h"
#include "support/json.h"
#include "turn_identity/turn_journal_authority.h"

namespace quillmar {

inline constexpr const char* kPiProcessEvent = "quillmar-pi-process";
inline constexpr const char* kPiInvocationFinished = "Pi invocation finished.";
inline constexpr const char* kTerminalNotDurable = "Terminal turn evidence was not durable; native lease retained: ";

enum class PiProcessEventKind { Started, Stdout, Stderr, Error, Cancelled, Done };

// "started", "stdout", "stderr", "error", "cancelled", "done".
std::string_view to_string(PiProcessEventKind kind);

// {"kind","content","authority"}, the authority's ten members in their
// declared order.
ordered_json pi_process_event(const TurnJournalAuthority& authority, PiProcessEventKind kind, std::string_view content);

// Sends one event to every listener of the page. Any thread; no lock of
// this subsystem; returns without waiting for delivery.
void emit(const EventSink& events, const TurnJournalAuthority& authority, PiProcessEventKind kind,
          std::string_view content);

}  // namespace quillmar
