/*
 * Turns session files on disk into text or branches, and checks that a recorded generation agrees
 * with the ids and the file a caller names. The whole-file reads share one path: a bounded read,
 * the torn tail cut off, then a projection of the rest. The dedicated reads resolve the path first
 * and pass on the system's own text on failure, while the inspected reads take the path as given
 * and answer an unreadable file with fixed sentences. Both authority checks run ids, session file,
 * thread record, runtime channel and generation in that order, and the first failure ends them.
 */
#include "pi_session/transcript_reads.h"

#include <system_error>

#include "conversation_authority/thread_authority.h"
#include "home_state/home_state.h"
#include "journey_ids/journey_ids.h"
#include "pi_session/branch_file.h"
#include "pi_session/session_tail.h"
#include "pi_session/transcript.h"
#include "pi_session/transcript_inspection.h"
#include "pi_session_file/pi_session_file.h"
#include "runtime_channel/runtime_profile.h"
#include "support/files.h"
#include "support/json.h"
#include "support/utf8.h"

namespace quillmar {
namespace {

// A thread without a "generations" member counts as a missing generation, not as a mismatch, since
// the lookup then has no entry to return.
Status check_recorded_generation(const ConversationThreadAuthority& thread, std::string_view journey_id,
                                 std::string_view thread_id, uint64_t generation, std::string_view session_id,
                                 std::string_view session_file) {
  const ordered_json* generations = json_member(thread, "generations");
  const ordered_json* entry = generations != nullptr ? find_conversation_generation(*generations, generation) : nullptr;
  if (entry == nullptr) return fail(std::string(kRecordedGenerationMissing));
  // The thread's own ids are compared as well as the entry's fields, so a record that names
  // another journey or thread than the one asked for is refused. The session file is compared as
  // the text the caller passed, not as a resolved path.
  if (!json_text_equals(thread, "journeyId", journey_id) || !json_text_equals(thread, "threadId", thread_id) ||
      !(json_text_equals(*entry, "status", "ready") || json_text_equals(*entry, "status", "inactive")) ||
      !json_text_equals(*entry, "piSessionId", session_id) ||
      !json_text_equals(*entry, "piSessionFile", session_file)) {
    return fail(std::string(kRecordedGenerationMismatch));
  }
  return {};
}

// Only whether each sanitizer accepts its id matters here; the text it returns is not used. With
// several bad ids the journey's failure is reported before the thread's, and the thread's before
// the session's.
Status check_ids(std::string_view journey_id, std::string_view thread_id, std::string_view session_id) {
  if (Result<std::string> id = sanitize_journey_id(journey_id); !id) return id.failure();
  if (Result<std::string> id = sanitize_session_id(thread_id); !id) return id.failure();
  if (Result<std::string> id = sanitize_session_id(session_id); !id) return id.failure();
  return {};
}

}  // namespace

Result<std::string> read_dedicated_pi_session_text(const std::filesystem::path& path) {
  std::error_code ec;
  // Resolving needs the file to exist, so a missing file or a broken link ends here with the
  // system's error. The bounded read then gets a path without links.
  std::filesystem::path target = std::filesystem::canonical(path, ec);
  if (ec) return Error{system_text(ec.value()), ErrorKind::Io, ec.value()};
  Result<std::string> text = read_bounded_file(target, kTranscriptSessionMaxBytes);
  if (!text) {
    const Error& failed = text.failure();
    // The text is replaced by the system's words alone, but kind, OS error and step are carried
    // over so that callers can still tell failures apart.
    return Error{system_text(failed), failed.kind, failed.os_error, failed.step};
  }
  // The session, without its torn tail.
  text->resize(pi_session_length(*text));
  // This must follow the cut above: a write that stopped inside a multi-byte character would
  // otherwise make the whole session fail. The message names the path as given, not the resolved
  // one.
  if (!is_valid_utf8(*text)) return fail(path.string() + " is not valid UTF-8.");
  return text;
}

// Tries the branch reader first and drops its failure, because the whole read below runs again
// from the start and finds the words for it. A failing file is therefore read twice, a good one
// once.
Result<std::vector<PiBranchEntry>> read_dedicated_pi_branch_texts(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::canonical(path, ec);
  if (!ec) {
    Result<std::vector<PiBranchEntry>> branch = read_active_pi_branch_texts(target, kTranscriptSessionMaxBytes);
    if (branch) return branch;
  }
  // The whole read gives a failure, or a file that is not UTF-8, in its own
  // words, and a malformed session its error.
  Result<std::string> text = read_dedicated_pi_session_text(path);
  if (!text) return text.failure();
  // Reached when the first reader failed although the text can be read: a malformed session gets
  // its error here, and a file that was mended between the two reads still gives its branch.
  return project_active_pi_branch_texts(*text);
}

namespace {

// The bounded read of the inspected file, then `project` of its text. A
// projection that succeeds proves the text UTF-8: every line passed the
// strict reader, and the line breaks are ASCII. So the full check runs only
// to tell a text that is not UTF-8 from a malformed session.
template <typename Project>
auto read_inspected_text(const std::filesystem::path& path, Project&& project) -> decltype(project(std::string())) {
  Result<std::string> text = read_bounded_file(path, kInspectionMaxBytes);
  if (!text) {
    const ErrorKind why = text.failure().kind;
    const bool bound = why == ErrorKind::NotRegularFile || why == ErrorKind::TooLarge;
    return fail(std::string(bound ? kInspectedJsonlBound : kInspectedJsonlUnavailable));
  }
  text->resize(pi_session_length(*text));  // the session, without its torn tail
  // `project` sees the text only during this call, and the text is gone when the function returns.
  // What it returns must own its strings and hold no view into the text.
  auto projected = project(*text);
  // Encoding is tested before the search for a bad line, so a text that has both troubles is
  // reported as unavailable, without a line number.
  if (!projected && !is_valid_utf8(*text)) return fail(std::string(kInspectedJsonlUnavailable));
  // A bad line inside names where it is, for the person who must mend it.
  if (!projected && projected.error() == kPiSessionJsonlInvalid) {
    // Only this one error is made more precise. When no bad line is found, and for every other
    // projection error, the projection's own failure is returned unchanged.
    if (std::optional<uint64_t> line = first_invalid_pi_session_line(*text)) {
      return fail(invalid_pi_session_line_text(*line, path));
    }
  }
  return projected;
}

}  // namespace

Result<std::vector<PiBranchEntry>> read_inspected_pi_branch(const std::filesystem::path& path) {
  return read_inspected_text(path, [](std::string_view text) { return project_active_pi_branch(text); });
}

Result<DedicatedPiTranscriptInspection> read_inspected_pi_transcript(const std::filesystem::path& path,
                                                                     PiTranscriptScope scope) {
  // The text is released before the inspection builds its records.
  Result<std::vector<PiBranchEntry>> branch = read_inspected_text(
      path, [scope](std::string_view text) { return project_pi_branch_for_inspection(text, scope); });
  if (!branch) return branch.failure();
  // The scope here must be the one the branch was projected with above, so both steps take the
  // same argument. The branch is moved, not copied, as it may be large.
  return inspect_pi_transcript_branch(std::move(*branch), scope);
}

Status validate_recorded_generation_authority(BoundHome& home, std::string_view journey_id, std::string_view thread_id,
                                              uint64_t generation, std::string_view session_id,
                                              std::string_view session_file) {
  // The ids are checked before they are used to find a record.
  if (Status ids = check_ids(journey_id, thread_id, session_id); !ids) return ids;
  if (Status file = validate_pi_session_file(home, session_file, session_id); !file) return file;
  const Result<std::filesystem::path>& state = home.state_dir();
  if (!state) return reworded(state.failure(), "Could not resolve app data directory: " + state.error());
  Result<ConversationThreadAuthority> thread = load_conversation_thread_authority_at(*state, journey_id, thread_id);
  if (!thread) return thread.failure();
  if (Status channel = validate_thread_runtime_channel(home, *thread); !channel) return channel;
  return check_recorded_generation(*thread, journey_id, thread_id, generation, session_id, session_file);
}

Status validate_recorded_generation_authority_at(const std::filesystem::path& home_state,
                                                 const std::filesystem::path& pi_sessions_root, RuntimeChannel channel,
                                                 std::string_view journey_id, std::string_view thread_id,
                                                 uint64_t generation, std::string_view session_id,
                                                 std::string_view session_file) {
  if (Status ids = check_ids(journey_id, thread_id, session_id); !ids) return ids;
  // Mind the argument order: this call takes the sessions root before the home state, while the
  // enclosing function takes them the other way round. Both are paths, so a swap would compile.
  if (Status file = validate_pi_session_file_at(session_file, session_id, pi_sessions_root, home_state); !file) {
    return file;
  }
  Result<ConversationThreadAuthority> thread = load_conversation_thread_authority_at(home_state, journey_id, thread_id);
  if (!thread) return thread.failure();
  if (Status matches = validate_record_runtime_channel(channel, *thread); !matches) return matches;
  return check_recorded_generation(*thread, journey_id, thread_id, generation, session_id, session_file);
}

}  // namespace quillmar
