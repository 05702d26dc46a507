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

#include "main/app.h"
#include "pi_events/pi_process_events.h"
#include "pi_process_registry/pi_process_state.h"
#include "platform/process.h"
#include "turn_authority/run_authority.h"

namespace quillmar {

inline constexpr std::chrono::milliseconds kSupervisionInterval{50};
inline constexpr std::chrono::seconds kKillAfterSettled{5};

// "exit status: 3", "signal: 9 (SIGKILL)".
std::string describe_exit_status(const ExitStatus& status);

// Everything the worker thread is given; its own copies.
struct PiTurn {
  App* app = nullptr;
  PiProcessState* registry = nullptr;
  RunTarget target;
  std::string prompt;
  ProviderConfig config;
  RunAuthority authority;
  PiProcessEventAuthority events;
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
