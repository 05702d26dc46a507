// The one event by which a Pi turn reports to the page,
// "quillmar-pi-process": its payload, and the identity every event of a turn
// carries unchanged. Emission never blocks and never fails: the desktop
// queues the event and delivers events in the order they were emitted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "main/app.h"
#include "support/json.h"
#include "turn_authority/run_authority.h"
#include "turn_authority/turn_journal_authority.h"

namespace quillmar {

inline constexpr const char* kPiProcessEvent = "quillmar-pi-process";
inline constexpr std::string_view kPiProcessEventAuthorityVersion = "0.1.0";
inline constexpr const char* kPiInvocationFinished = "Pi invocation finished.";
inline constexpr const char* kTerminalNotDurable = "Terminal turn evidence was not durable; native lease retained: ";

enum class PiProcessEventKind { Started, Stdout, Stderr, Error, Cancelled, Done };

// "started", "stdout", "stderr", "error", "cancelled", "done".
std::string_view to_string(PiProcessEventKind kind);

struct PiProcessEventAuthority {
  std::string schema_version{kPiProcessEventAuthorityVersion};
  std::string journey_id;
  std::string run_id;
  std::string turn_id;
  std::string thread_id;
  uint64_t generation = 0;
  std::string pi_session_id;
  std::string solvan_conversation_id;
  std::string harness_user_message_id;
  std::string harness_assistant_message_id;

  friend bool operator==(const PiProcessEventAuthority&, const PiProcessEventAuthority&) = default;
};

// Version "0.1.0" and the run authority's own top-level values.
PiProcessEventAuthority event_authority(const RunAuthority& authority);
// Version "0.1.0" and the journal identity's other nine values.
PiProcessEventAuthority event_authority(const TurnJournalAuthority& authority);

// The journal's identity of the turn: the same ten values.
TurnJournalAuthority event_journal_authority(const PiProcessEventAuthority& authority);

// The ten members in serialised order.
ordered_json to_ordered_json(const PiProcessEventAuthority& authority);

// {"kind","content","authority"}.
ordered_json pi_process_event(const PiProcessEventAuthority& authority, PiProcessEventKind kind,
                              std::string_view content);

// Sends one event to every listener of the page. Any thread; no lock of
// this subsystem; returns without waiting for delivery.
void emit(App& app, const PiProcessEventAuthority& authority, PiProcessEventKind kind, std::string_view content);

}  // namespace quillmar
