#include "journey_thread/thread_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/fault_injection.h"
#include "support/files.h"
#include "support/utf8.h"

namespace quillmar {

bool exists_following_links(const std::filesystem::path& path) {
  struct stat st;
  return !fault_injected(FaultPoint::Examine) && ::stat(path.c_str(), &st) == 0;
}

Result<std::string> read_text_following_links(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(system_text(errno));
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = fault_injected(FaultPoint::Read) ? -1 : ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return fail(system_text(error));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!is_valid_utf8(bytes)) return fail("stream did not contain valid UTF-8");
  return bytes;
}

Status replace_staged(const std::filesystem::path& target, std::string_view bytes, const StagedReplace& how) {
  const std::filesystem::path& temporary = how.temporary;
  auto failed = [&](const std::string& prefix, int error) -> Status {
    if (how.remove_temporary_on_failure) ::unlink(temporary.c_str());
    return fail(prefix + system_text(error));
  };

  int fd;
  do {
    fd = fault_injected(FaultPoint::CreateTemporary)
             ? -1
             : ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failed(how.stage_failure, errno);
  if (!write_all(fd, bytes) || fault_injected(FaultPoint::FsyncFile) || ::fsync(fd) != 0) {
    int error = errno;
    ::close(fd);
    return failed(how.stage_failure, error);
  }
  int closed = ::close(fd);
  if (fault_injected(FaultPoint::Close)) closed = -1;
  if (closed != 0) return failed(how.stage_failure, errno);

  if (fault_injected(FaultPoint::Rename) || ::rename(temporary.c_str(), target.c_str()) != 0) {
    return failed(how.publish_failure, errno);
  }
  Status flushed = fsync_folder(folder_of(target));
  if (!flushed) return fail(how.publish_failure + flushed.error());
  return {};
}

Status create_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  return {};
}

Status remove_durably(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(system_text(errno));
  return fsync_folder(folder_of(path));
}

}  // namespace quillmar
