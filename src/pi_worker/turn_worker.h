// The worker of one admitted turn, on its own thread "quillmar-pi-" plus the
// Journey id: it moves the journal record to running, builds and spawns the
// Pi child, reads its two output streams on two reader threads, hands Pi the
// prompt, supervises the child every 50 ms until it exits, terminalizes the
// registry entry, records the terminal evidence in the journal and reports
// every step as "quillmar-pi-process" events.
//
// Locks, one at a time: the Journey's journal stripe, the registry mutex
// (the unwind path try-locks a child's mutex inside it), a child's mutex,
// the standard-error capture's mutex. The worker never takes SERIAL.
//
// Control of a running turn goes through the registry's child handle: the
// cancel step sets the entry's cancellation flag and kills the child (the
// worker then ends the run as cancelled); steering writes one RPC line to
// the child's input through pi_child_steering_write once the prompt packet
// was written.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <functional>

#include "home_state/home_state.h"
#include "journey_persistence/persistence_stripes.h"
#include "pi_command/turn_command.h"
#include "pi_events/pi_process_events.h"
#include "pi_process_registry/pi_process_state.h"
#include "platform/process.h"
#include "solvan_context/solvan_context.h"
#include "support/events.h"
#include "turn_identity/run_authority.h"

namespace quillmar {

inline constexpr std::chrono::milliseconds kSupervisionInterval{50};
inline constexpr std::chrono::seconds kKillAfterSettled{5};

// "exit status: 3", "signal: 9 (SIGKILL)".
std::string describe_exit_status(const ExitStatus& status);

// Builds the turn's Pi command on the worker once the journal shows the turn
// running, given the turn's view of the bound home; `guard` receives the
// turn's Solvan context guard. A failure is the text the turn ends with.
using BuildTurnCommand =
    std::function<Result<TurnCommand>(BoundHome& home, std::optional<solvan_context::TurnContextGuard>& guard)>;

// Everything the worker thread is given; its own copies. The states it
// points to live as long as the process.
struct PiTurn {
  PiProcessState* registry = nullptr;
  JourneyProjectionPersistenceState* stripes = nullptr;
  BoundHome home;  // the turn's view of the bound home, as its start read it
  EventSink events;
  BuildTurnCommand build_command;
  RunTarget target;
  std::string prompt;
  ProviderConfig config;
  RunAuthority authority;
};

// The thread body: the crash-trace turn context for the whole run, the
// pre-turn leaf, the turn body under guard_run_loop (an exception takes the
// unwind path), and the turn's Solvan context released last. Returns when
// the turn has ended; nothing joins the thread.
void run_pi_process(PiTurn turn);

enum class TerminalizeAnswer { Terminalized, NotTerminalized, RegistryUnavailable };

// Takes the registry lock and sets the entry's terminal state.
TerminalizeAnswer terminalize_pi_process(PiProcessState& registry, const RunTarget& target, TerminalState state);

}  // namespace quillmar
