/*
 * Runs real programs to check spawning, pipes, exit statuses, signals and the collection of
 * output. A typical test fills in SpawnOptions, starts a child, reads its pipes to the end and
 * then waits for it. The grandchild tests add a background process in the child's group and make
 * this process its reaper, so that they can see how it ended. LineReader is also tested alone, on
 * a pipe filled beforehand.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "common/scoped_env.h"
#include "gtest/gtest.h"
#include "support/process_init.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

class ProcessTest : public ::testing::Test {
 protected:
  // Runs before the first test of a suite. GrandchildTest inherits it, so init_process can be
  // called a second time in the same process.
  static void SetUpTestSuite() { init_process(); }

  // For tests in which spawning must succeed; those that expect a refusal call spawn directly.
  static ChildProcess start(SpawnOptions options) {
    Result<ChildProcess> child = spawn(options);
    EXPECT_TRUE(child.ok()) << child.error();
    // A function that returns a value cannot use ASSERT, and without a child there is nothing to
    // return, so the run ends here.
    if (!child.ok()) std::abort();
    return std::move(child).value();
  }
  static SpawnOptions command(std::vector<std::string> argv) {
    SpawnOptions options;
    options.argv = std::move(argv);
    return options;
  }
  // Reads until end of file, which comes only when every process holding the write end has closed
  // it. A background process that inherited the pipe would therefore keep this call waiting after
  // the child itself has ended.
  static std::string read_all(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      // A signal may interrupt the read before any data arrives; that is not the end of the
      // stream.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return out;
      out.append(buffer, static_cast<size_t>(n));
    }
  }
  // Collects lines until the reader gives an empty optional, its mark for the end of input. An
  // error is recorded as a test failure and the lines read so far are returned.
  static std::vector<std::string> lines_of(int fd) {
    LineReader reader(fd);
    std::vector<std::string> lines;
    for (;;) {
      Result<std::optional<std::string>> line = reader.next();
      EXPECT_TRUE(line.ok()) << line.error();
      if (!line.ok() || !*line) return lines;
      lines.push_back(**line);
    }
  }
};

TEST_F(ProcessTest, StdinAndStdoutRoundTripThroughCat) {
  SpawnOptions options = command({"/bin/cat"});
  options.stdin_mode = Stdio::Pipe;
  options.stderr_mode = Stdio::Null;
  ChildProcess child = start(options);
  EXPECT_EQ(child.stderr_fd(), -1);
  // The eight bytes fit in the pipes, so this write completes although nobody is reading cat's
  // output yet.
  ASSERT_TRUE(child.write_stdin("one\ntwo\n").ok());
  // cat ends only at the end of its input. Without this close, the read below would wait forever.
  child.close_stdin();
  EXPECT_EQ(lines_of(child.stdout_fd()), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(child.wait().success());
}

TEST_F(ProcessTest, StdoutAndStderrAreSeparatePipes) {
  ChildProcess child = start(command({"/bin/sh", "-c", "echo out; echo err >&2"}));
  // Reading one pipe to its end before the other works because the script writes only a few bytes.
  // A child that filled the standard error pipe would block, and standard output would then never
  // close.
  EXPECT_EQ(read_all(child.stdout_fd()), "out\n");
  EXPECT_EQ(read_all(child.stderr_fd()), "err\n");
  EXPECT_TRUE(child.wait().success());
}

TEST_F(ProcessTest, ChildGetsExactlyTheGivenEnvironment) {
  // Present in this process for the whole test, so a child that inherited our environment would
  // print it.
  testing::ScopedEnv parent_only("QUILLMAR_PARENT_ONLY", "1");
  struct Case {
    std::map<std::string, std::string> environment;
    const char* printed;
  };
  // The map sorts its keys, so A is printed before B although B is listed first. EMPTY checks that
  // a variable without a value is passed on and not dropped, and the empty map must print nothing
  // at all.
  const Case cases[] = {
      {{}, ""},
      {{{"B", "two words"}, {"A", "1"}, {"EMPTY", ""}}, "A=1\nB=two words\nEMPTY=\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    SpawnOptions options = command({"/usr/bin/env"});
    options.environment = c.environment;
    ChildProcess child = start(options);
    EXPECT_EQ(read_all(child.stdout_fd()), c.printed);
    EXPECT_TRUE(child.wait().success());
  }
}

TEST_F(ProcessTest, ChildHasDefaultSignalDispositions) {
  // We ignore SIGPIPE; ignored signals would survive exec unless reset.
  // glibc's posix_spawn leaves its own two internal signals (32, 33) ignored;
  // signals 1-31 must all be at their defaults.
  ChildProcess child = start(command({"/bin/grep", "^SigIgn", "/proc/self/status"}));
  std::string line = read_all(child.stdout_fd());
  EXPECT_TRUE(child.wait().success());
  // The prefix is eight characters long, counting the tab, so the hexadecimal mask starts at index
  // 8.
  ASSERT_EQ(line.rfind("SigIgn:\t", 0), 0u) << line;
  // Signal n is bit n-1 of the mask: SIGPIPE, number 13, would show as 0x1000. The constant keeps
  // the lowest 31 bits, which are signals 1 to 31.
  EXPECT_EQ(std::stoull(line.substr(8), nullptr, 16) & 0x7fffffffULL, 0u) << line;
}

TEST_F(ProcessTest, ChildRunsInItsOwnProcessGroup) {
  SpawnOptions options = command({"/bin/cat"});
  options.stdin_mode = Stdio::Pipe;
  ChildProcess child = start(options);
  // The open stdin pipe keeps cat alive, so its group can be queried. A group id equal to the pid
  // means that the child leads its own group.
  EXPECT_EQ(getpgid(child.pid()), child.pid());
  EXPECT_NE(getpgid(child.pid()), getpgrp());
  child.close_stdin();
  EXPECT_TRUE(child.wait().success());
}

TEST_F(ProcessTest, ChildGetsOnlyDescriptorsZeroToTwo) {
  // Inheritable descriptors of ours, which must still not reach the child.
  int leaked_file = open("/proc/self/status", O_RDONLY);
  int leaked_pipe[2];
  ASSERT_EQ(pipe(leaked_pipe), 0);
  // Confirms the premise of the test: a descriptor marked close-on-exec would vanish by itself and
  // prove nothing.
  ASSERT_EQ(fcntl(leaked_file, F_GETFD) & FD_CLOEXEC, 0);

  // Prints one line per descriptor, its number and its link target, such as "0 /dev/null". The
  // doubled backslash leaves the newline escape for find to interpret.
  SpawnOptions options = command({"/usr/bin/find", "/proc/self/fd", "-mindepth", "1", "-printf", "%f %l\\n"});
  options.stderr_mode = Stdio::Null;
  // Gives the descriptor that find keeps on its starting folder a known target, "/", which the
  // check at the end allows.
  options.working_folder = "/";
  ChildProcess child = start(options);
  std::vector<std::string> lines = lines_of(child.stdout_fd());
  EXPECT_TRUE(child.wait().success());
  // The descriptors stay open until the child has ended, so they were there to be inherited when
  // it started.
  close(leaked_file);
  close(leaked_pipe[0]);
  close(leaked_pipe[1]);

  std::map<int, std::string> fds;
  for (const std::string& line : lines) {
    size_t space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    // Splits at the first space: "2 /dev/null" is stored as key 2 with the value "/dev/null".
    fds[std::stoi(line.substr(0, space))] = line.substr(space + 1);
  }
  // A missing descriptor yields an empty string from the map and so fails these comparisons too.
  EXPECT_EQ(fds[0], "/dev/null");
  EXPECT_EQ(fds[1].rfind("pipe:", 0), 0u) << fds[1];
  EXPECT_EQ(fds[2], "/dev/null");
  for (const auto& [fd, target] : fds) {
    // find itself opens its working folder and the folder it lists.
    if (fd > 2) {
      EXPECT_TRUE(target == "/" || (target.rfind("/proc/", 0) == 0 && target.ends_with("/fd")))
          << fd << " -> " << target;
    }
  }
}

TEST_F(ProcessTest, ProgramsThatCannotStartAreSpawnErrors) {
  std::string pattern = (fs::temp_directory_path() / "quillmar-process-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters, so it needs the string's own buffer, and
  // the pattern holds the real path afterwards.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  // A newly created file has no execute permission, which is what makes exec refuse it with
  // EACCES.
  std::ofstream(dir / "not-executable") << "#!/bin/sh\n";

  struct Case {
    const char* name;
    SpawnOptions options;
    const char* error_part;
    int os_error;  // 0: refused before any system call
  };
  SpawnOptions in_missing_folder = command({"/bin/true"});
  in_missing_folder.working_folder = dir / "missing";
  SpawnOptions bad_environment = command({"/bin/true"});
  bad_environment.environment = {{"A=B", "c"}};
  SpawnOptions not_on_search_path = command({"no-such-program"});
  not_on_search_path.search_path = {"/bin", "/usr/bin"};
  // Rows with an errno come from the system refusing the program; rows with 0 are refused by
  // spawn's own checks. A folder gives EACCES, the same as a file without execute permission.
  const Case cases[] = {
      {"missing program", command({"/nonexistent/program"}), "No such file", ENOENT},
      {"not executable", command({(dir / "not-executable").string()}), "Permission denied", EACCES},
      {"a folder", command({dir.string()}), "Permission denied", EACCES},
      {"bare name without search path", command({"true"}), "no search path", 0},
      {"bare name not on the search path", not_on_search_path, "not found", 0},
      {"no argv", command({}), "No program", 0},
      {"missing working folder", in_missing_folder, "missing", 0},
      {"bad environment name", bad_environment, "A=B", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ChildProcess> child = spawn(c.options);
    ASSERT_FALSE(child.ok());
    EXPECT_NE(child.error().find(c.error_part), std::string::npos) << child.error();
    EXPECT_EQ(child.failure().os_error, c.os_error) << child.error();
    // The kind follows from the number: ENOENT in the first row requires Io, and 0 for the empty
    // argv requires Failed.
    EXPECT_EQ(child.failure().kind, c.os_error != 0 ? ErrorKind::Io : ErrorKind::Failed) << child.error();
  }
  fs::remove_all(dir);
}

TEST_F(ProcessTest, BareNamesAreLookedUpInTheGivenSearchPathOnly) {
  SpawnOptions options = command({"echo", "found"});
  // The first two entries offer no echo, so the lookup has to go on past them to /bin.
  options.search_path = {"relative/bin", "/nonexistent", "/bin"};
  ChildProcess child = start(options);
  EXPECT_EQ(read_all(child.stdout_fd()), "found\n");
  EXPECT_TRUE(child.wait().success());
}

TEST_F(ProcessTest, RelativeProgramIsOursAndWorkingFolderIsTheChilds) {
  std::string pattern = (fs::temp_directory_path() / "quillmar-process-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  // pwd prints the resolved folder. If the temporary folder is reached through a link, an
  // unresolved path would not match the output.
  const fs::path dir = fs::canonical(pattern);
  fs::create_directory(dir / "work");
  // The temporary stream closes at the end of this statement. A script still open for writing
  // would be refused as busy when executed.
  std::ofstream(dir / "where.sh") << "#!/bin/sh\npwd\n";
  fs::permissions(dir / "where.sh", fs::perms::owner_all);

  const fs::path saved = fs::current_path();
  fs::current_path(dir);
  // The script exists in dir but not in dir/work, so a successful start shows that the name was
  // resolved from our folder, and the output of pwd shows where the child ran.
  SpawnOptions options = command({"./where.sh"});
  options.working_folder = dir / "work";
  Result<ChildProcess> child = spawn(options);
  // The current folder belongs to the whole process, so it is put back before the assertion below
  // can leave the test.
  fs::current_path(saved);
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_EQ(read_all(child->stdout_fd()), (dir / "work").string() + "\n");
  EXPECT_TRUE(child->wait().success());
  fs::remove_all(dir);
}

TEST_F(ProcessTest, TryWaitIsEmptyWhileRunningAndTheStatusAfter) {
  SpawnOptions options = command({"/bin/sh", "-c", "read line; exit 3"});
  options.stdin_mode = Stdio::Pipe;
  ChildProcess child = start(options);
  EXPECT_EQ(child.try_wait(), std::nullopt);  // blocked reading its stdin
  ASSERT_TRUE(child.write_stdin("go\n").ok());

  std::optional<ExitStatus> status;
  // Polls until the status appears, for 30 seconds at the longest, so a child that never ends
  // fails the test instead of hanging it.
  for (auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !status && std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    status = child.try_wait();
  }
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (ExitStatus{.code = 3, .signal = 0}));
  // The child is already reaped, and the system hands out a status only once. Both calls must
  // therefore answer from the stored one.
  EXPECT_EQ(child.wait(), *status);
  EXPECT_EQ(child.try_wait(), status);
}

// The exit descriptor wakes a waiter at the child's end and stays readable
// once the child is reaped; it moves with its owner.
TEST_F(ProcessTest, ExitDescriptorIsReadableExactlyOnceTheChildEnded) {
  SpawnOptions options = command({"/bin/sh", "-c", "read line; exit 4"});
  options.stdin_mode = Stdio::Pipe;
  ChildProcess started = start(options);
  ChildProcess child = std::move(started);
  // Moving hands over the descriptor, and the source reports -1 so that two objects never claim
  // the same one.
  EXPECT_EQ(started.exit_fd(), -1);
  ASSERT_GE(child.exit_fd(), 0);
  EXPECT_NE(::fcntl(child.exit_fd(), F_GETFD) & FD_CLOEXEC, 0);
  // True only when poll reports input within the timeout; a timeout of 0 checks the present state
  // without waiting.
  auto readable = [&](int timeout_ms) {
    pollfd watched{child.exit_fd(), POLLIN, 0};
    return ::poll(&watched, 1, timeout_ms) == 1 && (watched.revents & POLLIN);
  };
  EXPECT_FALSE(readable(0));  // blocked reading its stdin
  // A deadline that has already come makes this a single check, which must report that the child
  // is still running.
  EXPECT_EQ(wait_until(child, std::chrono::steady_clock::now()), std::nullopt);

  ASSERT_TRUE(child.write_stdin("go\n").ok());
  EXPECT_TRUE(readable(30'000));
  EXPECT_EQ(wait_until(child, std::chrono::steady_clock::now() + std::chrono::seconds(30)),
            (ExitStatus{.code = 4, .signal = 0}));
  EXPECT_TRUE(readable(0));
}

TEST_F(ProcessTest, ExitStatusTellsCodeFromSignal) {
  struct Case {
    const char* script;
    ExitStatus status;
  };
  // A child ended by a signal has code 0 just like a successful one, so only the signal field
  // tells them apart. In the last script, $$ is the shell's own pid.
  const Case cases[] = {
      {"exit 0", {.code = 0, .signal = 0}},
      {"exit 7", {.code = 7, .signal = 0}},
      {"kill -TERM $$", {.code = 0, .signal = SIGTERM}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ChildProcess child = start(command({"/bin/sh", "-c", c.script}));
    EXPECT_EQ(child.wait(), c.status);
  }
}

TEST_F(ProcessTest, KillSignalsTheChildAndIsANoOpOnceReaped) {
  ChildProcess child = start(command({"/bin/sleep", "1000"}));
  ASSERT_TRUE(child.kill(SIGKILL).ok());
  EXPECT_EQ(child.wait(), (ExitStatus{.code = 0, .signal = SIGKILL}));
  // After reaping, the system may give the pid to another process, so the call must succeed
  // without sending anything.
  EXPECT_TRUE(child.kill(SIGKILL).ok());
}

TEST_F(ProcessTest, WritingToAChildThatExitedIsAnError) {
  SpawnOptions options = command({"/bin/true"});
  options.stdin_mode = Stdio::Pipe;
  ChildProcess child = start(options);
  // Waiting first makes sure that the read end is closed. Otherwise the write could land in the
  // pipe and succeed.
  child.wait();
  // This relies on SIGPIPE being ignored: with its default action the signal would end the test
  // process before an error could be returned.
  Status written = child.write_stdin("late");
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().find("Broken pipe"), std::string::npos) << written.error();
  // The full error may carry more context; the text made from the failure is the system's wording
  // alone.
  EXPECT_EQ(system_text(written.failure()), "Broken pipe");
  child.close_stdin();
  EXPECT_FALSE(child.write_stdin("later").ok());
}

TEST_F(ProcessTest, CollectOutputKeepsItsShareOfStandardOutputAndDropsStandardError) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    const char* script;
    size_t keep;
    OutputOverflow overflow;
    std::string output;
    bool overflowed;
    ExitStatus status;
  };
  // 70,000 bytes span more than one read; "sleep" after them shows whether
  // the child was left to end or killed.
  const char* flood = "head -c 70000 /dev/zero | tr '\\0' x; echo noise >&2; sleep 0.3; exit 3";
  // Three bytes with a share of 3 do not count as overflow. The flood keeps 5 of its 70,000 bytes
  // in both modes, but Drain lets the script reach its exit code 3, while Stop kills it during the
  // sleep.
  const Case cases[] = {
      {"fits", "printf abc; echo noise >&2; exit 2", 3, OutputOverflow::Stop, "abc", false, {.code = 2}},
      {"nothing", "exit 0", 8, OutputOverflow::Drain, "", false, {}},
      {"drained past the share", flood, 5, OutputOverflow::Drain, "xxxxx", true, {.code = 3}},
      {"stopped past the share", flood, 5, OutputOverflow::Stop, "xxxxx", true, {.code = 0, .signal = SIGKILL}},
  };
  for (const Case& c : cases) {
    ChildProcess child = start(command({"/bin/sh", "-c", c.script}));
    // The limit of 20 seconds is far beyond what the scripts need, so a timeout here means that
    // the collection got stuck.
    Result<CollectedOutput> got = collect_output(child, Clock::now() + std::chrono::seconds(20), c.keep, c.overflow);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
    EXPECT_EQ(got->output, c.output) << c.name;
    EXPECT_EQ(got->overflowed, c.overflowed) << c.name;
    EXPECT_FALSE(got->timed_out) << c.name;
    EXPECT_EQ(got->status, c.status) << c.name;
    EXPECT_FALSE(child.try_wait() == std::nullopt) << c.name << ": the child was not reaped";
  }
}

// Orphaned grandchildren are reparented to this test process, so their end
// can be observed with waitpid.
class GrandchildTest : public ProcessTest {
 protected:
  // If this fails the test body is skipped. An orphan would then go to another process, and
  // waitpid could not observe it.
  void SetUp() override { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  // The setting applies to the whole process, so it is taken back before tests that do not expect
  // orphans.
  void TearDown() override { prctl(PR_SET_CHILD_SUBREAPER, 0); }

  // Starts a shell that starts `sleep` in the background; returns the sleep's pid.
  static pid_t start_with_grandchild(std::optional<ChildProcess>& child) {
    // A shell without job control leaves the background sleep in its own group, so group signals
    // reach both. The final wait keeps the shell running as the parent until it is signalled.
    child.emplace(start(command({"/bin/sh", "-c", "sleep 1000 & echo $!; wait"})));
    LineReader reader(child->stdout_fd());
    Result<std::optional<std::string>> line = reader.next();
    EXPECT_TRUE(line.ok() && line->has_value());
    // Returns -1 if no pid could be read; tests check for a positive value before using it, since
    // waitpid gives -1 the meaning "any child".
    return line.ok() && line->has_value() ? std::stoi(**line) : -1;
  }
  // Returns the signal that ended the process, 0 if it exited by itself, or -1 if it is not our
  // child. A grandchild becomes ours only when its shell has died, so wait for the shell first.
  static int signal_of(pid_t pid) {
    int status;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  // In a forked copy of the test (from then on that process starts nothing):
  // children of two groups with grandchildren end by SIGTERM, one that
  // ignores it by SIGKILL once the grace is over, and nothing starts after.
  [[noreturn]] static void end_every_child() {
    // A forked process does not inherit this setting, so the one made in SetUp does not count
    // here.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::optional<ChildProcess> first, second;
    const pid_t first_grandchild = start_with_grandchild(first);
    const pid_t second_grandchild = start_with_grandchild(second);
    ChildProcess stubborn = start(command({"/bin/sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"}));
    // The shell prints "ready" after installing the trap. Without waiting for it, SIGTERM could
    // arrive first and end the shell before the grace is put to the test.
    LineReader ready(stubborn.stdout_fd());
    (void)ready.next();
    // A child that was already reaped must not disturb the ending of the others.
    ChildProcess finished = start(command({"/bin/true"}));
    (void)finished.wait();

    end_child_processes(std::chrono::milliseconds(300));
    Result<ChildProcess> late = spawn(command({"/bin/true"}));
    const ExitStatus terminated{.code = 0, .signal = SIGTERM};
    // The order matters: both shells are waited for before their grandchildren, which can be
    // reaped here only once orphaned. The stubborn shell must show SIGKILL, proof that SIGTERM
    // alone did not end it.
    const bool ended = first->wait() == terminated && second->wait() == terminated &&
                       signal_of(first_grandchild) == SIGTERM && signal_of(second_grandchild) == SIGTERM &&
                       stubborn.wait() == ExitStatus{.code = 0, .signal = SIGKILL};
    const bool refused = !late.ok() && late.error() == "The application is exiting.";
    // The parent test matches this text, and it shows which half failed when the exit code is 1.
    std::fprintf(stderr, "ended %d refused %d\n", ended, refused);
    // Leaves without running destructors or exit handlers, which in this forked copy would act on
    // state taken over from the test process.
    std::_Exit(ended && refused ? 0 : 1);
  }
};

TEST_F(GrandchildTest, KillGroupKillsTheGrandchild) {
  std::optional<ChildProcess> child;
  pid_t grandchild = start_with_grandchild(child);
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(child->kill_group(SIGKILL).ok());
  // Reaping the shell first guarantees that the sleep has been passed to this process before it is
  // waited for.
  EXPECT_EQ(child->wait(), (ExitStatus{.code = 0, .signal = SIGKILL}));
  EXPECT_EQ(signal_of(grandchild), SIGKILL);
  EXPECT_TRUE(child->kill_group(SIGKILL).ok());  // the group is gone
}

// The grandchild holds the output pipes open, so only the deadline ends the
// collection; the whole group goes with it.
TEST_F(GrandchildTest, CollectOutputPastItsDeadlineKillsTheGroup) {
  std::optional<ChildProcess> child;
  pid_t grandchild = start_with_grandchild(child);
  ASSERT_GT(grandchild, 0);
  // The shell and its sleep would run for 1000 seconds, so the limit of 200 milliseconds is sure
  // to pass. Running out of time is a successful result with a flag, not an error.
  Result<CollectedOutput> got = collect_output(
      *child, std::chrono::steady_clock::now() + std::chrono::milliseconds(200), 16, OutputOverflow::Drain);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_TRUE(got->timed_out);
  EXPECT_EQ(got->status, (ExitStatus{.code = 0, .signal = SIGKILL}));
  EXPECT_EQ(signal_of(grandchild), SIGKILL);
}

TEST_F(GrandchildTest, DestroyingARunningChildKillsItsGroupAndReapsIt) {
  std::optional<ChildProcess> child;
  pid_t grandchild = start_with_grandchild(child);
  ASSERT_GT(grandchild, 0);
  // Saved now because the object that knows the pid is gone after the reset.
  pid_t pid = child->pid();
  child.reset();
  // -1 with ECHILD means that no such child is left. A result of 0 would mean it still runs, and
  // the pid itself would mean it ended without being reaped.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(signal_of(grandchild), SIGKILL);
}

TEST_F(GrandchildTest, EndingChildProcessesEndsEveryGroupAndStartsNoMore) {
  // Runs in a forked process because ending the children also makes later spawns fail, which would
  // break the tests that follow. Both the exit code and the text on standard error must match.
  EXPECT_EXIT(end_every_child(), ::testing::ExitedWithCode(0), "ended 1 refused 1");
}

TEST(LineReaderTest, SplitsLinesAndBoundsTheirLength) {
  struct Case {
    std::string input;
    size_t max_line;
    std::vector<std::string> lines;
    bool fails_at_end;
  };
  // The limit counts the text without its newline: with 4, "abcd" passes and "efghi" fails, but
  // the lines before it are still delivered. A last line without a newline counts as a line, and
  // two newlines give two empty ones.
  const Case cases[] = {
      {"", 8, {}, false},           {"a\nb\n", 8, {"a", "b"}, false},           {"a\nlast", 8, {"a", "last"}, false},
      {"\n\n", 8, {"", ""}, false}, {"abcd\nefgh", 4, {"abcd", "efgh"}, false}, {"abcd\nefghi\n", 4, {"abcd"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // The short input fits in the pipe's buffer, so it can be written in full before anyone reads.
    ASSERT_EQ(write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    // Closing the write end lets the reader see the end of the input; otherwise its last call
    // would block.
    close(fds[1]);
    LineReader reader(fds[0], c.max_line);
    std::vector<std::string> lines;
    bool failed = false;
    for (;;) {
      Result<std::optional<std::string>> line = reader.next();
      // An error ends the loop like the end of input does, but is remembered, since the two cases
      // must stay distinct.
      if (!line.ok()) {
        failed = true;
        break;
      }
      if (!*line) break;
      lines.push_back(**line);
    }
    close(fds[0]);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(failed, c.fails_at_end);
  }
}

}  // namespace
}  // namespace quillmar
