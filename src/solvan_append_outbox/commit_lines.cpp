/*
 * Recovers the Solvan events of one turn from Pi's session logs. The environment and the runtime
 * root give the session folder, the session id picks the most recently modified log in it, and
 * each line of that log is either projected to a compact JSON event or skipped. Events are rebuilt
 * from named members instead of being copied, so other content of a log entry does not reach the
 * caller. A folder or log that does not exist yet gives an empty list, while one that cannot be
 * read is a failure.
 */
#include "solvan_append_outbox/commit_lines.h"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "runtime_channel/runtime_profile.h"
#include "solvan_append_outbox/side_logs.h"
#include "support/files.h"
#include "support/gcc_quirks.h"
#include "support/json.h"
#include "support/utf8.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

constexpr size_t kReplayTextMaxBytes = 4096;
constexpr size_t kPersonaMaxBytes = 128;

// A string member of 1 to 4,096 bytes.
const std::string* short_text(const ordered_json& value, std::string_view key) {
  const std::string* text = json_text_member(value, key);
  return text != nullptr && !text->empty() && text->size() <= kReplayTextMaxBytes ? text : nullptr;
}

// Lower-case ASCII letters, digits and "-" pass: "guide-2" is accepted, "Guide" and "guide_2" are
// not.
bool valid_persona(const std::string* persona) {
  if (persona == nullptr || persona->empty() || persona->size() > kPersonaMaxBytes) return false;
  for (char c : *persona) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// The six members copied first must exist, as the const operator[] requires;
// project_solvan_commit_event has compared each of them before calling. The others are optional:
// one that is missing, empty, too long or of the wrong type is left out, not shortened, and the
// event is still made.
ordered_json commit_event(const ordered_json& data) {
  ordered_json event = {{"type", data["type"]},     {"schemaVersion", data["schemaVersion"]},
                        {"turnId", data["turnId"]}, {"runId", data["runId"]},
                        {"phase", data["phase"]},   {"status", data["status"]}};
  for (const char* key : {"solvanConversationId", "solvanMessageId", "reasonCode", "piUserEntryId"}) {
    if (const std::string* text = short_text(data, key)) event[key] = *text;
  }
  if (std::optional<uint64_t> count = json_non_negative_integer(json_member(data, "solvanMessageCount"))) {
    event["solvanMessageCount"] = *count;
  }
  // Evidence is filtered member by member in the same way; an object with nothing usable in it
  // still gives an empty "piEvidence", whereas a value that is not an object gives none.
  const ordered_json* evidence = json_member(data, "piEvidence");
  if (evidence != nullptr && evidence->is_object()) {
    ordered_json kept = ordered_json::object();
    for (const char* key : {"userEntryId", "assistantEntryId", "leafEntryId", "sessionFile"}) {
      if (const std::string* text = short_text(*evidence, key)) kept[key] = *text;
    }
    if (std::optional<uint64_t> count = json_non_negative_integer(json_member(*evidence, "entryCount"))) {
      kept["entryCount"] = *count;
    }
    event["piEvidence"] = std::move(kept);
  }
  return event;
}

// The modification time of `path` itself, a link's own included; the
// earliest time when it cannot be read.
struct timespec modified(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return st.st_mtim;
}

// Nanoseconds count when the seconds are equal: 10 s 4 ns is earlier than 10 s 5 ns. Equal times
// give true.
bool later_or_same(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

}  // namespace

std::optional<std::string> process_environment(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy. A
  // variable set to nothing gives an empty string, not an absence.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<fs::path> expand_home_path(const fs::path& value, const EnvironmentLookup& env) {
  std::string text = lossy_utf8(value.native());
  // "~" alone or before a slash is expanded; a form such as "~other/logs" comes back unchanged,
  // and so does any path without a tilde, even when HOME is unset.
  if (text != "~" && !text.starts_with("~/")) return value;
  std::optional<std::string> home = env("HOME");
  if (!home) return fail(std::string(kPiSessionsHomeUnexpandable));
  if (text == "~") return fs::path(*home);
  // Repeated prefixes collapse: with HOME as "/home/u", "~/~/logs" becomes "/home/u/logs".
  std::string_view rest = text;
  while (rest.starts_with("~/")) rest.remove_prefix(2);
  return fs::path(*home) / fs::path(std::string(rest));
}

// Leading separators are dropped before the rest are replaced, so "/srv/a:b" becomes "--srv-a-b--"
// and "/" alone becomes "----".
std::string pi_session_folder_name(const fs::path& root) {
  std::string text = lossy_utf8(root.native());
  size_t first = text.find_first_not_of("/\\");
  text = first == std::string::npos ? std::string() : text.substr(first);
  for (char& c : text) {
    if (c == '/' || c == '\\' || c == ':') c = '-';
  }
  return "--" + text + "--";
}

// The first variable that is set wins. PI_CODING_AGENT_SESSION_DIR is the session folder itself,
// with no subfolder for the root; the other two lead to an agent folder, below which the root's
// own name is added. With HOME as "/home/u" and the root "/srv/solvan", the result is
// "/home/u/.pi/agent/sessions/--srv-solvan--".
Result<fs::path> pi_solvan_session_folder(const fs::path& runtime_root, const EnvironmentLookup& env) {
  if (std::optional<std::string> sessions = env("PI_CODING_AGENT_SESSION_DIR")) return expand_home_path(*sessions, env);
  fs::path agent;
  if (std::optional<std::string> dir = env("PI_CODING_AGENT_DIR")) {
    Result<fs::path> expanded = expand_home_path(*dir, env);
    if (!expanded) return expanded.failure();
    agent = *expanded;
  } else if (std::optional<std::string> home = env("HOME")) {
    agent = fs::path(*home) / ".pi" / "agent";
  } else {
    return fail(std::string(kPiSessionsHomeUnresolved));
  }
  return agent / "sessions" / pi_session_folder_name(runtime_root);
}

// An absent result means "not an event of this turn" and is no error: a log also holds other
// entries, and a line that does not parse is passed over like them.
std::optional<std::string> project_solvan_commit_event(std::string_view line, const TurnCorrelation& correlation) {
  Result<ordered_json> entry = parse_strict_json(line);
  if (!entry || !json_text_equals(*entry, "type", "custom")) return std::nullopt;
  const std::string* custom = json_text_member(*entry, "customType");
  const ordered_json* data = json_member(*entry, "data");
  if (custom == nullptr || data == nullptr) return std::nullopt;
  // One session log can span several turns and runs, so both ids must match before the entry's
  // kind is looked at.
  if (!json_text_equals(*data, "schemaVersion", "0.1.0") || !json_text_equals(*data, "turnId", correlation.turn_id) ||
      !json_text_equals(*data, "runId", correlation.run_id)) {
    return std::nullopt;
  }
  if (*custom == "quillmar_solvan_commit") {
    if (!json_text_equals(*data, "type", "solvan_commit")) return std::nullopt;
    if (!json_text_equals(*data, "phase", "user") && !json_text_equals(*data, "phase", "assistant"))
      return std::nullopt;
    if (!json_text_equals(*data, "status", "committed") && !json_text_equals(*data, "status", "failed")) {
      return std::nullopt;
    }
    return write_compact(sorted_keys(commit_event(*data)));
  }
  if (*custom == "quillmar_solvan_context") {
    // The persona is the one value taken from the entry; the rest are constants or correlation
    // values that the entry has to match.
    const std::string* persona = json_text_member(*data, "persona");
    if (!json_text_equals(*data, "type", "solvan_context") ||
        !json_text_equals(*data, "journeyId", correlation.journey_id) || !json_text_equals(*data, "mode", "solvan") ||
        !valid_persona(persona)) {
      return std::nullopt;
    }
    // ordered_json keeps insertion order, so the members are listed alphabetically here to match
    // the sorted output of the commit branch; a new member belongs at its sorted place.
    ordered_json event = {{"journeyId", correlation.journey_id},
                          {"mode", "solvan"},
                          {"persona", *persona},
                          {"runId", correlation.run_id},
                          {"schemaVersion", "0.1.0"},
                          {"turnId", correlation.turn_id},
                          {"type", "solvan_context"}};
    return write_compact(event);
  }
  return std::nullopt;
}

Result<std::vector<std::string>> read_solvan_commit_events_in(const fs::path& folder, std::string_view session_id,
                                                              const TurnCorrelation& correlation) {
  std::error_code error;
  fs::directory_iterator listing(folder, error);
  std::vector<std::string> events;
  // Pi makes the folder with its first log there: none yet is no evidence.
  if (error == std::errc::no_such_file_or_directory) return events;
  if (error) return fail("Could not read Pi session directory: " + system_text(error.value()));
  QUILLMAR_GCC12_STRING_BUILDING_BEGIN
  const std::string suffix = "_" + std::string(session_id) + ".jsonl";
  QUILLMAR_GCC12_STRING_BUILDING_END
  std::optional<fs::path> chosen;
  struct timespec newest {};
  for (; listing != fs::directory_iterator(); listing.increment(error)) {
    if (error) break;
    const fs::path& path = listing->path();
    // The underscore in the suffix keeps a session id from matching the tail of a longer one: for
    // "12", "a_12.jsonl" is taken and "a_312.jsonl" is not.
    if (!lossy_utf8(path.filename().native()).ends_with(suffix)) continue;
    struct timespec when = modified(path);
    // The first match is taken whatever its time, even when that could not be read. Between equal
    // times the one listed later wins, and directory order is unspecified.
    if (!chosen || later_or_same(when, newest)) {
      chosen = path;
      newest = when;
    }
  }
  if (!chosen) return events;
  Result<std::string> text = read_bounded_file(*chosen, kCommitLogMaxBytes);
  if (!text) return fail("Could not read the mapped Pi session: " + system_text(text.failure()));
  // Checked for the whole log: one invalid byte fails the read, even on a line of another turn.
  if (!is_valid_utf8(*text)) return fail("Could not read the mapped Pi session: " + system_text(EILSEQ));
  for (std::string_view line : text_lines(*text)) {
    // Events keep the order of their lines in the log.
    if (std::optional<std::string> event = project_solvan_commit_event(line, correlation)) {
      events.push_back(std::move(*event));
    }
  }
  return events;
}

Result<std::vector<std::string>> read_latest_pi_solvan_commit_events(BoundHome& home, std::string_view session_id,
                                                                     const TurnCorrelation& correlation,
                                                                     const EnvironmentLookup& env) {
  // The session folder's name is derived from this path, so it has to be the bound home's
  // canonical root; another spelling of the same folder would lead to a different name.
  Result<fs::path> root = solvan_runtime_root(home);
  if (!root) return root.failure();
  Result<fs::path> folder = pi_solvan_session_folder(*root, env);
  if (!folder) return folder.failure();
  return read_solvan_commit_events_in(*folder, session_id, correlation);
}

}  // namespace quillmar
