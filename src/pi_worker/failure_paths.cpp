/*
 * Ends a turn that failed, in the order registry, page, journal. Both failure functions settle the
 * registry entry under its lock and release the lock before they write the journal through
 * adopt_terminal_and_report, which may wait a long time on a full disk. Whoever terminalizes the
 * entry goes on to record the end, so a turn that was already ended elsewhere is not recorded
 * again from here. guard_run_loop supplies the message that the unwind path reports.
 */
#include "pi_worker/failure_paths.h"

#include <cerrno>
#include <exception>
#include <thread>

#include "pi_terminal_evidence/execution_evidence.h"
#include "turn_journal/turn_transitions.h"

namespace quillmar {

PanicMessage panic_message(std::string_view what) {
  size_t chars = 0;
  for (size_t i = 0; i < what.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so a two-byte "é"
    // counts once and the cut falls in front of a character. A text of exactly 2048 characters
    // comes back whole; the first byte of the next one triggers the cut.
    if ((static_cast<unsigned char>(what[i]) & 0xC0) == 0x80) continue;
    if (chars == kPanicMessageMaxChars) return PanicMessage{std::string(what.substr(0, i)), true};
    ++chars;
  }
  return PanicMessage{std::string(what), false};
}

std::optional<PanicMessage> guard_run_loop(const std::function<void()>& body) {
  try {
    body();
    return std::nullopt;
  } catch (const std::exception& e) {
    return panic_message(e.what());
  } catch (const char* text) {
    // Thrown literals and strings do not derive from std::exception, so they need handlers of
    // their own ahead of the catch-all.
    return panic_message(text);
  } catch (const std::string& text) {
    return panic_message(text);
  } catch (...) {
    return panic_message(kPanicPayloadNotText);
  }
}

std::optional<TurnTerminalOutcome> terminal_outcome(TerminalState state) {
  switch (state) {
    case TerminalState::Open:
      return std::nullopt;
    case TerminalState::Completed:
      return TurnTerminalOutcome::Completed;
    case TerminalState::Cancelled:
      return TurnTerminalOutcome::Cancelled;
    case TerminalState::SpawnFailed:
      return TurnTerminalOutcome::SpawnFailed;
    case TerminalState::ProcessDied:
      return TurnTerminalOutcome::ProcessDied;
  }
  return std::nullopt;
}

namespace {

// EDQUOT is an exhausted quota: the device may have room, but this user's writes fail all the
// same.
bool is_disk_full(const Error& error) { return error.os_error == ENOSPC || error.os_error == EDQUOT; }

}  // namespace

std::string describe_write_failure(const Error& error) {
  if (!is_disk_full(error)) return error.text;
  return error.text + " (the disk is full: " + system_text(error.os_error) +
         (error.os_error == ENOSPC ? ", ENOSPC)" : ", EDQUOT)");
}

void adopt_terminal_and_report(const TurnReport& report, TerminalState state, const TurnTerminalEvidence& evidence) {
  Status adopted = adopt_terminal_journal(report.journals, report.turn, terminal_outcome(state), evidence);
  if (adopted) {
    report.emit(PiProcessEventKind::Done, kPiInvocationFinished);
    return;
  }
  // Sent once, before the waiting starts; the retries below report nothing until one succeeds.
  report.emit(PiProcessEventKind::Error, kTerminalNotDurable + describe_write_failure(adopted.failure()));
  // The steady clock keeps the limit unaffected by changes of the system time.
  const auto give_up = std::chrono::steady_clock::now() + kDiskFullRetryLimit;
  // Looks at the latest failure, so a retry that fails for another reason ends the loop. One
  // second apart within 30 minutes makes at most 1800 retries, and the calling thread is blocked
  // meanwhile. When the loop gives up, no "done" is sent.
  while (is_disk_full(adopted.failure()) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(kDiskFullRetryInterval);
    adopted = adopt_terminal_journal(report.journals, report.turn, terminal_outcome(state), evidence);
    if (adopted) {
      report.emit(PiProcessEventKind::Done, kPiInvocationFinished);
      return;
    }
  }
}

void fail_pi_process_before_completion(const TurnReport& report, PiProcessState& registry, const RunTarget& target,
                                       std::string_view message) {
  bool unavailable = false;
  {
    PoisonMutex::Guard guard = registry.mutex.lock();
    if (guard.poisoned()) {
      // The entry cannot be settled under a poisoned lock, but the page and the journal are still
      // told below.
      unavailable = true;
    } else if (registry.registry().terminalize(target, TerminalState::SpawnFailed) !=
               TerminalizeOutcome::Terminalized) {
      // The entry was already ended or is gone, so a second error and journal record are held
      // back.
      return;
    }
  }
  if (unavailable) {
    report.emit(
        PiProcessEventKind::Error,
        "The Pi process registry could not be read while failing this turn; its native lease may still be held.");
  }
  report.emit(PiProcessEventKind::Error, message);
  adopt_terminal_and_report(report, TerminalState::SpawnFailed, empty_terminal_evidence());
}

void fail_pi_process_after_unwind(const TurnReport& report, PiProcessState& registry, const RunTarget& target,
                                  const RunAuthority& authority, const std::optional<std::string>& pre_turn_leaf,
                                  const PanicMessage& panic) {
  const std::string m = panic.text + (panic.cut ? " [\u2026]" : "");
  enum class Class { Exited, StillRunning, HandedBack, Unknown };
  // Stays Unknown when the registry has no entry matching this run.
  Class found = Class::Unknown;
  bool terminalized = false;
  {
    PoisonMutex::Guard guard = registry.mutex.lock();
    if (guard.poisoned()) {
      report.emit(PiProcessEventKind::Error,
                  "The Pi run loop stopped unexpectedly and the registry could not be read, so this turn's state could "
                  "not be established: " +
                      m);
      // Without the registry nothing proves that the child has exited, so no end is recorded in
      // the journal.
      return;
    }
    auto entry = registry.registry().matching_entry(target);
    if (entry.ok()) {
      const auto& e = *entry.value();
      // The test for a child must come before `*e.child` is read below.
      if (e.terminalized() || e.lease_phase != LeasePhase::Running || !e.child) {
        found = Class::HandedBack;
      } else {
        switch (measure_child_liveness(*e.child)) {
          case ChildLiveness::Running:
            found = Class::StillRunning;
            break;
          case ChildLiveness::Exited:
            found = Class::Exited;
            // Done under the same lock as the measurement, so no other holder of the lock can
            // change the entry in between. The result tells whether this call made the change.
            terminalized =
                registry.registry().terminalize(target, TerminalState::ProcessDied) == TerminalizeOutcome::Terminalized;
            break;
          case ChildLiveness::Absent:
            found = Class::HandedBack;
            break;
          case ChildLiveness::Unknown:
            found = Class::Unknown;
            break;
        }
      }
    }
  }
  switch (found) {
    case Class::Exited:
      report.emit(
          PiProcessEventKind::Error,
          "The Pi run loop stopped unexpectedly after its process had already exited; the turn was finished from "
          "the durable record: " +
              m);
      break;
    case Class::StillRunning:
      // The entry was left untouched, since its process is still alive.
      report.emit(
          PiProcessEventKind::Error,
          "The Pi run loop stopped unexpectedly while its process was still running; the turn can be released once "
          "that process exits: " +
              m);
      break;
    case Class::HandedBack:
      report.emit(PiProcessEventKind::Error,
                  "The Pi run loop stopped unexpectedly after this turn had already been handed back: " + m);
      break;
    case Class::Unknown:
      report.emit(PiProcessEventKind::Error,
                  "The Pi run loop stopped unexpectedly and this turn's state could not be established: " + m);
      break;
  }
  // For the other classes the message is all that is sent; an exited child whose entry this call
  // did not terminalize is not recorded either.
  if (found != Class::Exited || !terminalized) return;
  TurnTerminalEvidence evidence = empty_terminal_evidence();
  // The session file is read after the lock is released. A closing answer that Pi had already
  // written there is kept in the record; if none is found, the evidence stays empty.
  evidence.pi_execution = terminal_pi_execution_evidence(authority, pre_turn_leaf);
  adopt_terminal_and_report(report, TerminalState::ProcessDied, evidence);
}

}  // namespace quillmar
