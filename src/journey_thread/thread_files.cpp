/*
 * File helpers for text and folders in the state storage, each turning a system error into a
 * failure text. Reading and the existence test follow symbolic links. Replacement goes through a
 * temporary file and words its failure by the step that failed.
 */
#include "journey_thread/thread_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/fault_injection.h"
#include "support/files.h"
#include "support/unique_fd.h"
#include "support/utf8.h"

namespace quillmar {

// Any stat failure counts as absent, including a dangling link or a folder that may not be
// searched. Folders count as existing too.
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
  UniqueFd owner(fd);
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = fault_injected(FaultPoint::Read) ? -1 : ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so the bytes gathered so far stay
      // valid and the read is repeated.
      if (errno == EINTR) continue;
      return fail(system_text(errno));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  owner.reset();
  // Checked over the whole text, because a multi-byte character may be split between two reads of
  // the buffer.
  if (!is_valid_utf8(bytes)) return fail("stream did not contain valid UTF-8");
  return bytes;
}

Status replace_staged(const std::filesystem::path& target, std::string_view bytes, const StagedReplace& how) {
  ReplaceOptions options;
  options.temporary = how.temporary;
  options.exclusive = false;  // created or truncated, never through a link
  options.mode = 0666;
  options.keep_temporary_on_failure = !how.remove_temporary_on_failure;
  Status replaced = replace_file(target, bytes, options);
  if (replaced) return {};
  const Error& failure = replaced.failure();
  // A failed folder flush is worded as a publishing failure, like the rename; all other steps
  // count as staging.
  if (failure.step == FileStep::Rename || failure.step == FileStep::FlushFolder) {
    return fail(how.publish_failure + system_text(failure));
  }
  // A temporary that could not be created is removed too, whatever stands there.
  if (failure.step == FileStep::Create && how.remove_temporary_on_failure) ::unlink(how.temporary.c_str());
  return fail(how.stage_failure + system_text(failure));
}

Status create_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // Only `ec` is tested: create_directories also returns false when the folder already exists,
  // which is no failure.
  if (ec) return fail(ec.message());
  return {};
}

Status remove_durably(const std::filesystem::path& path) {
  // A missing file counts as removed, and the folder is flushed even then, so repeating the call
  // after a failed flush can still make the removal durable.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(system_text(errno));
  return fsync_folder(folder_of(path));
}

}  // namespace quillmar
