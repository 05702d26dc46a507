/*
 * Gets a conversation title from one Pi run. suggest_desktop_conversation_title is the path
 * through: it checks the input, finds the conversation's thread and active generation in the
 * Journey catalog, reserves that thread in the process registry, runs Pi on the blocking pool and
 * reads the title from its output. Once the reservation is made, each way out has to pass through
 * settle, or the thread would stay occupied. The registry mutex is taken once to reserve and once
 * to settle, and is not held while Pi runs.
 */
#include "desktop_conversations/title_suggestion.h"

#include <cstdio>

#include "conversation_authority/catalog.h"
#include "desktop_conversations/conversation_titles.h"
#include "journey_ids/journey_ids.h"
#include "journey_thread/lifecycle_lease.h"
#include "support/await_task.h"
#include "support/text.h"
#include "support/unicode.h"
#include "support/utf8.h"

namespace quillmar {

namespace {

using Clock = std::chrono::steady_clock;

// These four tell how far entry_authority got: no matching entry, no thread id, no usable active
// generation, or no record for that generation.
constexpr std::string_view kAuthorityUnavailable = "Desktop Conversation title suggestion authority is unavailable.";
constexpr std::string_view kThreadUnavailable = "Desktop Conversation title suggestion thread is unavailable.";
constexpr std::string_view kGenerationUnavailable = "Desktop Conversation title suggestion generation is unavailable.";
constexpr std::string_view kGenerationAuthorityUnavailable =
    "Desktop Conversation title suggestion generation authority is unavailable.";
constexpr std::string_view kReserveUnavailable = "Could not reserve Pi title suggestion occupancy.";
constexpr std::string_view kSettleUnavailable = "Could not settle Pi title suggestion occupancy.";
constexpr std::string_view kReleaseRefused = "Could not release Pi title suggestion occupancy.";

Error run_error(std::string_view text) { return fail("Could not run title suggestion: " + std::string(text)); }

// A missing member and one that is not a string both give the empty string, so an optional id in a
// generation record never fails the run.
std::string string_member(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// What a reservation needs from the catalog entry. The record is a copy, so it does not depend on
// the catalog staying loaded.
struct EntryAuthority {
  std::string thread_id;
  uint64_t generation = 0;
  ordered_json generation_record;
};

// Narrows down in steps: the entry, its thread, the number of the active generation, then the
// record carrying that number. With activeGeneration 2 and records 1 and 2, the second record is
// returned; with records 1 and 3 the lookup fails.
Result<EntryAuthority> entry_authority(const ordered_json& catalog, std::string_view journey_id,
                                       std::string_view conversation_id) {
  const ordered_json* entry = nullptr;
  auto entries = catalog.find("entries");
  if (entries != catalog.end() && entries->is_array()) {
    for (const ordered_json& candidate : *entries) {
      if (!candidate.is_object()) continue;
      auto id = candidate.find("conversationId");
      auto journey = candidate.find("journeyId");
      // Both ids must match, so an entry with the right conversation id but another journeyId is
      // passed over.
      if (id != candidate.end() && *id == conversation_id && journey != candidate.end() && *journey == journey_id) {
        entry = &candidate;
        break;
      }
    }
  }
  if (!entry) return fail(std::string(kAuthorityUnavailable));
  EntryAuthority out;
  auto thread = entry->find("threadId");
  if (thread == entry->end() || !thread->is_string()) return fail(std::string(kThreadUnavailable));
  out.thread_id = thread->get<std::string>();
  auto authority = entry->find("authority");
  if (authority == entry->end() || !authority->is_object()) return fail(std::string(kGenerationUnavailable));
  auto active = authority->find("activeGeneration");
  // The parser stores whole numbers from zero up as unsigned, so a negative, fractional or quoted
  // generation is refused here.
  if (active == authority->end() || !active->is_number_unsigned()) return fail(std::string(kGenerationUnavailable));
  out.generation = active->get<uint64_t>();
  auto generations = authority->find("generations");
  if (generations != authority->end() && generations->is_array()) {
    for (const ordered_json& g : *generations) {
      if (!g.is_object()) continue;
      auto number = g.find("generation");
      if (number != g.end() && number->is_number_unsigned() && number->get<uint64_t>() == out.generation) {
        out.generation_record = g;
        return out;
      }
    }
  }
  return fail(std::string(kGenerationAuthorityUnavailable));
}

// Builds the identity this run is registered under. It carries the conversation's real thread and
// generation, while the run, turn and message ids are made up for this run and share one time
// stamp in hex, which ties them together.
RunAuthority title_run_identity(std::string_view journey_id, const EntryAuthority& entry) {
  const std::string h = lower_hex(unix_nanos_now());
  RunAuthority a;
  a.schema_version = std::string(kRunAuthorityVersion);
  a.journey_id = std::string(journey_id);
  a.run_id = "title-suggestion-" + h;
  a.turn_id = "title-suggestion-turn-" + h;
  a.thread_id = entry.thread_id;
  a.harness_conversation_id = entry.thread_id;
  a.generation = entry.generation;
  a.pi_session_id = string_member(entry.generation_record, "piSessionId");
  a.pi_session_file = string_member(entry.generation_record, "piSessionFile");
  a.solvan_conversation_id = string_member(entry.generation_record, "solvanConversationId");
  a.activation_receipt_activated_at = string_member(entry.generation_record, "activatedAt");
  a.harness_user_message_id = "title-suggestion-user-" + h;
  a.harness_assistant_message_id = "title-suggestion-assistant-" + h;
  // Has to come last: matching_correlation is given the record itself, so the fields above must be
  // filled in by then.
  a.correlation = matching_correlation(a);
  return a;
}

// Terminalizes and releases the reservation; the run's own failure, if any,
// is the caller's to report after this.
Status settle(PiProcessState& registry, const RunTarget& target, TerminalState state) {
  // Takes the registry mutex itself, so the caller must not hold it. The run is first given its
  // final state and then released; the result of the first step is dropped, and the release
  // decides whether settling worked.
  PoisonMutex::Guard guard = registry.mutex.lock();
  if (guard.poisoned()) return fail(std::string(kSettleUnavailable));
  (void)registry.registry().terminalize(target, state);
  if (!registry.registry().release_lease(target).ok()) return fail(std::string(kReleaseRefused));
  return {};
}

// Words the limit for the timeout message. 120000 ms gives "120 seconds" and 1000 ms "1 second",
// while 1500 ms stays "1500 milliseconds" because whole seconds would misstate it.
std::string seconds_text(std::chrono::milliseconds limit) {
  const long long ms = limit.count();
  if (ms % 1000 != 0) return std::to_string(ms) + (ms == 1 ? " millisecond" : " milliseconds");
  const long long s = ms / 1000;
  return std::to_string(s) + (s == 1 ? " second" : " seconds");
}

}  // namespace

Status validate_title_suggestion_input(const std::vector<std::string>& excerpts, const ProviderConfig& config) {
  if (config.safe_test_mode) return fail(std::string(kTitleInputInvalid));
  if (excerpts.empty() || excerpts.size() > kTitleExcerptsMax) return fail(std::string(kTitleInputInvalid));
  // The total needs its own check because eight excerpts of 4,000 bytes would make 32,000. Four
  // full ones reach exactly 16,000 and pass; a fifth is refused.
  size_t total = 0;
  for (const std::string& excerpt : excerpts) {
    if (is_blank(excerpt) || excerpt.size() > kTitleExcerptMaxBytes) return fail(std::string(kTitleInputInvalid));
    total += excerpt.size();
  }
  if (total > kTitleExcerptsMaxBytes) return fail(std::string(kTitleInputInvalid));
  return {};
}

std::vector<std::string> kept_title_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> kept;
  // The step is chosen in the body: two past a kept pair, one past anything else. From --model m
  // --print --thinking only --model m is kept, as --thinking has no value after it.
  for (size_t i = 0; i < args.size();) {
    const std::string& flag = args[i];
    if ((flag == "--model" || flag == "--provider" || flag == "--thinking") && i + 1 < args.size()) {
      kept.push_back(flag);
      kept.push_back(args[i + 1]);
      i += 2;
    } else {
      ++i;
    }
  }
  return kept;
}

std::vector<std::string> title_suggestion_arguments(const std::vector<std::string>& args,
                                                    const std::vector<std::filesystem::path>& extensions,
                                                    const std::vector<std::string>& excerpts) {
  std::vector<std::string> out = kept_title_arguments(args);
  for (const std::filesystem::path& extension : extensions) {
    out.push_back("--extension");
    out.push_back(extension.native());
  }
  // These flags are added after the kept pairs, and the filter has already dropped the
  // conversation's own other arguments, so the run's mode is set here alone.
  for (const char* flag : {"--print", "--no-session", "--no-tools", "--no-extensions", "--no-skills",
                           "--no-context-files", "--no-approve"}) {
    out.push_back(flag);
  }
  out.push_back("--system-prompt");
  out.push_back(std::string(kTitleSystemPrompt));
  // The instruction and the excerpts form one single argument, the last one. With excerpts A and B
  // it reads: instruction, blank line, A, blank line, B.
  std::string instruction(kTitleInstruction);
  instruction += "\n\n";
  for (size_t i = 0; i < excerpts.size(); ++i) {
    if (i > 0) instruction += "\n\n";
    instruction += excerpts[i];
  }
  out.push_back(std::move(instruction));
  return out;
}

Result<TitleRunOutput> run_title_suggestion_pi(const SpawnOptions& command, std::chrono::milliseconds limit) {
  // Taken before the spawn, so the time needed to start Pi counts towards the limit too.
  const Clock::time_point deadline = Clock::now() + limit;
  SpawnOptions options = command;
  options.stdin_mode = Stdio::Null;
  options.stdout_mode = Stdio::Pipe;
  options.stderr_mode = Stdio::Pipe;
  Result<ChildProcess> child = spawn(options);
  if (!child) return run_error(system_text(child.failure()));
  // One byte above the maximum is kept so that read_title_suggestion can tell 4,096 bytes, which
  // pass, from 4,097, which do not. Draining the rest keeps Pi from blocking on a full pipe.
  Result<CollectedOutput> collected = collect_output(*child, deadline, kTitleOutputMaxBytes + 1, OutputOverflow::Drain);
  if (!collected) return run_error(system_text(collected.failure()));
  if (collected->timed_out) return run_error("Pi did not end within " + seconds_text(limit) + " and was stopped.");
  return TitleRunOutput{collected->status, std::move(collected->output)};
}

Result<std::string> read_title_suggestion(const TitleRunOutput& run) {
  // An exit failure is refused before the output is looked at, so text printed by a failed run
  // never becomes a title.
  if (!run.status.success() || run.output.size() > kTitleOutputMaxBytes) return fail(std::string(kTitleResultInvalid));
  if (!is_valid_utf8(run.output)) return fail(std::string(kTitleNotUtf8));
  std::string_view text = trim_white_space(run.output);
  // The loops below strip each end on its own and accept mixed quotes, so a title inside double
  // and then single quotes loses both layers. Blanks left just inside the quotes are handled by
  // the normalization that follows.
  auto quote = [](char c) { return c == '"' || c == '\'' || c == '`'; };
  while (!text.empty() && quote(text.front())) text.remove_prefix(1);
  while (!text.empty() && quote(text.back())) text.remove_suffix(1);
  std::string title = normalized_conversation_title(text);
  if (!conversation_title_fits(title)) return fail(std::string(kTitleInvalid));
  return title;
}

Result<std::string> suggest_desktop_conversation_title(const TitleSuggestionContext& context,
                                                       const TitleSuggestionRequest& request) {
  // The checks up to the reservation change nothing, so they can simply return. Their order
  // decides which sentence is reported when several things are wrong.
  if (Result<std::string> id = sanitize_journey_id(request.journey_id); !id) return id.failure();
  if (Result<std::string> id = sanitize_session_id(request.conversation_id); !id) return id.failure();
  if (Status input = validate_title_suggestion_input(request.excerpts, request.config); !input) return input.failure();
  Result<std::filesystem::path> path = desktop_conversation_catalog_path(context.home, request.journey_id);
  if (!path) return path.failure();
  Result<ordered_json> catalog = load_desktop_conversation_catalog_at(*path, request.journey_id);
  if (!catalog) return catalog.failure();
  Result<EntryAuthority> entry = entry_authority(*catalog, request.journey_id, request.conversation_id);
  if (!entry) return entry.failure();

  RunTarget target;
  {
    // The block ends the guard before settle, which locks the same mutex, and before the long Pi
    // run.
    PoisonMutex::Guard guard = context.registry.mutex.lock();
    if (guard.poisoned()) return fail(std::string(kReserveUnavailable));
    auto reserved = context.registry.registry().reserve(title_run_identity(request.journey_id, *entry),
                                                        ProviderConfig(request.config));
    if (!reserved) return fail(reservation_refusal_message(reserved.refusal()));
    target = reserved.value();
  }

  Result<RuntimeChannelProfile> profile = RuntimeChannelProfile::active(context.home, context.host_runtime);
  // The thread is already reserved here, so a missing profile must settle before it is reported.
  if (!profile) {
    if (Status settled = settle(context.registry, target, TerminalState::SpawnFailed); !settled) {
      return settled.failure();
    }
    return profile.failure();
  }
  std::vector<std::string> arguments =
      title_suggestion_arguments(request.config.args, profile->pi_extensions().paths, request.excerpts);

  BoundHome& home = context.home;
  const HostRuntimeLookup& host_runtime = context.host_runtime;
  const std::chrono::milliseconds limit = context.time_limit;
  // The body captures locals by reference, `arguments` and `home` among them, so they have to
  // outlive the task; the wait for its result keeps them in place.
  Result<TitleRunOutput> run = await_task<TitleRunOutput>(
      context.blocking_pool,
      [&]() -> Result<TitleRunOutput> {
        Result<RuntimeChannelProfile> again = RuntimeChannelProfile::active(home, host_runtime);
        if (!again) return again.failure();
        Result<SpawnOptions> command = again->runtime_command("pi");
        if (!command) return command.failure();
        // The strings are moved out of `arguments`, so the body can run just once.
        for (std::string& argument : arguments) command->argv.push_back(std::move(argument));
        return run_title_suggestion_pi(*command, limit);
      },
      "Title suggestion task failed: ");

  // Completed means that Pi ran and its output was collected, even when its exit code or its text
  // is refused below. A timeout leaves `run` failed and so counts as SpawnFailed.
  const TerminalState state = run ? TerminalState::Completed : TerminalState::SpawnFailed;
  // A failed settlement is reported ahead of the run's own failure.
  if (Status settled = settle(context.registry, target, state); !settled) return settled.failure();
  if (!run) return run.failure();
  // Read after settling, so an unusable title cannot leave the thread occupied.
  return read_title_suggestion(*run);
}

}  // namespace quillmar
