/*
 * Checks a turn, wraps it in a worker body and passes that to admission together with the states
 * admission works on. The body in turn wraps the building of the Pi command, which is put off
 * until the running turn asks for it. When admission refuses, the failure is reported if the
 * worker could not start, the failed admission is released, and the error text is made from both
 * results.
 */
#include "pi_invocation/turn_start.h"

#include "pi_command/turn_command.h"
#include "pi_events/pi_process_events.h"
#include "pi_terminal_evidence/execution_evidence.h"
#include "pi_worker/failure_paths.h"
#include "pi_worker/turn_worker.h"
#include "support/unicode.h"
#include "turn_authority/authority_checks.h"

namespace quillmar {

Status start_pi_invocation(TurnStart& start, const std::string& prompt, const ProviderConfig& config,
                           const RunAuthority& authority) {
  // These checks run from cheapest to the authority check, and the first failure is the one
  // returned. No admission has been asked for yet, so they can return without releasing anything.
  if (is_blank(prompt)) return fail("Pi invocation requires a non-empty prompt packet.");
  if (is_blank(config.command)) return fail("Provider command is required.");
  if (config.command.find("..") != std::string::npos) {
    return fail("Provider command must not contain parent-directory traversal.");
  }
  if (Status valid = validate_pre_admission_run_authority(start.home, authority); !valid) return valid;

  PiWorkerStart worker;
  worker.authority = authority;
  worker.thread_name = "quillmar-pi-" + authority.journey_id;
  // The TurnStart itself may be gone when the body runs, so it is not captured: its states are
  // taken by pointer, while home, key and events are copied.
  worker.body = [registry = &start.registry, stripes = &start.stripes, host = &start.host, home = start.home,
                 key = start.key, events = start.events, prompt, config, authority](RunTarget target) {
    // The turn supplies its home and the guard when it calls this. Prompt, config and authority
    // are copied again because the PiTurn also carries its own.
    BuildTurnCommand build = [host, key, events, prompt, config, authority](
                                 BoundHome& turn_home, std::optional<solvan_context::TurnContextGuard>& guard) {
      return build_turn_command({turn_home, *host, key, events}, authority, config, prompt, guard);
    };
    run_pi_process(
        PiTurn{registry, stripes, home, events, std::move(build), std::move(target), prompt, config, authority});
  };

  AdmissionServices admission{start.compaction, start.outbox, {start.stripes, start.home}};
  auto started = reserve_then_start(start.registry, admission, authority, config, std::move(worker));
  if (started.ok()) return {};
  const ReserveThenStartError& error = started.refusal();
  // A report is made just for a worker failure with terminalized set; the remaining refusals go
  // straight to the release below.
  if (error.kind == ReserveThenStartError::Kind::StartFailed &&
      error.start.kind == PiInvocationStartError::Kind::Worker && error.terminalized) {
    const TurnReport report{{start.stripes, start.home}, start.events, journal_authority(authority)};
    report.emit(PiProcessEventKind::Error, "Could not start Pi worker: " + error.start.text);
    adopt_terminal_and_report(report, TerminalState::SpawnFailed, empty_terminal_evidence());
  }
  // The release comes after the report and before the text, since start_failure_text needs to know
  // whether it succeeded.
  const bool released = release_failed_admission(start.registry, error);
  return fail(start_failure_text(error, released));
}

}  // namespace quillmar
