/*
 * Starts programs with posix_spawn, each in its own process group, then feeds, reads, signals and
 * reaps them. spawn checks its options, builds the pipes and returns a ChildProcess that owns our
 * pipe ends; collect_output or a LineReader takes the output, and a wait yields the status. A
 * mutex-guarded set of groups links the two ends: spawn enters a group, and the wait that reaps
 * the child removes it. end_child_processes works from that set and bars later starts, so code
 * that reaps a child must also drop it there.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

extern char** environ;

namespace quillmar {

namespace {

// Setting -1 makes a second close do nothing, which the destructors and close_stdin rely on.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

Result<std::filesystem::path> resolve_program(const std::string& name,
                                              const std::vector<std::filesystem::path>& search_path) {
  if (name.find('/') != std::string::npos) {
    std::error_code ec;
    // Made absolute here because the child changes folder before exec: with us in /work, bin/tool
    // means /work/bin/tool even when the child runs in /tmp.
    std::filesystem::path path = std::filesystem::absolute(name, ec);
    if (ec) return fail("The program path " + name + " could not be resolved.");
    return path;
  }
  if (search_path.empty()) {
    return fail("The program name \"" + name + "\" is not a path and no search path was given.");
  }
  for (const std::filesystem::path& folder : search_path) {
    if (!folder.is_absolute()) continue;
    std::filesystem::path candidate = folder / name;
    struct stat st;
    // Folders can carry the execute bit too, so a regular file is required.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return fail("The program \"" + name + "\" was not found in the search path.");
}

// posix_spawn's attribute and file-action objects, destroyed on scope exit.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  // Each flag is set only after its init succeeded, so an early return never destroys an object
  // that was not initialised.
  bool attr_ok = false;
  bool actions_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

// Both ends of one standard stream; `child` is what the child gets as `target`.
struct Stream {
  int target;
  int parent = -1;
  int child = -1;
  // Closing our copy of the child's end matters on success too: while we held the write end of an
  // output pipe, reading it would never reach end of input.
  ~Stream() {
    close_fd(parent);
    close_fd(child);
  }
};

// Creates the pipe for `stream` when piped and adds the file action giving the
// child its end (or /dev/null). Returns 0 or an errno.
int prepare_stream(Stream& stream, Stdio mode, posix_spawn_file_actions_t* actions) {
  if (mode == Stdio::Null) {
    int flags = stream.target == STDIN_FILENO ? O_RDONLY : O_WRONLY;
    return posix_spawn_file_actions_addopen(actions, stream.target, "/dev/null", flags, 0);
  }
  int fds[2];
  // Close-on-exec keeps these ends out of other children started meanwhile; a child holding a copy
  // of a write end would delay end of input.
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  // The child reads its stdin and writes the other two, so which pipe end is ours flips with the
  // target.
  bool child_reads = stream.target == STDIN_FILENO;
  stream.child = child_reads ? fds[0] : fds[1];
  stream.parent = child_reads ? fds[1] : fds[0];
  // dup2 clears close-on-exec on the copy only.
  return posix_spawn_file_actions_adddup2(actions, stream.child, stream.target);
}

}  // namespace

std::map<std::string, std::string> current_environment() {
  std::map<std::string, std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // Only the first '=' splits: A=b=c gives the name A and the value b=c.
    size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    env.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));  // first one wins
  }
  return env;
}

namespace {

// The groups of the children started and not yet reaped. A child is entered
// under the lock it was started under and leaves once reaped.
struct Started {
  std::mutex mutex;
  std::set<pid_t> groups;
  // Once set it is not cleared; spawn tests it under the same mutex that guards groups.
  bool ending = false;
};

Started& started() {
  static Started* instance = new Started;  // never destroyed: used until exit
  return *instance;
}

// Called after waitpid has answered for the pid, so the set stops naming a number the system may
// hand out again.
void forget(pid_t pid) {
  std::lock_guard lock(started().mutex);
  started().groups.erase(pid);
}

}  // namespace

void end_child_processes(std::chrono::milliseconds grace) {
  Started& all = started();
  std::set<pid_t> groups;
  {
    // Setting the flag and copying the groups under one lock leaves no gap: a start either
    // finished and is in the copy, or will be refused.
    std::lock_guard lock(all.mutex);
    all.ending = true;
    groups = all.groups;
  }
  // A negative pid addresses the whole process group.
  for (pid_t group : groups) ::kill(-group, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  // This loop reaps nothing itself. It ends early only when other threads wait for their children
  // and so empty the set; otherwise the full grace passes.
  while (!groups.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lock(all.mutex);
    groups = all.groups;
  }
  std::lock_guard lock(all.mutex);
  // Uses the current set, not the copy, so groups that left during the grace are not signalled.
  for (pid_t group : all.groups) ::kill(-group, SIGKILL);
}

// Checks everything it can before creating a pipe, then describes the child through attributes and
// file actions and starts it under the registry lock. Returning early is possible at any step, as
// SpawnSetup and Stream release what was made so far.
Result<ChildProcess> spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return fail("No program was given to start.");
  for (const std::string& arg : options.argv) {
    // The child receives C strings, so an embedded NUL would silently cut the argument short.
    if (has_nul(arg)) return fail("An argument for " + options.argv[0] + " holds a NUL byte.");
  }
  std::vector<std::string> env_entries;
  for (const auto& [key, value] : options.environment) {
    if (key.empty() || key.find('=') != std::string::npos || has_nul(key) || has_nul(value)) {
      return fail("The environment variable name \"" + key + "\" is not valid.");
    }
    env_entries.push_back(key + "=" + value);
  }
  Result<std::filesystem::path> program = resolve_program(options.argv[0], options.search_path);
  if (!program) return program.failure();
  if (!options.working_folder.empty()) {
    struct stat st;
    // Checked ahead so that the error names the folder; a failed chdir inside posix_spawn would
    // look like a failure of the program.
    if (::stat(options.working_folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return fail("The working folder " + options.working_folder.string() + " is not a folder.");
    }
  }

  // argv and envp only borrow the strings' memory, so options.argv and env_entries must stay
  // unchanged until posix_spawn returns.
  std::vector<char*> argv;
  for (const std::string& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : env_entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  auto failed = [&](int error) -> Result<ChildProcess> {
    return Error{"Could not start " + program->string() + ": " + system_text(error) + ".", ErrorKind::Io, error};
  };
  SpawnSetup setup;
  if (int e = posix_spawnattr_init(&setup.attr)) return failed(e);
  setup.attr_ok = true;
  if (int e = posix_spawn_file_actions_init(&setup.actions)) return failed(e);
  setup.actions_ok = true;

  // Signals we ignore (SIGPIPE) would stay ignored across exec.
  sigset_t all_signals, no_signals;
  sigfillset(&all_signals);
  sigemptyset(&no_signals);
  int e = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // Group 0 means a new group whose id is the child's own pid, which is why kill(-pid) reaches the
  // child and its descendants in that group.
  if (!e) e = posix_spawnattr_setpgroup(&setup.attr, 0);
  if (!e) e = posix_spawnattr_setsigdefault(&setup.attr, &all_signals);
  if (!e) e = posix_spawnattr_setsigmask(&setup.attr, &no_signals);
  if (e) return failed(e);

  // Descriptors 0 to 2 must already be open in this process. Otherwise a new pipe end could get
  // one of those numbers and be overwritten by another stream's dup2.
  Stream in{STDIN_FILENO}, out{STDOUT_FILENO}, err{STDERR_FILENO};
  e = prepare_stream(in, options.stdin_mode, &setup.actions);
  if (!e) e = prepare_stream(out, options.stdout_mode, &setup.actions);
  if (!e) e = prepare_stream(err, options.stderr_mode, &setup.actions);
  // File actions run in the order added, so this must follow the dup2 calls, whose source
  // descriptors it closes.
  if (!e) e = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (!e && !options.working_folder.empty()) {
    e = posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_folder.c_str());
  }
  if (e) return failed(e);

  // glibc reports a failed exec or file action as posix_spawn's result.
  pid_t pid;
  {
    // The lock spans the test, the start and the insert; with a gap between them,
    // end_child_processes could miss a child that had just started.
    std::lock_guard lock(started().mutex);
    if (started().ending) return fail("The application is exiting.");
    e = posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    if (e) return failed(e);
    started().groups.insert(pid);
  }

  // A descriptor that polls readable once the child ends, so a waiter need
  // not poll waitpid. Opened before anything can reap the pid, so it names
  // this child; pidfd_open sets close-on-exec itself.
  int exit_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Taking the parent ends out of the Streams leaves their destructors only the child ends to
  // close. Without that, the returned object would hold closed descriptors.
  ChildProcess child(pid, std::exchange(in.parent, -1), std::exchange(out.parent, -1), std::exchange(err.parent, -1),
                     exit_fd);
  return child;
}

// The source is left with pid -1 and no descriptors, so its destructor neither kills nor closes
// anything.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_(std::exchange(other.stdin_, -1)),
      stdout_(std::exchange(other.stdout_, -1)),
      stderr_(std::exchange(other.stderr_, -1)),
      exit_fd_(std::exchange(other.exit_fd_, -1)),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Ends the child held so far, killing its group if it was not reaped; overwriting the fields
    // alone would leak it.
    reset();
    pid_ = std::exchange(other.pid_, -1);
    stdin_ = std::exchange(other.stdin_, -1);
    stdout_ = std::exchange(other.stdout_, -1);
    stderr_ = std::exchange(other.stderr_, -1);
    exit_fd_ = std::exchange(other.exit_fd_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { reset(); }

void ChildProcess::reset() {
  close_fd(stdin_);
  close_fd(stdout_);
  close_fd(stderr_);
  // A known status means the pid was already reaped and may be in use again, so it is neither
  // signalled nor waited for.
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    wait();
  }
  close_fd(exit_fd_);
  pid_ = -1;
  status_.reset();
}

Status ChildProcess::write_stdin(std::string_view bytes) {
  if (stdin_ < 0) {
    return fail("The standard input of process " + std::to_string(pid_) + " is not open.");
  }
  while (!bytes.empty()) {
    ssize_t n = ::write(stdin_, bytes.data(), bytes.size());
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      return Error{
          "Could not write to the standard input of process " + std::to_string(pid_) + ": " + system_text(error) + ".",
          ErrorKind::Io, error};
    }
    // A write may take only part: when 4 of 10 bytes go through, the loop goes on with the
    // remaining 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void ChildProcess::close_stdin() { close_fd(stdin_); }

// waitpid is called without flags for stopped children, so a status is either a signal death or an
// exit. An exit with 3 becomes code 3, signal 0; a SIGKILL becomes code 0, signal 9, which is why
// success() tests both.
void ChildProcess::record(int wait_status) {
  forget(pid_);
  if (WIFSIGNALED(wait_status)) {
    status_ = ExitStatus{.code = 0, .signal = WTERMSIG(wait_status)};
  } else {
    status_ = ExitStatus{.code = WEXITSTATUS(wait_status), .signal = 0};
  }
}

std::optional<ExitStatus> ChildProcess::try_wait() {
  // A recorded status is final, so later calls answer from it and do not wait on the pid again.
  if (status_ || pid_ <= 0) return status_;
  int wait_status;
  pid_t r;
  do {
    r = ::waitpid(pid_, &wait_status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // A result of 0 means the child still runs; neither branch is taken and status_ stays empty.
  if (r == pid_) record(wait_status);
  if (r < 0) {
    forget(pid_);
    status_ = ExitStatus{.code = -1, .signal = 0};  // ECHILD: reaped elsewhere
  }
  return status_;
}

ExitStatus ChildProcess::wait() {
  // An object that was moved from has no child and answers code -1 at once instead of blocking.
  if (status_ || pid_ <= 0) return status_.value_or(ExitStatus{.code = -1, .signal = 0});
  int wait_status;
  pid_t r;
  do {
    r = ::waitpid(pid_, &wait_status, 0);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    record(wait_status);
  } else {
    forget(pid_);
    status_ = ExitStatus{.code = -1, .signal = 0};
  }
  return *status_;
}

Status ChildProcess::kill(int sig) {
  if (pid_ <= 0 || status_) return {};
  if (::kill(pid_, sig) != 0) {
    const int error = errno;
    return Error{"Could not signal process " + std::to_string(pid_) + ": " + system_text(error) + ".", ErrorKind::Io,
                 error};
  }
  return {};
}

Status ChildProcess::kill_group(int sig) {
  if (pid_ <= 0) return {};
  if (::kill(-pid_, sig) != 0 && errno != ESRCH) {
    const int error = errno;
    return Error{"Could not signal process group " + std::to_string(pid_) + ": " + system_text(error) + ".",
                 ErrorKind::Io, error};
  }
  return {};
}

std::optional<ExitStatus> wait_until(ChildProcess& child, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The status is asked before the clock, so a child that has already ended is reported even
    // when the deadline is past.
    if (std::optional<ExitStatus> status = child.try_wait()) return status;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
    if (child.exit_fd() < 0) {
      // Sleeping at most the time left keeps this fallback from overshooting the deadline by a
      // whole step.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(5)));
      continue;
    }
    // Rounded up, since 0.4 ms cut to 0 would make poll return at once and the loop spin until the
    // deadline.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd exit{child.exit_fd(), POLLIN, 0};
    // EINTR and a timeout both come back to the status and the deadline.
    (void)::poll(&exit, 1, static_cast<int>(std::min<int64_t>(ms, 60 * 60 * 1000)));
  }
}

Result<CollectedOutput> collect_output(ChildProcess& child, std::chrono::steady_clock::time_point deadline, size_t keep,
                                       OutputOverflow overflow) {
  using Clock = std::chrono::steady_clock;
  // Kills first and then waits, so the child is reaped on every path that gives up. Signal errors
  // are dropped because the child may have ended by itself.
  auto stop = [&child] {
    (void)child.kill_group(SIGKILL);
    (void)child.kill(SIGKILL);
    return child.wait();
  };
  CollectedOutput collected;
  // Copies used as open markers: -1 here means end of input was seen, while the ChildProcess still
  // owns and closes the descriptor.
  int fds[2] = {child.stdout_fd(), child.stderr_fd()};
  char buffer[64 * 1024];
  while (fds[0] >= 0 || fds[1] >= 0) {
    // The time left is computed anew each round, so a child that keeps writing cannot push the
    // deadline back.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      collected.status = stop();
      collected.timed_out = true;
      return collected;
    }
    pollfd polled[2];
    nfds_t count = 0;
    for (int fd : fds) {
      // Only open streams are packed into the array, so an entry's index does not tell which
      // stream it is.
      if (fd >= 0) polled[count++] = pollfd{fd, POLLIN, 0};
    }
    // The cap of one hour keeps the count within int; a longer wait just takes another round.
    if (::poll(polled, count, static_cast<int>(std::min<int64_t>(left.count(), 60 * 60 * 1000))) < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      stop();
      return Error{
          "Could not wait for the output of process " + std::to_string(child.pid()) + ": " + system_text(error) + ".",
          ErrorKind::Io, error};
    }
    for (nfds_t k = 0; k < count; ++k) {
      // Any event leads to a read, a hang-up included, because read is what delivers the remaining
      // bytes and then the 0 for end of input.
      if (polled[k].revents == 0) continue;
      const ssize_t n = ::read(polled[k].fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) {
        const int error = errno;
        stop();
        return Error{
            "Could not read the output of process " + std::to_string(child.pid()) + ": " + system_text(error) + ".",
            ErrorKind::Io, error};
      }
      const bool is_stdout = polled[k].fd == fds[0];
      if (n == 0) {
        (is_stdout ? fds[0] : fds[1]) = -1;
        continue;
      }
      // Standard error is still read, because a child blocked on a full pipe would never finish.
      if (!is_stdout) continue;
      // output never grows past keep, so this cannot wrap. With keep 10 and 8 bytes held, a chunk
      // of 5 adds 2 and sets overflowed; later chunks find room 0.
      const size_t room = keep - collected.output.size();
      collected.output.append(buffer, std::min(room, static_cast<size_t>(n)));
      if (static_cast<size_t>(n) > room) {
        collected.overflowed = true;
        if (overflow == OutputOverflow::Stop) {
          collected.status = stop();
          return collected;
        }
      }
    }
  }
  // Closed pipes do not prove an exit, as a child can close its output and run on, so the same
  // deadline covers this wait. With neither stream piped, control comes straight here.
  if (std::optional<ExitStatus> status = wait_until(child, deadline)) {
    collected.status = *status;
  } else {
    collected.status = stop();
    collected.timed_out = true;
  }
  return collected;
}

// Returns lines from buffer_ and reads more only when no complete line is left. With "ab\ncd"
// buffered, the first call returns ab and sets start_ to 3; the second finds no newline, moves cd
// to the front and reads on.
Result<std::optional<std::string>> LineReader::next() {
  for (;;) {
    size_t newline = buffer_.find('\n', scanned_);
    size_t length = (newline == std::string::npos ? buffer_.size() : newline) - start_;
    // Also tested on a line still without its newline, so endless output without one fails here
    // instead of growing buffer_ without bound. A line of exactly max_line_ bytes passes.
    if (length > max_line_) {
      return fail("A line of output is longer than " + std::to_string(max_line_) + " bytes.");
    }
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(start_, newline - start_);
      start_ = scanned_ = newline + 1;
      return std::optional<std::string>(std::move(line));
    }
    // The next search starts behind these bytes, so a long line arriving in pieces is not scanned
    // again from its start.
    scanned_ = buffer_.size();
    if (eof_) {
      // Input ending in a newline yields no extra empty line, and as eof_ stays set, further calls
      // return nothing again.
      if (start_ == buffer_.size()) return std::optional<std::string>();
      std::string line = buffer_.substr(start_);
      start_ = scanned_ = buffer_.size();
      return std::optional<std::string>(std::move(line));
    }
    // Returned lines are dropped only before a read, so handing out many short lines from one
    // chunk moves no bytes. scanned_ shifts by the same amount to keep its place.
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
    char chunk[64 * 1024];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      return Error{"Could not read output: " + system_text(error) + ".", ErrorKind::Io, error};
    }
    // The loop goes round once more after end of input, which is how an unterminated last line
    // gets returned.
    if (n == 0) eof_ = true;
    buffer_.append(chunk, static_cast<size_t>(n > 0 ? n : 0));
  }
}

}  // namespace quillmar
