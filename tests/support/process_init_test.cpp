/*
 * Checks what init_process does to state that belongs to the whole process: the SIGPIPE
 * disposition, the close-on-exec flags of open descriptors, and standard descriptors that are
 * closed at the start. The last case runs in a forked child, which reports through its exit code,
 * so the test process keeps its own stdin and stdout.
 */
#include "support/process_init.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "gtest/gtest.h"

namespace quillmar {
namespace {

TEST(ProcessInitTest, WriteToAClosedPipeFailsInsteadOfKillingUs) {
  init_process();
  struct sigaction current;
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN);

  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // With the only read end closed, the write raises SIGPIPE; it returns EPIPE only because that
  // signal is ignored.
  close(fds[0]);
  EXPECT_EQ(write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);
}

TEST(ProcessInitTest, InheritedDescriptorsBecomeCloseOnExec) {
  int fd = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 3);
  ASSERT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  init_process();
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(fcntl(STDERR_FILENO, F_GETFD) & FD_CLOEXEC, 0);
  close(fd);
}

TEST(ProcessInitTest, ClosedStandardDescriptorsAreReopenedOnDevNull) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    init_process();
    struct stat null_st, st;
    if (stat("/dev/null", &null_st) != 0) _exit(10);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO}) {
      if (fstat(fd, &st) != 0) _exit(11);
      // st_rdev identifies the device behind the descriptor.
      if (st.st_rdev != null_st.st_rdev) _exit(12);
    }
    _exit(0);
  }
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quillmar
