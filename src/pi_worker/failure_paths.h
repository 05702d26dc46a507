// The two orderly ends of a turn that did not get as far as supervising its
// child: the early-failure path (a failure before the child was attached)
// and the unwind path (an exception out of the turn body). Both bring the
// registry entry, the journal and the page into agreement.
#pragma once

#include <chrono>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pi_events/pi_process_events.h"
#include "pi_process_registry/pi_process_state.h"
#include "support/events.h"
#include "turn_identity/run_authority.h"
#include "turn_journal/turn_journal_record.h"
#include "turn_journal/turn_journal_store.h"

namespace quillmar {

inline constexpr size_t kPanicMessageMaxChars = 2048;

// Where one turn's steps are recorded and told: its Journey's journal and
// the page, under the turn's identity.
struct TurnReport {
  TurnJournals journals;
  EventSink events;
  TurnJournalAuthority turn;

  // One "quillmar-pi-process" event of the turn.
  void emit(PiProcessEventKind kind, std::string_view content) const { quillmar::emit(events, turn, kind, content); }
};
inline constexpr const char* kPanicPayloadNotText = "<panic payload was not a string>";

// An exception's message, cut to 2048 scalar values.
struct PanicMessage {
  std::string text;
  bool cut = false;
};
PanicMessage panic_message(std::string_view what);

// Runs `body`; an exception out of it is caught and its message returned.
std::optional<PanicMessage> guard_run_loop(const std::function<void()>& body);

// The journal's outcome for a registry terminal state; none for open.
std::optional<TurnTerminalOutcome> terminal_outcome(TerminalState state);

// How often, and how long, the record of a turn's end is tried again while
// the disk is full.
inline constexpr std::chrono::milliseconds kDiskFullRetryInterval{1000};
inline constexpr std::chrono::minutes kDiskFullRetryLimit{30};

// The error's text; for a full disk (ENOSPC, EDQUOT) followed by what it
// is, so that a journal code alone does not hide it:
// "turn_journal_unavailable (the disk is full: No space left on device, ENOSPC)".
std::string describe_write_failure(const Error& error);

// Records `state` with `evidence` in the journal, then "done", or the error
// "Terminal turn evidence was not durable; native lease retained: {error}"
// ({error} by describe_write_failure). While the disk is full the record is
// tried again every kDiskFullRetryInterval for up to kDiskFullRetryLimit,
// after the error, so that the record does not stay running once space is
// freed; "done" follows when it is written.
void adopt_terminal_and_report(const TurnReport& report, TerminalState state, const TurnTerminalEvidence& evidence);

// Takes the registry lock only to terminalize the entry as spawn_failed.
// Sends nothing when the entry was already terminal or gone; otherwise the
// registry warning (poisoned lock), `message` as an "error", then records
// spawn_failed in the journal.
void fail_pi_process_before_completion(const TurnReport& report, PiProcessState& registry, const RunTarget& target,
                                       std::string_view message);

// Classifies the run under the registry lock (an exited child terminalizes
// the entry as process_died), sends one of the four unwind texts ending in
// the message (" […]" after a cut one) and, for an exited child whose entry
// it terminalized, records process_died with the turn's evidence.
void fail_pi_process_after_unwind(const TurnReport& report, PiProcessState& registry, const RunTarget& target,
                                  const RunAuthority& authority, const std::optional<std::string>& pre_turn_leaf,
                                  const PanicMessage& panic);

}  // namespace quillmar
