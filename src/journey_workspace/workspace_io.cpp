#include "journey_workspace/workspace_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/fault_injection.h"
#include "support/utf8.h"

namespace quillmar::workspace_io {

Result<std::string> read_whole_file(const std::filesystem::path& path, bool* missing) {
  if (missing) *missing = false;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (missing && errno == ENOENT) *missing = true;
    return fail(system_text(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(system_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(system_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  std::string bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  char buffer[64 * 1024];
  for (;;) {
    int injected = injected_fault(FaultPoint::Read);
    ssize_t n = injected != 0 ? (errno = injected, -1) : ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_text(errno));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

std::u32string scalars(std::string_view text) {
  std::u32string out;
  for (size_t at = 0; at < text.size();) out.push_back(next_scalar(text, &at));
  return out;
}

}  // namespace quillmar::workspace_io
