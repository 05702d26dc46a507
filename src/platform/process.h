// Child processes. A child gets exactly the environment it is given, only
// fds 0-2 (each a pipe to us or /dev/null), default signal dispositions and
// an empty signal mask, and its own process group (pgid == pid). A failed
// system call is an ErrorKind::Io error with its errno, so a caller can give
// the system's text alone (system_text, support/result.h).
//
// REQUIRES: init_process() ran (SIGPIPE ignored, fds 0-2 open).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace quillmar {

enum class Stdio { Null, Pipe };

struct SpawnOptions {
  // argv[0] names the program. A name with a '/' is a path (a relative one
  // is resolved against our working folder, not the child's); a bare name is
  // looked up in search_path only, and is an error when that is empty.
  std::vector<std::string> argv;
  // Folders for a bare program name, in order; relative entries are skipped.
  std::vector<std::filesystem::path> search_path;
  // The child's whole environment; nothing is inherited.
  std::map<std::string, std::string> environment;
  // Empty: our working folder.
  std::filesystem::path working_folder;
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Pipe;
};

struct ExitStatus {
  int code = 0;    // the exit code when signal == 0; -1 when the status was
                   // lost because someone else reaped the pid
  int signal = 0;  // the signal that ended the child, or 0
  bool success() const { return signal == 0 && code == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// Owns a started child, our ends of its pipes and its process descriptor
// (all close-on-exec). One owner at a time; not thread-safe.
//
// Destruction: a child not yet reaped is killed with its whole group (SIGKILL)
// and reaped, so no zombie and no stray group is left behind. Wait for the
// child first to let it finish.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  // The child's pid, which is also its process group id.
  pid_t pid() const { return pid_; }

  // Writes all of `bytes` to the child's stdin (blocking). Fails when stdin is
  // not a pipe, was closed, or the child closed its end (EPIPE).
  Status write_stdin(std::string_view bytes);
  // Closes our end of the stdin pipe so the child reads end of input.
  void close_stdin();

  // Our reading ends of the child's output, or -1 when not piped. Owned here.
  int stdout_fd() const { return stdout_; }
  int stderr_fd() const { return stderr_; }
  // Hands our end of the stdin or stdout pipe to the caller, who then owns
  // and closes it; -1 when not piped or already taken.
  int take_stdin_fd() { return std::exchange(stdin_, -1); }
  int take_stdout_fd() { return std::exchange(stdout_, -1); }
  // A process descriptor (pidfd) of the child, close-on-exec: it polls
  // readable (POLLIN) once the child has ended, reaped or not, and never
  // before. -1 when the system gives none (a kernel before 5.3); a waiter
  // must then fall back to polling try_wait. Owned here and open while this
  // object owns the child; do not read it or close it.
  int exit_fd() const { return exit_fd_; }

  // The exit status once the child has ended; nothing while it runs. Reaps
  // this pid only (waitpid(pid, WNOHANG)).
  std::optional<ExitStatus> try_wait();
  // Blocks until the child ends.
  ExitStatus wait();

  // Sends `sig` to the child. Does nothing once the child has been reaped
  // (its pid may belong to another process by then).
  Status kill(int sig);
  // Sends `sig` to every process in the child's group, grandchildren included.
  // A group with no process left is not an error.
  Status kill_group(int sig);

 private:
  friend Result<ChildProcess> spawn(const SpawnOptions& options);
  ChildProcess(pid_t pid, int stdin_fd, int stdout_fd, int stderr_fd, int exit_fd)
      : pid_(pid), stdin_(stdin_fd), stdout_(stdout_fd), stderr_(stderr_fd), exit_fd_(exit_fd) {}
  void record(int wait_status);
  void reset();

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  int exit_fd_ = -1;
  std::optional<ExitStatus> status_;
};

// Starts a child. A program that cannot be started (missing, not executable,
// a missing working folder) is an error here, never a child exiting 127.
Result<ChildProcess> spawn(const SpawnOptions& options);

// Ends every child started by spawn() and not yet reaped, with its whole
// group: SIGTERM, then SIGKILL to those not reaped within `grace`. From then
// on spawn() refuses to start another ("The application is exiting."). For
// an exit that goes ahead, so nothing we started outlives us.
void end_child_processes(std::chrono::milliseconds grace = std::chrono::milliseconds(1000));

// This process's own environment, for a child that inherits it: the first
// entry of a name wins, entries without a name are skipped.
std::map<std::string, std::string> current_environment();

// The child's exit, or nothing when it has not ended by `deadline`. Sleeps on
// exit_fd() until the child ends or the deadline passes; without that
// descriptor it polls try_wait every few milliseconds.
std::optional<ExitStatus> wait_until(ChildProcess& child, std::chrono::steady_clock::time_point deadline);

// What collect_output read from a child that ran to its end.
struct CollectedOutput {
  ExitStatus status;
  // The first `keep` bytes of standard output; the rest was read and dropped.
  std::string output;
  // More than `keep` bytes of standard output arrived.
  bool overflowed = false;
  // The deadline passed first: the child's group was killed and it was reaped.
  bool timed_out = false;
};

enum class OutputOverflow {
  Drain,  // read the rest and drop it; the child runs on
  Stop,   // kill the child's group at once and reap it
};

// Reads the child's standard output and standard error (those that are
// piped) until both close, then waits for its exit, all before `deadline`.
// Standard error is read and dropped. Past `keep` bytes of standard output,
// `overflow` says what happens. A failed poll or read kills the child's
// group, reaps the child and is an ErrorKind::Io error with its errno.
// Whenever this returns, the child has been reaped.
Result<CollectedOutput> collect_output(ChildProcess& child, std::chrono::steady_clock::time_point deadline, size_t keep,
                                       OutputOverflow overflow);

// Reads '\n'-terminated lines from a blocking descriptor it does not own.
class LineReader {
 public:
  explicit LineReader(int fd, size_t max_line = 1 << 20) : fd_(fd), max_line_(max_line) {}

  // The next line without its '\n'; a last line without one is returned as
  // is; nothing at end of input. A line longer than max_line is an error.
  Result<std::optional<std::string>> next();

 private:
  int fd_;
  size_t max_line_;
  std::string buffer_;
  size_t start_ = 0;    // first byte of buffer_ not yet returned
  size_t scanned_ = 0;  // buffer_[start_, scanned_) holds no '\n'
  bool eof_ = false;
};

}  // namespace quillmar
