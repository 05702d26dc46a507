/*
 * Runs the runtime's "pi" command once to learn a session's id and file, then makes sure that file
 * exists. The child gets a single get_state line and an end of input, and its output is collected
 * until both streams end or the deadline passes. Only after a successful exit is stdout parsed,
 * and the answer is returned only once the file's folder and header have been checked.
 */
#include "journey_provisioning/pi_session_provisioning.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "journey_thread/thread_files.h"
#include "pi_rpc/rpc_lines.h"
#include "pi_session_file/pi_session_file.h"
#include "platform/process.h"
#include "runtime_channel/runtime_profile.h"
#include "support/files.h"
#include "support/json.h"
#include "support/time.h"

namespace quillmar {

namespace {

constexpr std::string_view kStateRequest = "{\"type\":\"get_state\"}\n";

// A string member that is a non-empty text.
const std::string* nonempty_text(const ordered_json& object, const char* key) {
  // Callers pass `data` of whatever JSON type arrived, so a non-object is answered with null. The
  // returned pointer aims into `object` and is valid only while that lives.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
  return &it->get_ref<const std::string&>();
}

struct Drained {
  std::string out;
  bool timed_out = false;
};

// Reads stdout and stderr to their ends, together, until `deadline`.
Result<Drained> drain(ChildProcess& child, std::chrono::steady_clock::time_point deadline) {
  Drained drained;
  std::string ignored_err;
  // Both pipes are polled together because a child blocks once a pipe nobody reads is full;
  // reading stdout alone to its end could stall on stderr.
  pollfd fds[2] = {{child.stdout_fd(), POLLIN, 0}, {child.stderr_fd(), POLLIN, 0}};
  std::string* sinks[2] = {&drained.out, &ignored_err};
  char buffer[64 * 1024];
  // A finished stream has its descriptor set to -1, which poll skips; the loop ends when both are.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    // The cast drops fractions, so less than one millisecond left counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      drained.timed_out = true;
      return drained;
    }
    // The cap keeps the value within int, and the time left is computed anew each round: with 2500
    // ms and no output the waits are 1000, 1000 and about 500.
    int ready = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(system_text(errno));
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, including POLLHUP and POLLERR, which poll reports unasked; the
      // read then yields the last bytes, the end or the error.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(system_text(errno));
      if (n == 0) {
        fds[i].fd = -1;  // the end of this stream; the child owns the descriptor's closing
      } else {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      }
    }
  }
  return drained;
}

}  // namespace

Result<PiSessionAuthority> parse_pi_session_state(std::string_view output) {
  for (const ordered_json& value : json_lines_last_first(output)) {
    if (!value.is_object()) continue;
    auto command = value.find("command");
    auto success = value.find("success");
    // Other output lines are passed over, as are get_state answers without success. The first
    // match decides: if its data is incomplete, the parse fails instead of trying a further line.
    if (command == value.end() || !command->is_string() || *command != "get_state") continue;
    if (success == value.end() || !success->is_boolean() || !success->get<bool>()) continue;
    auto data = value.find("data");
    if (data == value.end()) return fail("Pi state response has no data.");
    const std::string* id = nonempty_text(*data, "sessionId");
    if (id == nullptr) return fail("Pi state response has no session id.");
    const std::string* file = nonempty_text(*data, "sessionFile");
    if (file == nullptr) return fail("Pi state response has no session file.");
    return PiSessionAuthority{*id, *file};
  }
  return fail("Pi did not return native session authority.");
}

Status materialize_empty_pi_session(std::string_view session_id, std::string_view session_file,
                                    const std::filesystem::path& session_folder,
                                    const std::filesystem::path& home_folder) {
  std::error_code ec;
  // Both folders are made canonical before they are compared, so links and different spellings of
  // one folder still match. canonical fails on a missing path, so the folder must exist by now.
  const std::filesystem::path folder = std::filesystem::canonical(session_folder, ec);
  if (ec) return fail(ec.message());
  const std::filesystem::path file(session_file);
  const std::filesystem::path parent = file.parent_path();
  if (parent.empty()) return fail("Pi session file has no parent directory.");
  const std::filesystem::path resolved = std::filesystem::canonical(parent, ec);
  if (ec) return fail(ec.message());
  // Equality also refuses subfolders: for the folder "/s/a", the file "/s/a/b/x" has the parent
  // "/s/a/b" and fails.
  if (resolved != folder) return fail("Pi returned a session file outside its dedicated directory.");

  struct stat st;
  // Any stat failure leads to the creation attempt, whose exclusive open then settles whether the
  // file exists.
  if (::stat(file.c_str(), &st) != 0) {
    ordered_json header = {{"cwd", home_folder.string()},
                           {"id", session_id},
                           {"timestamp", format_rfc3339_millis(now_utc())},
                           {"type", "session"},
                           {"version", 3}};
    // Created exclusively: a file that appeared meanwhile is Pi's own and is
    // only checked, never truncated.
    NewFileOptions options;
    options.mode = 0666;
    options.existing = ExistingEntry::Refuse;
    Status written = write_new_file(file, write_compact(header) + "\n", options);
    // EEXIST at the create step means the file appeared after the stat, so it goes on to the
    // header check; other failures end here.
    const bool appeared =
        !written && written.failure().step == FileStep::Create && written.failure().os_error == EEXIST;
    if (!written && !appeared) {
      return fail("Could not preserve empty Pi session authority: " + system_text(written.failure()));
    }
  }
  // Runs for a file just written as well as for one that was already there, so both must carry the
  // expected header.
  return validate_pi_session_header(file, session_id);
}

Result<PiSessionAuthority> provision_pi_session(BoundHome& bound, std::string_view session_id,
                                                std::string_view session_name,
                                                const std::filesystem::path& session_folder,
                                                std::chrono::milliseconds time_limit) {
  // Resolved before anything is created or started; the path is needed again at the end as the
  // header's "cwd".
  Result<std::filesystem::path> home = solvan_runtime_root(bound);
  if (!home) return home.failure();
  if (Status made = create_folders(session_folder); !made) {
    return reworded(made.failure(), "Could not create Pi session directory: " + made.error());
  }
  Result<RuntimeChannelProfile> profile = RuntimeChannelProfile::active(bound);
  if (!profile) return profile.failure();
  Result<SpawnOptions> command = profile->runtime_command("pi");
  if (!command) return command.failure();
  for (std::string_view arg : {"--mode", "rpc", "--offline", "--session-id"}) command->argv.emplace_back(arg);
  command->argv.emplace_back(session_id);
  command->argv.emplace_back("--session-dir");
  command->argv.push_back(session_folder.string());
  command->argv.emplace_back("--name");
  command->argv.emplace_back(session_name);
  for (std::string_view arg : {"--no-tools", "--no-extensions", "--no-skills", "--no-prompt-templates",
                               "--no-context-files", "--no-approve"}) {
    command->argv.emplace_back(arg);
  }
  command->stdin_mode = Stdio::Pipe;
  command->stdout_mode = Stdio::Pipe;
  command->stderr_mode = Stdio::Pipe;

  Result<ChildProcess> child = spawn(*command);
  if (!child) return fail("Could not start native Pi session provisioning: " + system_text(child.failure()));
  if (Status wrote = child->write_stdin(kStateRequest); !wrote) {
    return fail("Could not inspect native Pi session: " + system_text(wrote.failure()));
  }
  // Gives the child its end of input after the one request, before the wait for its output begins.
  child->close_stdin();

  // One deadline covers both the reading and the wait for the exit, so together they share
  // `time_limit`; the steady clock ignores changes to the wall clock.
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  const std::string timed_out = "Could not settle native Pi session provisioning: Pi did not end within " +
                                std::to_string(time_limit.count() / 1000) + " seconds and was stopped.";
  Result<Drained> drained = drain(*child, deadline);
  if (!drained)
    return reworded(drained.failure(), "Could not settle native Pi session provisioning: " + drained.error());
  std::optional<ExitStatus> status;
  // The streams can end before the process does, so the exit gets the time that remains. After a
  // timed-out drain `status` stays empty, and both cases meet in the kill below.
  if (!drained->timed_out) status = wait_until(*child, deadline);
  if (!status) {
    (void)child->kill_group(SIGKILL);
    // Collects the killed child, so it does not stay behind as a zombie.
    child->wait();
    return fail(timed_out);
  }
  // Checked before parsing: a valid answer followed by a failing exit is still refused.
  if (!status->success()) return fail("Native Pi session provisioning did not complete.");

  Result<PiSessionAuthority> state = parse_pi_session_state(drained->out);
  if (!state) return state;
  if (Status placed = materialize_empty_pi_session(state->session_id, state->session_file, session_folder, *home);
      !placed) {
    return placed.failure();
  }
  return state;
}

}  // namespace quillmar
