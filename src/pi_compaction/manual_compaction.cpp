/*
 * Runs a short-lived Pi child that is sent one compact request and is read for one answer. The
 * session file is mended and anchored before the child starts, since Pi will append to it.
 * Standard output is read on the calling thread and standard error on a second one, both bounded
 * by the same deadline as the wait for the exit. Seeing the answer closes Pi's input, which lets
 * it end; a child that does not end in time is killed with its group. An answer, once read,
 * decides the result whatever the exit was.
 */
#include "pi_compaction/manual_compaction.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "journey_workspace/turn_folder.h"
#include "pi_command/provider_config.h"
#include "pi_command/turn_command.h"
#include "pi_rpc/rpc_lines.h"
#include "pi_session/session_tail.h"
#include "platform/process.h"
#include "runtime_channel/runtime_profile.h"
#include "support/unicode.h"
#include "support/utf8.h"

namespace quillmar {
namespace {

constexpr size_t kReadChunk = 8 * 1024;
// A longer line of Pi's output ends the reading, as a read error does.
constexpr size_t kMaxOutputLine = 64ull * 1024 * 1024;

constexpr const char* kWorkerStopped = "The compaction worker stopped unexpectedly.";
constexpr const char* kNoResponse = "Pi did not return a compaction response.";

// Says nothing of success: a refusal is a compact response too. Events and responses to other
// commands do not match and are passed over.
bool is_compact_response(const ordered_json& value) {
  if (!value.is_object()) return false;
  auto type = value.find("type");
  auto command = value.find("command");
  return type != value.end() && *type == "response" && command != value.end() && *command == "compact";
}

// Accepts non-negative integers only: 1200 is returned, while -1, 1200.5 and "1200" count as
// absent.
std::optional<uint64_t> unsigned_member(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

using Clock = std::chrono::steady_clock;

// TimedOut is kept apart from Failed because it makes run_manual_compaction kill the child without
// waiting, whereas after Failed the child may still end by itself.
enum class Readiness { Ready, TimedOut, Failed };

// Waits until `fd` can be read (data, end or error) or `deadline` passes.
Readiness wait_readable(int fd, Clock::time_point deadline) {
  for (;;) {
    // Computed anew on each pass, so interrupted polls do not stretch the deadline. The cast
    // rounds down: less than one millisecond left counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Readiness::TimedOut;
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of at most a second: with 2500 ms left it polls for 1000, 1000 and about
    // 500. The cap also keeps a long deadline within the range of int.
    int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Readiness::Failed;
    if (ready > 0) return Readiness::Ready;
  }
}

// All of standard error until its end or `deadline`; a read error keeps what
// came before it; text that is not UTF-8 reads as empty.
std::string read_all_stderr(int fd, Clock::time_point deadline) {
  std::string text;
  char buffer[kReadChunk];
  while (wait_readable(fd, deadline) == Readiness::Ready) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  // Checked on the whole text, because a character may be split between two chunks.
  return is_valid_utf8(text) ? text : std::string();
}

// Both members can be set at once: Pi answered but kept its output open past the deadline.
struct StdoutReading {
  std::optional<std::string> response;  // the first compact response line
  bool timed_out = false;
};

// Reads Pi's standard output to its end. Input is closed as soon as the
// response line is seen, so that Pi ends; later lines are read and dropped.
// A read error ends the reading; an invalid line ends the looking (the rest
// is still drained, so Pi is never left blocked on a full pipe).
StdoutReading read_stdout(ChildProcess& child, Clock::time_point deadline) {
  StdoutReading reading;
  const int fd = child.stdout_fd();
  bool looking = true;
  std::string pending;
  char buffer[kReadChunk];
  auto take_line = [&](std::string_view line) {
    if (!looking) return;
    if (!is_valid_utf8(line)) {
      looking = false;
      child.close_stdin();
      return;
    }
    Result<ordered_json> value = parse_written_json(line);
    // Other JSON and lines that do not parse are skipped and the search goes on, unlike text that
    // is not UTF-8.
    if (!value || !is_compact_response(*value)) return;
    // Copied, because the line points into the pending buffer, which is erased after the loop.
    reading.response = std::string(line);
    looking = false;
    child.close_stdin();
  };
  for (;;) {
    Readiness ready = wait_readable(fd, deadline);
    if (ready == Readiness::TimedOut) {
      reading.timed_out = true;
      return reading;
    }
    if (ready == Readiness::Failed) return reading;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return reading;
    if (n == 0) {
      // A last line without a line break still counts as a line.
      if (!pending.empty()) take_line(pending);
      return reading;
    }
    if (!looking) continue;
    pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    // Takes the complete lines and stops at the answer. With "a\nb\nc" pending, "a" and "b" are
    // taken, start ends at 4 and the erase leaves "c" for the next read.
    for (size_t end; looking && (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      take_line(std::string_view(pending).substr(start, end - start));
    }
    pending.erase(0, start);
    if (!looking) pending.clear();
    // The complete lines are gone by now, so this measures the unfinished line alone.
    if (pending.size() > kMaxOutputLine) return reading;
  }
}

// The last line of `text` that is not blank, trimmed.
std::optional<std::string> last_nonblank_line(std::string_view text) {
  std::optional<std::string> last;
  size_t start = 0;
  // The "<=" lets a start equal to the size give one empty last line, after which start passes the
  // size and the loop ends. "boom\n at x \n\n" gives "at x"; blank text gives nothing.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim_white_space(text.substr(start, end - start));
    if (!line.empty()) last = std::string(line);
    start = end + 1;
  }
  return last;
}

}  // namespace

ordered_json to_ordered_json(const PiCompactionResult& result) {
  ordered_json out = ordered_json::object();
  out["summary"] = result.summary;
  out["firstKeptEntryId"] = result.first_kept_entry_id;
  // An unknown count is written as null, so the key is there either way.
  out["tokensBefore"] = result.tokens_before ? ordered_json(*result.tokens_before) : ordered_json(nullptr);
  out["estimatedTokensAfter"] =
      result.estimated_tokens_after ? ordered_json(*result.estimated_tokens_after) : ordered_json(nullptr);
  return out;
}

// Instructions that are empty or blank are left out. " keep names " gives
// {"customInstructions":"keep names","type":"compact"} and a line break, which ends the request;
// JSON escapes line breaks inside the instructions, so the request stays one line.
std::string compaction_request_line(const std::optional<std::string>& custom_instructions) {
  ordered_json request = ordered_json::object();
  if (custom_instructions) {
    std::string_view trimmed = trim_white_space(*custom_instructions);
    if (!trimmed.empty()) request["customInstructions"] = std::string(trimmed);
  }
  request["type"] = "compact";
  return write_compact(request) + "\n";
}

// The rpc mode is forced in raw mode too, because the request goes over standard input. Configured
// "-p" "--session" "old" "--model" "m" becomes "--model" "m" "--mode" "rpc" "--session" with the
// given file, followed by the flags below.
std::vector<std::string> compaction_args(const ProviderConfig& config, const std::string& session_file,
                                         const std::vector<std::filesystem::path>& extensions) {
  std::vector<std::string> args = solvan_rpc_args(remove_provider_session_args(config.args));
  args.push_back("--session");
  args.push_back(session_file);
  args = remove_approval_args(args);
  for (const char* arg : {"--no-tools", "--no-skills", "--no-prompt-templates", "--no-context-files", "--no-approve"}) {
    args.emplace_back(arg);
  }
  // Raw mode gets neither the switch nor the list, so extensions are then left to Pi and the
  // configured arguments.
  if (turn_mode(config) == TurnMode::Solvan) {
    args.emplace_back("--no-extensions");
    for (const std::filesystem::path& path : extensions) {
      args.emplace_back("--extension");
      args.push_back(lossy_utf8(path.native()));
    }
  }
  return args;
}

Result<PiCompactionResult> parse_pi_compaction_response(std::string_view text) {
  // The first compact response met here settles the result, even when it is a refusal or
  // incomplete; no other is tried after it.
  for (const ordered_json& response : json_lines_last_first(text)) {
    if (!is_compact_response(response)) continue;
    auto success = response.find("success");
    // A missing "success", or one that is not a boolean, counts as a refusal.
    if (success == response.end() || !success->is_boolean() || !success->get<bool>()) {
      auto error = response.find("error");
      std::string reason =
          error != response.end() && error->is_string() ? error->get<std::string>() : "no reason given";
      return fail("Pi refused to compact: " + reason);
    }
    auto data = response.find("data");
    if (data == response.end()) return fail("Pi compaction response has no data.");
    PiCompactionResult result;
    auto summary = data->is_object() ? data->find("summary") : data->end();
    // The order of the tests matters: get_ref is reached only once the summary is known to exist
    // and to be a string.
    if (!data->is_object() || summary == data->end() || !summary->is_string() ||
        is_blank(summary->get_ref<const std::string&>())) {
      return fail("Pi compaction response has no summary.");
    }
    result.summary = summary->get<std::string>();
    auto kept = data->find("firstKeptEntryId");
    if (kept == data->end() || !kept->is_string() || kept->get_ref<const std::string&>().empty()) {
      return fail("Pi compaction response has no retained-tail authority.");
    }
    result.first_kept_entry_id = kept->get<std::string>();
    // The counts are optional: a missing or odd one leaves the field empty and does not fail the
    // compaction.
    result.tokens_before = unsigned_member(*data, "tokensBefore");
    result.estimated_tokens_after = unsigned_member(*data, "estimatedTokensAfter");
    return result;
  }
  return fail(kNoResponse);
}

Result<PiCompactionResult> run_manual_compaction(BoundHome& home, const ProviderConfig& config,
                                                 const std::filesystem::path& session_file,
                                                 const std::optional<std::string>& custom_instructions,
                                                 const std::filesystem::path& working_folder,
                                                 std::chrono::milliseconds time_limit) {
  Result<RuntimeChannelProfile> profile = RuntimeChannelProfile::active(home);
  if (!profile) return profile.failure();
  // Pi appends the compaction: a line a stopped Pi left unfinished is cut
  // off first, so that the new line does not join it.
  if (Result<uint64_t> cut = cut_pi_session_torn_tail(session_file, UINT64_MAX);
      !cut && cut.failure().kind != ErrorKind::NotFound) {
    // A session file that does not exist passes, having no line to cut; other failures stop here,
    // before Pi can write.
    return reworded(cut.failure(), "Could not cut the unfinished last line off the Pi session file: " + cut.error());
  }
  if (Result<bool> anchored = anchor_session_cwd(session_file, working_folder); !anchored) {
    return anchored.failure();
  }

  std::vector<std::filesystem::path> extensions;
  // Only the paths are used; warnings of the extension lookup are not reported from here.
  if (turn_mode(config) == TurnMode::Solvan) extensions = profile->pi_extensions().paths;
  SpawnOptions command = pi_turn_command(config.command, compaction_args(config, session_file.native(), extensions),
                                         *profile, working_folder);
  command.stdin_mode = Stdio::Pipe;
  command.stdout_mode = Stdio::Pipe;
  command.stderr_mode = Stdio::Pipe;

  // From here an early return drops the child, which kills its group.
  Result<ChildProcess> child = spawn(command);
  if (!child) return fail("Could not start local Pi command '" + config.command + "': " + system_text(child.failure()));
  if (Status wrote = child->write_stdin(compaction_request_line(custom_instructions)); !wrote) {
    return fail("Could not request compaction: " + system_text(wrote.failure()));
  }
  if (child->stdout_fd() < 0) return fail("Pi compaction stdout is unavailable.");

  // One point in time shared by both readers and the wait for the exit, so together they get the
  // limit once. It starts after the request was written.
  const Clock::time_point deadline = Clock::now() + time_limit;
  std::string stderr_text;
  std::thread stderr_reader;
  try {
    // Read beside standard output: a Pi blocked on a full stderr pipe would never send its answer.
    // stderr_text belongs to this thread until the join, and no return may come before that join,
    // since destroying a joinable std::thread terminates the program.
    stderr_reader = std::thread([&stderr_text, fd = child->stderr_fd(), deadline] {
      if (fd >= 0) stderr_text = read_all_stderr(fd, deadline);
    });
  } catch (const std::system_error&) {
    return fail(kWorkerStopped);
  }

  StdoutReading reading = read_stdout(*child, deadline);
  // Covers the endings in which no line closed the input, so that Pi sees the end of its input and
  // can stop.
  child->close_stdin();
  std::optional<ExitStatus> status;
  if (!reading.timed_out) status = wait_until(*child, deadline);
  // Empty after a timed-out reading or when the child outlived the deadline. It stays empty after
  // the kill, which is how the message below knows that Pi was stopped.
  if (!status) {
    (void)child->kill_group(SIGKILL);
    // Collects the killed child, so that no zombie process stays behind.
    child->wait();
  }
  // Does not hang: the reader gives up at the same deadline even if the pipe stays open.
  stderr_reader.join();

  // Comes before the status checks, so a compaction that Pi confirmed stands even if Pi then had
  // to be killed or ended with an error.
  if (reading.response) return parse_pi_compaction_response(*reading.response);
  if (!status) {
    // Whole seconds, rounded down: a limit of 1500 ms is reported as 1.
    return fail("Could not settle compaction: Pi did not end within " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(time_limit).count()) +
                " seconds and was stopped.");
  }
  if (!status->success()) {
    // A failed exit with blank error output falls through to the same text as a clean exit without
    // an answer.
    if (std::optional<std::string> line = last_nonblank_line(stderr_text)) {
      return fail("Compaction did not complete: " + *line);
    }
  }
  return fail(kNoResponse);
}

}  // namespace quillmar
