/*
 * Decodes the arguments of one start request, checks them, and then packs the turn into a worker
 * body that admission runs once it has a RunTarget. Checks come before reserve_then_start, so a
 * request they refuse reserves nothing there. A refusal by admission becomes the command's error
 * text, and a worker that could not start is also reported as the turn's terminal event.
 */
#include "pi_invocation/start_command.h"

#include "main/app.h"
#include "pi_events/pi_process_events.h"
#include "pi_invocation/provider_config.h"
#include "pi_process_registry/admission.h"
#include "pi_terminal_evidence/terminal_evidence.h"
#include "pi_worker/failure_paths.h"
#include "pi_worker/turn_worker.h"
#include "support/unicode.h"

namespace quillmar {
namespace {

// Names the argument at fault in front of the reader's own message, as in "invalid args `config`
// for command `start_pi_invocation`: missing field `args`".
Error invalid_arg(std::string_view key, const std::string& reason) {
  return fail("invalid args `" + std::string(key) + "` for command `start_pi_invocation`: " + reason);
}

}  // namespace

Result<nlohmann::ordered_json> start_pi_invocation(CommandCall& call) {
  App& app = call.app;
  const std::string& prompt = call.args.string("prompt");
  Result<ProviderConfig> config = read_provider_config(call.args.value("config"));
  if (!config) return invalid_arg("config", config.error());
  Result<RunAuthority> authority = read_run_authority(call.args.value("runAuthority"));
  if (!authority) return invalid_arg("runAuthority", authority.error());

  if (is_blank(prompt)) return fail("Pi invocation requires a non-empty prompt packet.");
  if (is_blank(config->command)) return fail("Provider command is required.");
  // The two dots are matched anywhere in the text, so "a..b" is refused as well as "../pi".
  if (config->command.find("..") != std::string::npos) {
    return fail("Provider command must not contain parent-directory traversal.");
  }
  if (Status valid = validate_pre_admission_run_authority(app, *authority); !valid) return Error{valid.error()};

  const PiProcessEventAuthority events = event_authority(*authority);
  PiProcessState& registry = app.states().pi_process;
  PiWorkerStart start;
  start.app = &app;
  start.authority = *authority;
  start.compaction = &app.states().compaction;
  start.thread_name = "quillmar-pi-" + authority->journey_id;
  // The body runs on another thread, possibly after this call has returned, so it holds its own
  // copies of prompt, config, authority and events. The app and its registry are held by pointer
  // and have to outlive the worker.
  start.body = [app = &app, registry = &registry, prompt, config = *config, authority = *authority,
                events](RunTarget target) {
    run_pi_process(PiTurn{app, registry, std::move(target), prompt, config, authority, events});
  };

  auto started = reserve_then_start(registry, *authority, *config, std::move(start));
  if (started.ok()) return nlohmann::ordered_json(nullptr);
  const ReserveThenStartError& error = started.refusal();
  // Other refusals give the caller an error and no event. Here the error event goes out before the
  // terminal state is adopted, so the reason precedes the end of the turn.
  if (error.kind == ReserveThenStartError::Kind::StartFailed &&
      error.start.kind == PiInvocationStartError::Kind::Worker && error.terminalized) {
    emit(app, events, PiProcessEventKind::Error, "Could not start Pi worker: " + error.start.text);
    adopt_terminal_and_report(app, events, TerminalState::SpawnFailed, empty_terminal_evidence());
  }
  return fail(start_failure_text(registry, error));
}

}  // namespace quillmar
