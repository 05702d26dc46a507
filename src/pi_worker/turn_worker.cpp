/*
 * Drives one turn of a Pi child on the calling thread. The body first makes the journal record
 * running, then repairs the session file, builds the command and spawns the child; up to the
 * registry attach, a failed step ends the turn through early_failure. From the attach on, problems
 * become events and supervise still waits for the child to end. Its verdict goes to the registry
 * first, then the reader threads are joined, and only then is the terminal evidence journaled. The
 * child handle is shared with the reader threads and the registry, so its state is touched under
 * its own lock.
 */
#include "pi_worker/turn_worker.h"

#include <poll.h>
#include <string.h>

#include <algorithm>
#include <cerrno>

#include <memory>
#include <thread>

#include "native_panic_trace/turn_context.h"
#include "pi_rpc/rpc_lines.h"
#include "pi_session/session_tail.h"
#include "pi_terminal_evidence/execution_evidence.h"
#include "pi_worker/commit_replay.h"
#include "pi_worker/failure_paths.h"
#include "pi_worker/output_readers.h"
#include "turn_journal/turn_journal_store.h"
#include "turn_journal/turn_transitions.h"

namespace quillmar {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kChildUnavailable = "Could not access the targeted Pi child process.";

// The revision and phase expected by the transition come from the record read under the lock, so
// the move applies only to the state seen here. The phase asked for is Admitted, whatever phase
// the record shows.
Status move_journal_to_running(const TurnReport& report) {
  const TurnJournalAuthority& journal = report.turn;
  Result<LockedTurnJournalRecord> locked = lock_turn_journal_record(report.journals, journal.journey_id, journal);
  if (!locked) return locked.failure();
  const TurnJournalRecord& record = locked->record;
  // A record that is already running counts as success and is left as it is, without a second
  // transition.
  if (record.phase == TurnPhase::Running) return {};
  TurnTransitionRequest request;
  request.receipt_id = running_receipt_id(journal.run_id);
  request.expected_revision = record.revision;
  request.expected_phase = TurnPhase::Admitted;
  request.next_phase = TurnPhase::Running;
  request.recovery_disposition = default_recovery_disposition(TurnPhase::Running);
  Result<TurnJournalRecord> moved = transition_locked_turn(*locked, journal, request);
  if (!moved) return moved.failure();
  return {};
}

// Whether the entry's cancellation flag is set; a poisoned lock or a
// missing entry reads as not cancelled.
bool cancellation_requested(PiProcessState& registry, const RunTarget& target) {
  PoisonMutex::Guard guard = registry.mutex.lock();
  if (guard.poisoned()) return false;
  auto asked = registry.registry().cancellation_requested(target);
  return asked.ok() && asked.value();
}

// Waits until the child ends, the bell rings or `timeout` passes (none:
// no limit). Without an exit descriptor or a bell, the exit or the settling
// cannot be seen, so the wait is at most one supervision interval.
void await_change(int exit_fd, SupervisorBell& bell, std::optional<Clock::duration> timeout) {
  const bool blind = exit_fd < 0 || bell.fd() < 0;
  // A wait of 5 s, or one without limit, shrinks to 50 ms here, because nothing would wake it for
  // the event that cannot be seen.
  if (blind && (!timeout || *timeout > kSupervisionInterval)) timeout = kSupervisionInterval;
  pollfd watched[2] = {{exit_fd, POLLIN, 0}, {bell.fd(), POLLIN, 0}};
  int wait_ms = -1;
  if (timeout) {
    // Rounding up matters: with 0.4 ms left, rounding down would give poll 0 and the caller would
    // spin until the time came. A deadline already past is raised to zero, since poll takes a
    // negative number as no limit.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(*timeout, Clock::duration::zero()));
    // The cap of one hour keeps the cast to int in range. Waking too early is harmless, as the
    // caller works out its next wait afresh.
    wait_ms = static_cast<int>(std::min<int64_t>(ms.count(), 60 * 60 * 1000));
  }
  // poll skips a negative descriptor; with both negative it only sleeps. An
  // interrupted wait ends early, and the caller looks again.
  if (::poll(watched, 2, wait_ms) > 0 && (watched[1].revents & POLLIN)) bell.quiet();
}

// How supervision ended. The failure text comes with ProcessDied; Cancelled and Completed leave it
// empty.
struct SupervisionEnd {
  TerminalState state = TerminalState::ProcessDied;
  std::optional<std::string> failure;
};

// Each pass first acts on Pi having settled (Solvan mode only), then polls for the exit, then
// sleeps in await_change. The flags live across passes, so closing the input and killing happen at
// most once, while the search for evidence repeats until it has been journaled.
SupervisionEnd supervise(const PiTurn& turn, const TurnReport& report, const PiChildHandle& child, TurnMode mode,
                         const std::optional<std::string>& pre_turn_leaf) {
  int exit_fd = -1;
  {
    // The descriptor number is copied out under the child's lock, because await_change must sleep
    // without holding it.
    ChildLock::Guard guard = child->lock.lock();
    exit_fd = child->child.exit_fd();
  }
  // When a pass first saw Pi settled; the kill is counted from here.
  std::optional<Clock::time_point> settled_at;
  bool input_closed = false;
  bool evidence_recorded = false;
  bool kill_sent = false;
  for (;;) {
    if (mode == TurnMode::Solvan) {
      auto read = control_child_handle(child, pi_child_read_settled);
      bool settled = read.ok() && read.value();
      if (settled && !settled_at) settled_at = Clock::now();
      if (settled && !input_closed) {
        (void)control_child_handle(child, pi_child_close_input);
        // Set whatever the close answered, so it is tried only once. Pi then has until
        // kKillAfterSettled to exit by itself.
        input_closed = true;
      }
      // The completed outcome is journaled while the child may still be running. If no evidence is
      // found or the journal write fails, the flag stays false and the next pass tries again. A
      // requested cancellation holds this back, so that a turn being cancelled is not recorded as
      // completed.
      if (settled && !evidence_recorded && !cancellation_requested(*turn.registry, turn.target)) {
        if (auto found = terminal_pi_execution_evidence(turn.authority, pre_turn_leaf)) {
          TurnTerminalEvidence evidence = empty_terminal_evidence();
          evidence.pi_execution = std::move(found);
          evidence_recorded =
              adopt_terminal_journal(report.journals, report.turn, TurnTerminalOutcome::Completed, evidence).ok();
        }
      }
      // Pi may settle and still not exit. The kill falls due even when no evidence was found, so a
      // settled child cannot hold the turn open for good.
      if (settled && !kill_sent && settled_at && Clock::now() - *settled_at >= kKillAfterSettled) {
        (void)control_child_handle(child, pi_child_kill);
        kill_sent = true;
      }
    }

    auto polled = control_child_handle(child, pi_child_exit_poll);
    if (!polled.ok()) {
      return {TerminalState::ProcessDied, polled.refusal().unavailable
                                              ? std::string(kChildUnavailable)
                                              : "Could not wait for Pi command: " + polled.refusal().error.text};
    }
    if (const std::optional<ExitStatus>& status = polled.value()) {
      // A real exit code is never negative, so code -1 without a signal stands for a child whose
      // status could not be collected, and it is reported with the text of ECHILD.
      if (status->signal == 0 && status->code == -1) {
        return {TerminalState::ProcessDied, "Could not wait for Pi command: " + system_text(ECHILD)};
      }
      // Asked before everything else about the exit: a cancelled child usually dies by a signal,
      // which would otherwise read as a failed command.
      if (cancellation_requested(*turn.registry, turn.target)) return {TerminalState::Cancelled, std::nullopt};
      // The answer recorded at settling stands: the exit after it is ours
      // (the kill 5 s after settling) or Pi's own, and changes nothing.
      if (evidence_recorded) return {TerminalState::Completed, std::nullopt};
      // The last look for an answer, and the only one supervise makes outside Solvan mode. A clean
      // exit alone is not enough: without evidence it falls through to the missing-answer failure
      // below.
      if (status->success() && terminal_pi_execution_evidence(turn.authority, pre_turn_leaf)) {
        return {TerminalState::Completed, std::nullopt};
      }
      if (!status->success()) {
        return {TerminalState::ProcessDied, "Pi command exited with status " + describe_exit_status(*status)};
      }
      return {TerminalState::ProcessDied, std::string("Pi provider ended without a complete assistant answer.")};
    }
    // The next look is due when the child ends, Pi settles, an answer
    // still to be found is worth another read, or the kill after settling
    // falls due.
    std::optional<Clock::duration> next;
    // Before settling there is no limit, since the exit descriptor and the bell wake the wait.
    // Once settled without recorded evidence, the next look is 50 ms away.
    if (mode == TurnMode::Solvan && settled_at) {
      if (!evidence_recorded) {
        next = kSupervisionInterval;
      } else if (!kill_sent) {
        // With Pi settled at 10.0 s and the clock at 10.2 s, 4.8 s remain. A negative rest becomes
        // zero in await_change, and the next pass kills. After the kill there is no limit again,
        // only the exit to wait for.
        next = *settled_at + kKillAfterSettled - Clock::now();
      }
    }
    await_change(exit_fd, child->bell, next);
  }
}

// Finishes the turn after the registry has been told. Without proceed, the entry was not
// terminalized by this worker, so it waits for the readers and neither reports nor journals an
// end.
void join_before_continuation(bool proceed, TurnMode mode, PiTurn& turn, const TurnReport& report, TerminalState state,
                              const std::optional<std::string>& pre_turn_leaf, PiOutputReaders& readers,
                              StderrCaptureBox& capture) {
  // Joining first puts every line the readers send ahead of the commit lines and the final report,
  // and lets the capture see all of standard error before it is asked for a failure.
  readers.join();
  if (!proceed) return;
  if (mode == TurnMode::Solvan) {
    Result<std::vector<std::string>> lines =
        read_latest_solvan_commit_lines(turn.home, turn.authority.pi_session_id, turn.authority.correlation);
    if (!lines) {
      // Unreadable commit evidence costs only these lines: the turn is still journaled with the
      // outcome supervision found.
      report.emit(PiProcessEventKind::Stderr, "Could not read durable Solvan commit evidence: " + lines.error());
    } else {
      for (const std::string& line : *lines) report.emit(PiProcessEventKind::Stdout, line);
    }
  }
  // A cancelled turn keeps this empty evidence. A dead process is searched for an answer as well,
  // because Pi can have written one before it failed.
  TurnTerminalEvidence evidence = empty_terminal_evidence();
  if (state == TerminalState::Completed || state == TerminalState::ProcessDied) {
    evidence.pi_execution = terminal_pi_execution_evidence(turn.authority, pre_turn_leaf);
  }
  if (state == TerminalState::ProcessDied) {
    // A poisoned capture is not read, and the record simply goes without a provider failure.
    PoisonMutex::Guard guard = capture.mutex.lock();
    if (!guard.poisoned()) evidence.provider_failure = capture.capture.failure();
  }
  adopt_terminal_and_report(report, state, evidence);
}

// The context guard belongs to the caller, so what build_command puts there outlives this
// function, even when an exception leaves it.
void run_pi_process_unguarded(PiTurn& turn, const TurnReport& report, const std::optional<std::string>& pre_turn_leaf,
                              std::optional<solvan_context::TurnContextGuard>& context_guard) {
  PiProcessState& registry = *turn.registry;
  auto early_failure = [&](std::string_view message) {
    fail_pi_process_before_completion(report, registry, turn.target, message);
  };

  // The journal comes before the session file and the child, so a turn that cannot be recorded as
  // running starts no process.
  if (Status running = move_journal_to_running(report); !running) {
    return early_failure("Could not durably start turn lifecycle: " + describe_write_failure(running.failure()));
  }
  // A line Pi left unfinished when it stopped is cut off before Pi appends
  // again, so that its next line does not join it.
  if (Result<uint64_t> cut = cut_pi_session_torn_tail(turn.authority.pi_session_file, UINT64_MAX);
      !cut && cut.failure().kind != ErrorKind::NotFound) {
    // A missing session file is no error, as there is no line to cut. Other failures stop the turn
    // before Pi can append to the file.
    return early_failure("Could not cut the unfinished last line off the Pi session file: " + cut.error());
  }
  Result<TurnCommand> built = turn.build_command(turn.home, context_guard);
  if (!built) return early_failure(built.error());
  const TurnMode mode = built->mode;

  Result<ChildProcess> spawned = spawn(built->command);
  if (!spawned) {
    return early_failure("Could not start local Pi command '" + built->program +
                         "': " + system_text(spawned.failure()));
  }
  // Built with its input kept open; outside the Solvan mode the prompt is
  // written and the input closed before anyone else sees the child.
  auto child = std::make_shared<PiChildProcess>(std::move(spawned).value(), true);

  // Shared ownership, because readers detached by an exception can still write to the capture
  // after this function has gone.
  auto capture = std::make_shared<StderrCaptureBox>();
  PiOutputReaders readers;
  // Reading starts before the prompt is written. A child that fills its output pipe while we are
  // still filling its input pipe would otherwise block both sides.
  readers.start(turn.events, report.turn, child, mode == TurnMode::Solvan, capture);

  if (mode != TurnMode::Solvan) {
    ChildLock::Guard guard = child->lock.lock();
    if (built->command.stdin_mode == Stdio::Pipe) {
      Status written = child->child.write_stdin(turn.prompt);
      // A failed write does not end the turn here: the input is closed all the same, and the way
      // the child exits decides the outcome.
      if (!written)
        report.emit(PiProcessEventKind::Error, "Could not write prompt packet to Pi stdin: " + written.error());
    }
    child->child.close_stdin();
    child->rpc_input_open = false;
    child->solvan_mode = false;
  }

  // Set when attach_child answers that cancellation was asked for before there was a child to
  // kill.
  bool cancel_pending = false;
  {
    // The outcome is carried out of the inner scope so that the kill and the report below run with
    // the registry mutex released.
    std::optional<TargetRefusal> refused;
    bool poisoned = false;
    {
      PoisonMutex::Guard guard = registry.mutex.lock();
      if (guard.poisoned()) {
        poisoned = true;
      } else {
        auto attached = registry.registry().attach_child(turn.target, child);
        if (attached.ok()) {
          cancel_pending = attached.value();
        } else {
          refused = attached.refusal();
        }
      }
    }
    // A child the registry does not hold cannot be cancelled or steered from outside, so it is not
    // left running.
    if (poisoned || refused) {
      (void)control_child_handle(child, pi_child_kill);
      return early_failure(poisoned ? std::string("Could not track local Pi process.")
                                    : target_error_message(*refused));
    }
  }

  // The prompt is not sent. Supervision then sees the exit together with the cancellation flag and
  // ends the turn as cancelled.
  if (cancel_pending) {
    auto killed = control_child_handle(child, pi_child_kill);
    if (!killed.ok()) {
      report.emit(PiProcessEventKind::Error, killed.refusal().unavailable ? std::string(kChildUnavailable)
                                                                          : "Could not cancel local Pi invocation: " +
                                                                                killed.refusal().error.text);
    }
  } else if (mode == TurnMode::Solvan) {
    Result<std::string> steering = one_at_a_time_line(turn.authority.run_id);
    Result<std::string> prompt = prompt_line("prompt-" + turn.authority.run_id, turn.prompt);
    std::optional<std::string> failure;
    if (!steering) {
      failure = steering.error();
    } else if (!prompt) {
      failure = prompt.error();
    } else {
      // Both lines go out in one write, the steering mode ahead of the prompt it is to apply to.
      std::string packet = *steering + *prompt;
      auto written = control_child_handle(child, [&](PiChildProcess& c) { return pi_child_rpc_write(c, packet); });
      if (!written.ok()) {
        failure = written.refusal().unavailable ? std::string("Could not access the Pi RPC process.")
                                                : written.refusal().error.text;
      }
    }
    // Without a prompt Pi would wait for input with nothing to do. Closing the input lets it end,
    // and supervise reports how.
    if (failure) {
      report.emit(PiProcessEventKind::Error, "Could not start Pi RPC prompt: " + *failure);
      (void)control_child_handle(child, pi_child_close_input);
    }
  }

  SupervisionEnd end = supervise(turn, report, child, mode, pre_turn_leaf);
  TerminalizeAnswer answer = terminalize_pi_process(registry, turn.target, end.state);
  if (answer == TerminalizeAnswer::RegistryUnavailable) {
    report.emit(
        PiProcessEventKind::Error,
        "The Pi process registry could not be read while finishing this turn; its native lease may still be held.");
  }
  // An unreadable registry still lets the turn finish, or its journal record would stay running.
  // Only an entry that refused the terminal state silences the rest, including the failure text.
  const bool proceed = answer != TerminalizeAnswer::NotTerminalized;
  if (proceed && end.failure) report.emit(PiProcessEventKind::Error, *end.failure);
  join_before_continuation(proceed, mode, turn, report, end.state, pre_turn_leaf, readers, *capture);
}

}  // namespace

std::string describe_exit_status(const ExitStatus& status) {
  if (status.signal == 0) return "exit status: " + std::to_string(status.code);
  std::string out = "signal: " + std::to_string(status.signal);
  // sigabbrev_np gives the name without its prefix ("KILL" for 9) and null for a number it does
  // not know, which leaves the bare number.
  if (const char* name = sigabbrev_np(status.signal)) out += std::string(" (SIG") + name + ")";
  return out;
}

TerminalizeAnswer terminalize_pi_process(PiProcessState& registry, const RunTarget& target, TerminalState state) {
  PoisonMutex::Guard guard = registry.mutex.lock();
  // Kept apart from NotTerminalized because the worker goes on to journal the turn in this case
  // but not in the other.
  if (guard.poisoned()) return TerminalizeAnswer::RegistryUnavailable;
  return registry.registry().terminalize(target, state) == TerminalizeOutcome::Terminalized
             ? TerminalizeAnswer::Terminalized
             : TerminalizeAnswer::NotTerminalized;
}

void run_pi_process(PiTurn turn) {
  native_panic_trace::TurnContextScope trace(
      {turn.authority.journey_id, turn.authority.run_id, turn.authority.turn_id});
  // Read before Pi can append to the session, and handed to each evidence lookup as the point the
  // turn started from.
  std::optional<std::string> pre_turn_leaf = read_pre_turn_leaf(turn.authority.pi_session_file);
  // Declared outside the guarded body, so the context is still held while an exception is being
  // reported and is released only after that.
  std::optional<solvan_context::TurnContextGuard> context_guard;
  const TurnReport report{{*turn.stripes, turn.home}, turn.events, journal_authority(turn.authority)};
  std::optional<PanicMessage> panic =
      guard_run_loop([&] { run_pi_process_unguarded(turn, report, pre_turn_leaf, context_guard); });
  if (panic) {
    fail_pi_process_after_unwind(report, *turn.registry, turn.target, turn.authority, pre_turn_leaf, *panic);
  }
  context_guard.reset();
}

}  // namespace quillmar
