/*
 * Reads, writes, replaces and cuts files through POSIX calls, turning a failed call into an Error
 * that carries its errno and step. Readers go through open_regular_file, which checks type and
 * size on the open descriptor; the file is then read whole by read_regular_file or kept in an
 * OpenedFile for positioned reads. Writers of new content go through create_file and fill_file;
 * replace_file runs them on a temporary, renames it over the target and then flushes the folder,
 * in that order. An injected fault sets errno as a failed call would, so it takes the same error
 * path.
 */
#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "support/bulk_memory.h"
#include "support/fault_injection.h"

namespace quillmar {

namespace {

// "Could not <what> <path>: <system text of error>."
Error file_error(int error, std::string_view what, const std::filesystem::path& path, FileStep step,
                 ErrorKind kind = ErrorKind::Io) {
  std::string text = "Could not ";
  text.append(what).append(" ").append(path.string()).append(": ").append(system_text(error));
  text.append(".");
  return Error{std::move(text), kind, error, step};
}

// Takes errno as it stands, so call it before a close() or unlink() can overwrite the value.
Error file_error(std::string_view what, const std::filesystem::path& path, FileStep step) {
  return file_error(errno, what, path, step);
}

// Opens the new file `path` for writing as `options` say, replacing a stale
// entry once when they ask for it. `noun` names the file in sentences.
Result<int> create_file(const std::filesystem::path& path, const NewFileOptions& options, const std::string& noun) {
  // O_EXCL fails on any entry at the name, even a dangling symbolic link; O_TRUNC empties an
  // existing file instead.
  const int flags = O_CREAT | O_NOFOLLOW | O_WRONLY | O_CLOEXEC | (options.exclusive ? O_EXCL : O_TRUNC);
  bool removed_stale = false;
  for (;;) {
    int fd = fault_injected(FaultPoint::CreateTemporary) ? -1 : ::open(path.c_str(), flags, options.mode);
    if (fd >= 0) return fd;
    const int error = errno;
    if (error == EINTR) continue;
    // Allows one removal only: if the name is taken again after the unlink, the second EEXIST is
    // reported rather than fought over in a loop.
    const bool may_remove = options.exclusive && options.existing == ExistingEntry::Remove && !removed_stale;
    if (error != EEXIST || !may_remove) return file_error(error, "create " + noun, path, FileStep::Create);
    // ENOENT means the entry vanished between the open() and the unlink(), which serves as well as
    // removing it.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return file_error("remove the stale " + noun, path, FileStep::RemoveStale);
    }
    removed_stale = true;
  }
}

// Sets the mode of, writes, flushes and closes the new file `path` open as
// `fd`; the descriptor is closed whatever happens.
Status fill_file(int fd, const std::filesystem::path& path, std::string_view bytes, const NewFileOptions& options,
                 const std::string& noun) {
  // The Error is built before this runs, so the close() cannot disturb the errno it carries.
  auto failed = [fd](Error error) -> Status {
    ::close(fd);
    return error;
  };
  // Done before the first byte is written, so the content is never there under the creation mode.
  if (options.exact_mode && ::fchmod(fd, *options.exact_mode) != 0) {
    return failed(file_error("set the mode of " + noun, path, FileStep::SetMode));
  }
  if (!write_all(fd, bytes)) return failed(file_error("write " + noun, path, FileStep::Write));
  if (options.sync) {
    int synced;
    do {
      synced = fault_injected(FaultPoint::FsyncFile) ? -1 : ::fsync(fd);
    } while (synced != 0 && errno == EINTR);
    if (synced != 0) return failed(file_error("flush " + noun, path, FileStep::Flush));
  }
  // Not retried on EINTR: Linux has released the descriptor even then, and a second close() could
  // hit a number just given to another thread.
  int closed = ::close(fd);
  if (!options.check_close) return {};
  // The real close() has already run, so an injected failure leaks no descriptor.
  if (fault_injected(FaultPoint::Close)) closed = -1;
  if (closed != 0) return file_error("close " + noun, path, FileStep::Close);
  return {};
}

// Opens `path` to read it, without blocking on a FIFO; `flags` adds to the
// usual ones (O_NOFOLLOW refuses a final symbolic link).
Error too_large_error(const std::filesystem::path& path, uint64_t max_bytes, FileStep step) {
  return Error{path.string() + " is larger than " + std::to_string(max_bytes) + " bytes.", ErrorKind::TooLarge, 0,
               step};
}

Result<int> open_to_read(const std::filesystem::path& path, int flags) {
  int fd;
  do {
    // O_NONBLOCK returns at once from a FIFO that has no writer, and O_NOCTTY keeps a terminal
    // from becoming the controlling one.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | flags);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return fd;
  const int error = errno;
  ErrorKind kind = ErrorKind::Io;
  if (error == ENOENT) kind = ErrorKind::NotFound;
  // ELOOP: the last component is a symbolic link (under O_NOFOLLOW); ENXIO: a socket.
  if (((flags & O_NOFOLLOW) != 0 && error == ELOOP) || error == ENXIO) kind = ErrorKind::NotRegularFile;
  return file_error(error, "open", path, FileStep::Open, kind);
}

}  // namespace

std::filesystem::path folder_of(const std::filesystem::path& path) {
  // The parent of "notes.txt" is an empty path, which open() would refuse; "/a/b" gives "/a".
  std::filesystem::path parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

namespace {

// Opens the regular file at `path` to read at most `max_bytes` of it. With
// `follow_links` a final symbolic link is followed and a folder fails with
// EISDIR; without, both are "not a regular file". Gives the descriptor and
// the size fstat reports.
Result<std::pair<int, uint64_t>> open_regular_file(const std::filesystem::path& path, uint64_t max_bytes,
                                                   bool follow_links) {
  Result<int> opened = open_to_read(path, follow_links ? 0 : O_NOFOLLOW);
  if (!opened) return opened.failure();
  const int fd = *opened;
  auto refuse = [fd](Error error) {
    ::close(fd);
    return error;
  };
  struct stat st;
  // Asks the descriptor, not the path, so the file checked is the file read even if the path is
  // swapped meanwhile.
  if (::fstat(fd, &st) != 0) return refuse(file_error("inspect", path, FileStep::Inspect));
  // EISDIR is supplied by hand because a read-only open() of a folder succeeds and no call has
  // failed.
  if (follow_links && S_ISDIR(st.st_mode)) {
    return refuse(file_error(EISDIR, "read", path, FileStep::Inspect, ErrorKind::NotRegularFile));
  }
  if (!S_ISREG(st.st_mode)) {
    return refuse(Error{path.string() + " is not a regular file.", ErrorKind::NotRegularFile, 0, FileStep::Inspect});
  }
  // Refuses before any byte is read; growth after this point is caught by read_regular_file and
  // Lines::fill.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return refuse(too_large_error(path, max_bytes, FileStep::Inspect));
  // The caller owns the descriptor from here on; on the failures above it is already closed.
  return std::pair<int, uint64_t>{fd, static_cast<uint64_t>(st.st_size)};
}

// read() of at most `want` bytes, retried on EINTR; -1 with errno on failure.
ssize_t read_some(int fd, char* into, size_t want) {
  for (;;) {
    const ssize_t n = fault_injected(FaultPoint::Read) ? -1 : ::read(fd, into, want);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// The whole regular file at `path`, at most `max_bytes`.
Result<std::string> read_regular_file(const std::filesystem::path& path, uint64_t max_bytes, bool follow_links) {
  Result<std::pair<int, uint64_t>> opened = open_regular_file(path, max_bytes, follow_links);
  if (!opened) return opened.failure();
  const int fd = opened->first;
  // Closes the descriptor on each return below, and also if growing the string throws.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  // Read up to one byte past the bound to notice growth (and files such as
  // those in /proc whose reported size is not their length).
  const uint64_t limit = max_bytes == UINT64_MAX ? max_bytes : max_bytes + 1;
  std::string bytes;
  reserve_bulk(bytes, static_cast<size_t>(opened->second));
  char buffer[64 * 1024];
  while (bytes.size() < limit) {
    // Stops exactly at the limit: for 70000 the first read asks for 65536 bytes and, if that is
    // filled, the next for 4464.
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, limit - bytes.size()));
    const ssize_t n = read_some(fd, buffer, want);
    if (n < 0) return file_error("read", path, FileStep::Read);
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  if (bytes.size() > max_bytes) return too_large_error(path, max_bytes, FileStep::Read);
  return bytes;
}

}  // namespace

Result<std::string> read_bounded_file(const std::filesystem::path& path, uint64_t max_bytes) {
  return read_regular_file(path, max_bytes, false);
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  return read_regular_file(path, UINT64_MAX, true);
}

Result<OpenedFile> OpenedFile::open(const std::filesystem::path& path, uint64_t max_bytes, bool follow_links) {
  Result<std::pair<int, uint64_t>> opened = open_regular_file(path, max_bytes, follow_links);
  if (!opened) return opened.failure();
  OpenedFile file;
  // Once this is set the destructor closes the descriptor, even if copying the path throws.
  file.fd_ = opened->first;
  file.size_ = opened->second;
  file.max_bytes_ = max_bytes;
  file.path_ = path;
  return file;
}

// Leaves -1 behind so that only one destructor closes the descriptor. Lines and Blocks hold a
// reference to the OpenedFile they were made from, so it must stay in place while they are in use.
OpenedFile::OpenedFile(OpenedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      max_bytes_(other.max_bytes_),
      path_(std::move(other.path_)) {}

OpenedFile::~OpenedFile() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// pread() of at most `want` bytes, retried on EINTR; -1 with errno on failure.
ssize_t pread_some(int fd, char* into, size_t want, uint64_t offset) {
  for (;;) {
    const ssize_t n = fault_injected(FaultPoint::Read) ? -1 : ::pread(fd, into, want, static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

Status OpenedFile::read_at(uint64_t offset, size_t length, std::string& out) const {
  // On failure `out` is already resized and perhaps partly filled, so its content counts only
  // after success.
  out.resize(length);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = pread_some(fd_, out.data() + done, length - done, offset + done);
    if (n < 0) return file_error("read", path_, FileStep::Read);
    // The file ended before `length` bytes were found; no call failed, so the errno is 0.
    if (n == 0) return Error{path_.string() + " changed while it was read.", ErrorKind::Io, 0, FileStep::Read};
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<std::string_view> OpenedFile::Blocks::at(uint64_t offset, size_t length) {
  // A hit needs the whole range in the block: with base_ 1000 and 500 bytes held, (1200, 300) is
  // served from memory and (1200, 301) is read anew.
  if (offset < base_ || offset + length > base_ + block_.size()) {
    constexpr uint64_t kBlock = 1024 * 1024;
    const uint64_t size = file_.size();
    // Reads ahead only up to the size seen at opening: in a file of 1500000 bytes, offset 1000000
    // with length 10 reads 500000. The max keeps a range longer than a block whole.
    const uint64_t want = std::max<uint64_t>(offset < size ? std::min(kBlock, size - offset) : 0, length);
    if (Status read = file_.read_at(offset, static_cast<size_t>(want), block_); !read) return read.failure();
    base_ = offset;
  }
  return std::string_view(block_).substr(static_cast<size_t>(offset - base_), length);
}

// Unless `from` is 0, reading starts one byte early, since a line feed at from - 1 shows that a
// line starts right at `from`. In "ab\ncd", from 3 finds that line feed and gives "cd"; from 4
// finds none and gives no line.
OpenedFile::Lines::Lines(const OpenedFile& file, uint64_t from, uint64_t until)
    : file_(file), until_(until), base_(from == 0 ? 0 : from - 1), started_(from == 0) {
  // 256 KiB, or less for a small file (it grows for a longer line).
  const uint64_t rest = file.size() > base_ ? file.size() - base_ + 1 : 1;
  // The spare byte in `rest` leaves room for the read that finds the end: a file of 5000 bytes
  // gets a buffer of 5001 and need not double it.
  buffer_.resize(static_cast<size_t>(std::clamp<uint64_t>(rest, 4096, 256 * 1024)));
}

Result<bool> OpenedFile::Lines::fill() {
  // Keep the unfinished line at the front, growing the buffer for a line
  // longer than it, then read on.
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    // Moves on by what was dropped, so that base_ + i stays the file offset of buffer_[i].
    base_ += begin_;
    end_ -= begin_;
    begin_ = 0;
  }
  // A full buffer would make the pread() ask for 0 bytes, and its 0 would be taken for the end of
  // the file.
  if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
  const ssize_t n = pread_some(file_.fd_, buffer_.data() + end_, buffer_.size() - end_, base_ + end_);
  if (n < 0) return file_error("read", file_.path_, FileStep::Read);
  end_ += static_cast<size_t>(n);
  // Compares a file offset, not a count of bytes read, so a cursor that starts midway is held to
  // the same bound.
  if (base_ + end_ > file_.max_bytes_) return too_large_error(file_.path_, file_.max_bytes_, FileStep::Read);
  if (n == 0) at_end_ = true;
  return n > 0;
}

Result<bool> OpenedFile::Lines::next(std::string_view& line, uint64_t& offset) {
  // Past the end of the line that holds the byte before `from`.
  while (!started_) {
    if (const void* lf = std::memchr(buffer_.data() + begin_, '\n', end_ - begin_)) {
      begin_ = static_cast<size_t>(static_cast<const char*>(lf) - buffer_.data()) + 1;
      started_ = true;
      break;
    }
    // Drops the skipped bytes, so a long line before `from` does not grow the buffer.
    begin_ = end_;
    Result<bool> more = fill();
    if (!more) return more.failure();
    if (!*more) return false;
  }
  for (;;) {
    // Only a line's start is tested, so cursors over adjoining ranges give each line once:
    // "ab\ncd" split at 1 or at 3 gives "ab" to the first and "cd" to the second.
    if (base_ + begin_ >= until_) return false;
    // Taken anew each round, because fill() may move the bytes or reallocate the buffer.
    const char* const data = buffer_.data();
    if (const void* lf = std::memchr(data + begin_, '\n', end_ - begin_)) {
      const size_t at = static_cast<size_t>(static_cast<const char*>(lf) - data);
      line = std::string_view(data + begin_, at - begin_);
      offset = base_ + begin_;
      begin_ = at + 1;
      return true;
    }
    // What remains is a last line without a line feed; if nothing remains, the file ended in a
    // line feed or is empty.
    if (at_end_) {
      if (begin_ == end_) return false;
      line = std::string_view(data + begin_, end_ - begin_);
      offset = base_ + begin_;
      begin_ = end_;
      return true;
    }
    // The false at the end of the file needs no test here: at_end_ is then set and the next round
    // finishes.
    Result<bool> more = fill();
    if (!more) return more.failure();
  }
}

Status write_new_file(const std::filesystem::path& path, std::string_view bytes, const NewFileOptions& options) {
  const std::string noun = "the file";
  Result<int> created = create_file(path, options, noun);
  if (!created) return created.failure();
  // fill_file takes over the descriptor and closes it on every path.
  return fill_file(*created, path, bytes, options, noun);
}

Status replace_file(const std::filesystem::path& target, std::string_view bytes, const ReplaceOptions& options) {
  const std::filesystem::path& temporary = options.temporary;
  if (temporary.empty()) return fail("No temporary path was given to replace " + target.string() + ".");

  const NewFileOptions create{.mode = options.mode,
                              .exact_mode = options.exact_mode,
                              .exclusive = options.exclusive,
                              .existing = options.existing_temporary,
                              .sync = options.sync_file,
                              .check_close = options.check_close};
  const std::string noun = "the temporary file";
  Result<int> created = create_file(temporary, create, noun);
  if (!created) return created.failure();

  // From here on the temporary is ours: every failure before the rename
  // removes it, unless it is to be kept.
  auto abandon = [&](Error error) -> Status {
    // The result of the unlink() is dropped so that the first failure is the one reported.
    if (!options.keep_temporary_on_failure) ::unlink(temporary.c_str());
    return error;
  };
  // With sync_file set, the bytes are flushed before the rename; otherwise a crash could leave the
  // target's name on a file whose data never reached the disk.
  if (Status written = fill_file(*created, temporary, bytes, create, noun); !written) {
    return abandon(written.failure());
  }
  if (fault_injected(FaultPoint::Rename) || ::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    return abandon(file_error(error, "rename " + temporary.string() + " over", target, FileStep::Rename));
  }
  // The rename itself survives a crash for certain only once the folder is flushed. A failure here
  // does not go through abandon, as the temporary's name is already gone.
  if (options.sync_folder) return fsync_folder(folder_of(target));
  return {};
}

Status rename_entry(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (fault_injected(FaultPoint::Rename) || ::rename(from.c_str(), to.c_str()) != 0) {
    return file_error("rename " + from.string() + " to", to, FileStep::Rename);
  }
  return {};
}

Status fsync_folder(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return file_error("open the folder", path, FileStep::FlushFolder);
  int synced = fault_injected(FaultPoint::FsyncFolder) ? -1 : ::fsync(fd);
  Status status;
  // The error is built before the close(), which could change errno.
  if (synced != 0) status = file_error("flush the folder", path, FileStep::FlushFolder);
  ::close(fd);
  return status;
}

Status create_folder(const std::filesystem::path& path, mode_t mode) {
  if (path.empty()) return fail("No folder path was given.");
  std::filesystem::path prefix;
  // For "a/b/" the prefixes are "a", "a/b" and "a/b/", the last skipped for its empty part.
  for (const std::filesystem::path& part : path) {
    prefix /= part;
    if (part.empty()) continue;  // a trailing separator
    // Tries mkdir() without looking first, so when another process creates the same folder
    // meanwhile, this one gets EEXIST and carries on.
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    if (errno != EEXIST) return file_error("create the folder", prefix, FileStep::CreateFolder);
    struct stat st;
    if (::stat(prefix.c_str(), &st) != 0) return file_error("inspect", prefix, FileStep::Inspect);
    // The mkdir() failed with EEXIST, which is the system's word for this.
    if (!S_ISDIR(st.st_mode)) {
      return Error{prefix.string() + " exists and is not a folder.", ErrorKind::Io, EEXIST, FileStep::CreateFolder};
    }
  }
  return {};
}

Status remove_file(const std::filesystem::path& path) {
  if (fault_injected(FaultPoint::Remove) || ::unlink(path.c_str()) != 0) {
    return file_error("remove", path, FileStep::None);
  }
  return {};
}

Status truncate_file(const std::filesystem::path& path, uint64_t length, uint64_t expected_size) {
  int fd;
  do {
    // Neither O_CREAT nor O_TRUNC is given: nothing may change before the checks below have
    // passed.
    fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return file_error("open", path, FileStep::Open);
  auto finish = [fd](Status status) {
    ::close(fd);
    return status;
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) return finish(file_error("inspect", path, FileStep::Inspect));
  if (!S_ISREG(st.st_mode)) {
    return finish(Error{path.string() + " is not a regular file.", ErrorKind::NotRegularFile, 0, FileStep::Inspect});
  }
  // A longer `length` is refused because ftruncate() would extend the file with zeros: with 100
  // bytes expected, 40 cuts and 120 fails here.
  if (static_cast<uint64_t>(st.st_size) != expected_size || length > expected_size) {
    return finish(Error{path.string() + " changed before it was cut.", ErrorKind::Io, 0, FileStep::Inspect});
  }
  int cut;
  do {
    cut = fault_injected(FaultPoint::Write) ? -1 : ::ftruncate(fd, static_cast<off_t>(length));
  } while (cut != 0 && errno == EINTR);
  if (cut != 0) return finish(file_error("cut", path, FileStep::Write));
  // If this fails the cut has already been made, so an error at this step does not mean the old
  // length is still there.
  const int synced = fault_injected(FaultPoint::FsyncFile) ? -1 : ::fsync(fd);
  if (synced != 0) return finish(file_error("flush", path, FileStep::Flush));
  return finish({});
}

bool write_all(int fd, std::string_view bytes) {
  // Empty input succeeds without a write(), so it never reaches the Write fault point.
  while (!bytes.empty()) {
    ssize_t n = fault_injected(FaultPoint::Write) ? -1 : ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // After a short write only the rest is sent: if 4 of 10 bytes were taken, the next call gets
    // the other 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace quillmar
