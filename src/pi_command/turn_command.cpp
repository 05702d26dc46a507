/*
 * Turns a provider configuration and a run's authority into one child command ready to spawn,
 * sending events on the way. build_turn_command settles the mode first, then passes the configured
 * arguments through the filter functions before adding its own flags, so that the run's session
 * replaces a configured one and, in Solvan mode, the rpc mode and the approval setting do too.
 * Profile and working folder are resolved after the arguments, and the session file is anchored to
 * that folder before the command is put together. Spawning is left to the caller.
 */
#include "pi_command/turn_command.h"

#include "journey_workspace/journey_preferences.h"
#include "pi_session/prompt_envelope.h"
#include "platform/paths.h"
#include "solvan_host_bridge/runtime_dir.h"
#include "support/json.h"
#include "support/utf8.h"

namespace quillmar {
namespace {

// Matches whole names, so a longer flag such as "--session-dir" stays an ordinary argument.
bool is_session_flag(std::string_view arg) { return arg == "--session" || arg == "--session-id"; }

}  // namespace

std::vector<std::string> remove_provider_session_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (is_session_flag(arg)) {
      // The next argument goes even when it looks like a flag: "--session" "--mode" "json" leaves
      // just "json". After a final "--session" the index passes the end and the loop stops.
      ++i;  // and its value, if any
      continue;
    }
    // The first "=" decides, so "--session=a=b" is compared as "--session" and dropped, while
    // "--session-dir=x" is kept.
    size_t equals = arg.find('=');
    if (equals != std::string::npos && is_session_flag(std::string_view(arg).substr(0, equals))) continue;
    out.push_back(arg);
  }
  return out;
}

std::vector<std::string> solvan_rpc_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  bool mode_seen = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-p" || arg == "--print") continue;
    if (arg == "--mode") {
      mode_seen = true;
      out.push_back(arg);
      out.push_back("rpc");
      // Skipped without a look at it: "--mode" "-p" "x" becomes "--mode" "rpc" "x". A repeated
      // "--mode" is rewritten each time.
      ++i;  // the replaced value, if any
      continue;
    }
    out.push_back(arg);
  }
  if (!mode_seen) {
    out.push_back("--mode");
    out.push_back("rpc");
  }
  return out;
}

std::vector<std::string> remove_approval_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const std::string& arg : args) {
    if (arg != "--approve" && arg != "--no-approve") out.push_back(arg);
  }
  return out;
}

std::string args_for_display(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    const std::string& arg = args[i];
    // The limit counts bytes, not characters. An argument of exactly 80 bytes is shown whole; the
    // ellipsis comes on top of the limit.
    if (arg.size() <= kDisplayArgumentMaxBytes) {
      out += arg;
    } else {
      out += utf8_prefix(arg, kDisplayArgumentMaxBytes);
      out += "\u2026";
    }
  }
  return out;
}

Result<WorkspaceResolution> turn_workspace(BoundHome& home, std::string_view journey_id,
                                           const RuntimeChannelProfile& profile) {
  std::optional<std::filesystem::path> registered;
  if (Result<std::filesystem::path> root = registered_journey_root(home, journey_id)) registered = std::move(*root);
  Result<std::filesystem::path> user_home = home_dir();
  if (!user_home) return reworded(user_home.failure(), "Could not resolve your home folder: " + user_home.error());
  return resolve_journey_workspace(journey_id, registered, profile.solvan_home, *user_home);
}

SpawnOptions pi_turn_command(std::string_view program, const std::vector<std::string>& args,
                             const RuntimeChannelProfile& profile, const std::filesystem::path& working_folder) {
  SpawnOptions command;
  // Just the exact name "pi" is replaced by the profile's path; a path that ends in "/pi" is run
  // as given.
  command.argv.push_back(program == "pi" ? profile.pi_command.native() : std::string(program));
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  profile.apply_to_command(command);
  // Set after the profile was applied, so this folder wins over one the profile may have put
  // there.
  command.working_folder = working_folder;
  return command;
}

std::string turn_correlation_text(const TurnCorrelation& c) {
  // An ordered_json keeps its members in the order of insertion, so the order of these statements
  // is the order in the text.
  ordered_json out = ordered_json::object();
  out["schemaVersion"] = c.schema_version;
  out["journeyId"] = c.journey_id;
  if (c.thread_id) out["threadId"] = *c.thread_id;
  out["harnessConversationId"] = c.harness_conversation_id;
  out["piSessionId"] = c.pi_session_id;
  out["generation"] = c.generation;
  if (c.activation_receipt_activated_at) out["activationReceiptActivatedAt"] = *c.activation_receipt_activated_at;
  out["turnId"] = c.turn_id;
  out["runId"] = c.run_id;
  out["harnessUserMessageId"] = c.harness_user_message_id;
  out["harnessAssistantMessageId"] = c.harness_assistant_message_id;
  if (c.solvan_conversation_id) out["solvanConversationId"] = *c.solvan_conversation_id;
  return write_compact(out);
}

Result<TurnCommand> build_turn_command(const TurnCommandContext& context, const RunAuthority& authority,
                                       const ProviderConfig& config, std::string_view prompt,
                                       std::optional<solvan_context::TurnContextGuard>& context_guard) {
  const TurnJournalAuthority identity = journal_authority(authority);
  const TurnMode mode = turn_mode(config);
  const bool solvan = mode == TurnMode::Solvan;
  auto stderr_event = [&](std::string_view text) { emit(context.events, identity, PiProcessEventKind::Stderr, text); };

  // "cat" without arguments copies its input to its output, so this mode needs no Pi and no
  // session, but does need a stdin pipe.
  std::string program = mode == TurnMode::SafeTest ? "cat" : config.command;
  std::vector<std::string> args = mode == TurnMode::SafeTest ? std::vector<std::string>{} : config.args;
  // Configured session flags must go before the run's own is added below; filtering afterwards
  // would remove that one as well.
  args = remove_provider_session_args(args);
  if (solvan) args = solvan_rpc_args(args);
  if (mode != TurnMode::SafeTest) {
    args.push_back("--session");
    args.push_back(authority.pi_session_file);
  }

  std::optional<std::filesystem::path> context_file;  // handed to Pi
  if (solvan) {
    // Strips both approval flags first, so that the "--no-approve" added below is the single one
    // on the command line.
    args = remove_approval_args(args);
    std::vector<std::filesystem::path> extensions;
    if (Result<RuntimeChannelProfile> profile = RuntimeChannelProfile::active(context.home)) {
      GlobalExtensionResolution resolution = profile->pi_extensions();
      for (const std::string& warning : resolution.warnings) stderr_event(warning);
      extensions = std::move(resolution.paths);
    } else {
      stderr_event("Global Pi extensions were not loaded: " + profile.error());
    }
    args.push_back("--no-approve");
    args.push_back("--no-extensions");
    for (const std::filesystem::path& path : extensions) {
      args.push_back("--extension");
      args.push_back(lossy_utf8(path.native()));
    }

    // The context is prepared from the user text alone; the prompt itself is not changed here.
    UserTextAndEnvelope split = project_dedicated_user_text_and_envelope(prompt);
    solvan_context::TurnContext prepared = solvan_context::prepare_turn(
        {context.host, context.home}, context.key, authority.pi_session_file, split.user_text, authority.journey_id);
    // Handed over before the steps that can still fail. A guard already in the caller's optional
    // is destroyed by emplace.
    context_guard.emplace(std::move(prepared.guard));
    if (prepared.notice) stderr_event(*prepared.notice);

    // A failed runtime lookup is carried on as the extension's failure, so both cases end in the
    // one message below.
    Result<std::filesystem::path> runtime = current_runtime_dir();
    Result<std::filesystem::path> extension =
        runtime ? solvan_context::context_extension(*runtime) : Result<std::filesystem::path>(runtime.failure());
    // Without the extension the turn still runs, but the prepared file is not passed on and no
    // persona line is sent. When the extension exists but no file was prepared, the extension is
    // left out too.
    if (!extension) {
      stderr_event("This turn went without Solvan's context: " + extension.error());
    } else if (prepared.file) {
      args.push_back("--extension");
      args.push_back(lossy_utf8(extension->native()));
      context_file = prepared.file;
      if (prepared.persona) {
        emit(context.events, identity, PiProcessEventKind::Stdout,
             solvan_context::persona_event_line(authority.journey_id, *prepared.persona));
      }
    }
  }
  // The prompt must come last, after the session flag and its value. It then also appears,
  // shortened, in the "started" text.
  if (mode == TurnMode::Raw && !config.use_stdin) args.emplace_back(prompt);

  // Sent before the profile, the folder and the session file are checked, so a failure can still
  // follow this event.
  emit(context.events, identity, PiProcessEventKind::Started,
       (solvan ? "Starting Solvan runtime Pi command for Journey " + authority.journey_id + ": "
               : std::string("Starting raw local Pi command: ")) +
           program + " " + args_for_display(args));

  // In Solvan mode this is a second lookup. A failure of the first costs the turn its extensions;
  // a failure here ends it, since the command cannot be built without a profile.
  Result<RuntimeChannelProfile> profile = RuntimeChannelProfile::active(context.home);
  if (!profile) return profile.failure();
  Result<WorkspaceResolution> workspace = turn_workspace(context.home, authority.journey_id, *profile);
  if (!workspace) return workspace.failure();
  // The session file gets the same folder that the child is started in below. Safe test mode
  // passes no session file, so there is nothing to anchor.
  if (mode != TurnMode::SafeTest) {
    Result<bool> anchored = anchor_session_cwd(authority.pi_session_file, workspace->folder);
    if (!anchored) return anchored.failure();
  }
  if (workspace->notice) stderr_event(*workspace->notice);

  TurnCommand turn;
  turn.mode = mode;
  turn.program = program;
  turn.command = pi_turn_command(program, args, *profile, workspace->folder);
  if (solvan) {
    // Both variables are written after the profile's environment, so its entries cannot replace
    // them. context_file is set only together with the extension argument, so the child never gets
    // the file without it.
    if (context_file) turn.command.environment[kContextFileVariable] = context_file->native();
    turn.command.environment[kTurnCorrelationVariable] = turn_correlation_text(authority.correlation);
  }
  // Raw mode without stdin is the one case with no pipe, because there the prompt is already among
  // the arguments.
  bool stdin_pipe = solvan || mode == TurnMode::SafeTest || config.use_stdin;
  turn.command.stdin_mode = stdin_pipe ? Stdio::Pipe : Stdio::Null;
  turn.command.stdout_mode = Stdio::Pipe;
  turn.command.stderr_mode = Stdio::Pipe;
  return turn;
}

}  // namespace quillmar
