/*
 * Serves the commands that load or inspect the transcript of a Pi session file. Each command takes
 * the thread, generation and session from its arguments, has that combination validated, and only
 * then reads the branch and projects it to JSON. The load commands share one helper for this,
 * while inspection reads with its own size bound and fixed failure texts. Inspection can also be
 * asked to accept a recorded generation that is no longer active, which is checked here against
 * the thread authority.
 */
#include "pi_session/transcript_commands.h"

#include <system_error>

#include "conversation_authority/thread_authority.h"
#include "home_state/home_state.h"
#include "journey_ids/journey_ids.h"
#include "pi_session/pi_session_file.h"
#include "pi_session/transcript.h"
#include "pi_session/transcript_inspection.h"
#include "runtime_channel/runtime_profile.h"
#include "support/files.h"
#include "support/json.h"
#include "support/utf8.h"

namespace quillmar {
namespace {

// Compares the caller's claims with the stored thread. A generation with no entry gets its own
// text, and a difference in any other field gives one shared mismatch text that does not say which
// field differed. The session file is compared as text, so another spelling of the same path does
// not match.
Status check_recorded_generation(const ConversationThreadAuthority& thread, std::string_view journey_id,
                                 std::string_view thread_id, uint64_t generation, std::string_view session_id,
                                 std::string_view session_file) {
  const ordered_json* generations = json_member(thread, "generations");
  const ordered_json* entry = generations != nullptr ? find_conversation_generation(*generations, generation) : nullptr;
  if (entry == nullptr) return fail(std::string(kRecordedGenerationMissing));
  if (!json_text_equals(thread, "journeyId", journey_id) || !json_text_equals(thread, "threadId", thread_id) ||
      !(json_text_equals(*entry, "status", "ready") || json_text_equals(*entry, "status", "inactive")) ||
      !json_text_equals(*entry, "piSessionId", session_id) ||
      !json_text_equals(*entry, "piSessionFile", session_file)) {
    return fail(std::string(kRecordedGenerationMismatch));
  }
  return {};
}

// Only success or failure of the sanitizers is used, and their cleaned values are discarded. The
// callers go on with the ids exactly as they were passed in, and the first id that fails decides
// the error.
Status check_ids(std::string_view journey_id, std::string_view thread_id, std::string_view session_id) {
  if (Result<std::string> id = sanitize_journey_id(journey_id); !id) return Error{id.error()};
  if (Result<std::string> id = sanitize_session_id(thread_id); !id) return Error{id.error()};
  if (Result<std::string> id = sanitize_session_id(session_id); !id) return Error{id.error()};
  return {};
}

// The authority check must stay ahead of the read, since the path comes straight from the
// command's arguments and nothing later ties it to the thread.
Result<std::vector<PiBranchEntry>> branch_of_command(CommandCall& call) {
  const std::string& session_file = call.args.string("sessionFile");
  Status authority = validate_conversation_session_authority(
      call.app, call.args.string("journeyId"), call.args.string("threadId"), call.args.integer("generation"),
      call.args.string("sessionId"), session_file);
  if (!authority) return Error{authority.error()};
  Result<std::string> text = read_dedicated_pi_session_text(session_file);
  if (!text) return Error{text.error()};
  return project_active_pi_branch(*text);
}

}  // namespace

// The link is resolved first and the bounded read gets the resolved target. Messages built here
// name the path as given, while a failure of the read itself keeps the reader's own text.
Result<std::string> read_dedicated_pi_session_text(const std::filesystem::path& path) {
  std::error_code ec;
  // `canonical` needs the path to exist, so a missing file already fails here and not in the read.
  std::filesystem::path target = std::filesystem::canonical(path, ec);
  if (ec) return fail("Could not read " + path.string() + ": " + ec.message() + ".");
  Result<std::string> text = read_bounded_file(target, kTranscriptSessionMaxBytes);
  if (!text) return text;
  if (!is_valid_utf8(*text)) return fail("Could not read " + path.string() + ": the text is not valid UTF-8.");
  return text;
}

// A branch without a completed turn gives an empty array, not an error. The turns come out in
// branch order.
Result<ordered_json> load_dedicated_pi_transcript_command(CommandCall& call) {
  Result<std::vector<PiBranchEntry>> branch = branch_of_command(call);
  if (!branch) return Error{branch.error()};
  ordered_json out = ordered_json::array();
  for (const DedicatedPiTranscriptTurn& turn : project_complete_pi_transcript_from_branch(*branch)) {
    out.push_back(to_ordered_json(turn));
  }
  return out;
}

// Includes user entries that never got a complete answer, so it can return more items than the
// transcript command does for the same branch.
Result<ordered_json> load_dedicated_pi_user_entries_command(CommandCall& call) {
  Result<std::vector<PiBranchEntry>> branch = branch_of_command(call);
  if (!branch) return Error{branch.error()};
  ordered_json out = ordered_json::array();
  for (const DedicatedPiUserEntry& entry : project_dedicated_pi_user_entries(*branch)) {
    out.push_back(to_ordered_json(entry));
  }
  return out;
}

namespace {

// The bounded read of the inspected file, then `project` of its text. A
// projection that succeeds proves the text UTF-8: every line passed the
// strict reader, and the line breaks are ASCII. So the full check runs only
// to tell a text that is not UTF-8 from a malformed session.
template <typename Project>
auto read_inspected_text(const std::filesystem::path& path, Project&& project) -> decltype(project(std::string())) {
  // Starts as Io, so a failure the reader does not classify is reported as unavailable and not as
  // a broken bound.
  ReadFailure failure = ReadFailure::Io;
  Result<std::string> text = read_bounded_file(path, kInspectionMaxBytes, &failure);
  if (!text) {
    // A path that is not a regular file shares the text used for one that is too large. Other read
    // failures count as unavailable.
    const bool bound = failure == ReadFailure::NotRegularFile || failure == ReadFailure::TooLarge;
    return fail(std::string(bound ? kInspectedJsonlBound : kInspectedJsonlUnavailable));
  }
  auto projected = project(*text);
  if (!projected && !is_valid_utf8(*text)) return fail(std::string(kInspectedJsonlUnavailable));
  return projected;
}

}  // namespace

Result<std::vector<PiBranchEntry>> read_inspected_pi_branch(const std::filesystem::path& path) {
  return read_inspected_text(path, [](std::string_view text) { return project_active_pi_branch(text); });
}

// The same scope goes to the projection and to the inspection, which must agree on which entries
// the branch holds.
Result<DedicatedPiTranscriptInspection> read_inspected_pi_transcript(const std::filesystem::path& path,
                                                                     PiTranscriptScope scope) {
  // The text is released before the inspection builds its records.
  Result<std::vector<PiBranchEntry>> branch = read_inspected_text(
      path, [scope](std::string_view text) { return project_pi_branch_for_inspection(text, scope); });
  if (!branch) return Error{branch.error()};
  return inspect_pi_transcript_branch(std::move(*branch), scope);
}

// Checks run in a fixed order and the first failure is returned: ids, session file, state folder,
// thread authority, channel, then the generation entry. The ids come first because they are used
// to load the thread. An inactive generation passes as well as a ready one, as long as its
// recorded session id and file match.
Status validate_recorded_generation_authority(App& app, std::string_view journey_id, std::string_view thread_id,
                                              uint64_t generation, std::string_view session_id,
                                              std::string_view session_file) {
  if (Status ids = check_ids(journey_id, thread_id, session_id); !ids) return ids;
  if (Status file = validate_pi_session_file(app, session_file, session_id); !file) return file;
  Result<std::filesystem::path> state = home_state_dir(app);
  if (!state) return fail("Could not resolve app data directory: " + state.error());
  Result<ConversationThreadAuthority> thread = load_conversation_thread_authority_at(*state, journey_id, thread_id);
  if (!thread) return Error{thread.error()};
  if (Status channel = validate_thread_runtime_channel(*thread); !channel) return channel;
  return check_recorded_generation(*thread, journey_id, thread_id, generation, session_id, session_file);
}

// Follows the same order with the folders and the channel supplied by the caller, so there is no
// state folder to resolve. A step added to one form needs adding to the other, since only the id
// check and the generation comparison are shared.
Status validate_recorded_generation_authority_at(const std::filesystem::path& home_state,
                                                 const std::filesystem::path& pi_sessions_root,
                                                 RuntimeChannel channel, std::string_view journey_id,
                                                 std::string_view thread_id, uint64_t generation,
                                                 std::string_view session_id, std::string_view session_file) {
  if (Status ids = check_ids(journey_id, thread_id, session_id); !ids) return ids;
  if (Status file = validate_pi_session_file_at(session_file, session_id, pi_sessions_root, home_state); !file) {
    return file;
  }
  Result<ConversationThreadAuthority> thread = load_conversation_thread_authority_at(home_state, journey_id, thread_id);
  if (!thread) return Error{thread.error()};
  if (Status matches = validate_record_runtime_channel(channel, *thread); !matches) return matches;
  return check_recorded_generation(*thread, journey_id, thread_id, generation, session_id, session_file);
}

Result<ordered_json> inspect_dedicated_pi_transcript_command(CommandCall& call) {
  // The scope is parsed before the other arguments are used, so a bad scope is reported ahead of
  // an authority failure.
  Result<PiTranscriptScope> scope = parse_pi_transcript_scope(call.args.optional_string("scope"));
  if (!scope) return Error{scope.error()};
  const std::string& journey_id = call.args.string("journeyId");
  const std::string& thread_id = call.args.string("threadId");
  const uint64_t generation = call.args.integer("generation");
  const std::string& session_id = call.args.string("sessionId");
  const std::string& session_file = call.args.string("sessionFile");
  // Leaving the argument out means false, so the recorded generation check has to be asked for
  // explicitly.
  const bool recorded = call.args.optional_boolean("allowInactiveGeneration").value_or(false);
  Status authority =
      recorded ? validate_recorded_generation_authority(call.app, journey_id, thread_id, generation, session_id,
                                                        session_file)
               : validate_conversation_session_authority(call.app, journey_id, thread_id, generation, session_id,
                                                         session_file);
  if (!authority) return Error{authority.error()};

  // Reached only after one of the two authority checks has passed for this same session file.
  Result<DedicatedPiTranscriptInspection> inspection = read_inspected_pi_transcript(session_file, *scope);
  if (!inspection) return Error{inspection.error()};
  return to_ordered_json(std::move(*inspection));
}

}  // namespace quillmar
