#include "support/process_init.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace quillmar {

void init_process() {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);

  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open() returns the lowest free descriptor, which is `fd`. Standard
    // descriptors stay inheritable.
    int opened = open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) close(opened);
  }

  // Needs Linux 5.11; on older kernels inherited descriptors stay as they are.
  close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);

  // Blocks under 32 MiB come from the heap and, once freed, are used again
  // rather than given back and faulted in afresh by the next large read.
  // glibc's own threshold moves up to these values after a large free, so
  // without this how fast a read is depended on what was freed before it.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, kKeptFreeTop);
}

}  // namespace quillmar
