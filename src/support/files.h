// The one file-I/O layer: bounded reads that never follow a final symbolic
// link, new files written whole, atomic replacement by a temporary sibling
// and rename, folder flushes. A failure carries its kind, the errno behind it
// and the step that failed (support/result.h), so callers put their own
// sentences on it without reading its text. Every call consults the fault
// points of support/fault_injection.h.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace quillmar {

// Reads the whole regular file at `path` if it holds at most `max_bytes`.
// The last path component must not be a symbolic link (folders along the way
// may be). Opens with O_NONBLOCK so a FIFO is refused without blocking, checks
// type and size before reading, and reads at most max_bytes + 1 bytes so a file
// that grows meanwhile is refused too. A failure's kind tells why: NotFound
// (no entry, ENOENT), NotRegularFile (a symbolic link, folder, FIFO, socket or
// device), TooLarge (more than max_bytes, by size or by what the read found)
// or Io (any other failure: permissions, read errors).
Result<std::string> read_bounded_file(const std::filesystem::path& path, uint64_t max_bytes);

// Reads the whole file at `path` with no size bound, following symbolic
// links, for the documents that are read whole. Opens with O_NONBLOCK so a
// FIFO is refused without blocking. A failure's kind tells why: NotFound
// (ENOENT), NotRegularFile (a folder, with EISDIR, or a FIFO, socket or
// device) or Io (any other failure); os_error holds the errno behind it.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// A regular file opened with the checks of read_bounded_file (or, with
// `follow_links`, read_whole_file) and kept open, to read its lines through
// small reused buffers and then read again at chosen places, without
// holding the file. Every read is a pread(), so cursors over distinct parts
// may run on distinct threads at once. The descriptor stays open until the
// file is destroyed: every read sees the same file.
class OpenedFile {
 public:
  static Result<OpenedFile> open(const std::filesystem::path& path, uint64_t max_bytes, bool follow_links = false);
  OpenedFile(OpenedFile&& other) noexcept;
  OpenedFile& operator=(OpenedFile&&) = delete;
  ~OpenedFile();

  // The size fstat reported when the file was opened.
  uint64_t size() const { return size_; }

  // Replaces `out` with the `length` bytes at `offset`; a file that has
  // become shorter fails.
  Status read_at(uint64_t offset, size_t length, std::string& out) const;

  // The lines that start in [from, until): lines end at line feeds, the line
  // feed not included (nor anything else removed), and a final line feed
  // opens no line. A line that starts before `from` and ends after it is not
  // one of them; the last one may end past `until`.
  class Lines {
   public:
    // The next line and the offset of its first byte; the view is valid
    // until the next call. False after the last. A read failure fails (Io,
    // FileStep::Read); so does finding more than the file's max_bytes
    // (TooLarge).
    Result<bool> next(std::string_view& line, uint64_t& offset);

   private:
    friend class OpenedFile;
    Lines(const OpenedFile& file, uint64_t from, uint64_t until);
    Result<bool> fill();  // reads on; false at the end of the file
    const OpenedFile& file_;
    uint64_t until_;
    std::string buffer_;
    size_t begin_ = 0;   // the first byte not yet given out
    size_t end_ = 0;     // the end of what was read into the buffer
    uint64_t base_ = 0;  // the file offset of buffer_[0]
    bool at_end_ = false;
    bool started_ = false;  // whether the first line's start is found
  };
  Lines lines(uint64_t from = 0, uint64_t until = UINT64_MAX) const { return Lines(*this, from, until); }

  // Ranges read again at the offsets a Lines gave, through one reused block
  // of up to 1 MiB from the range's start (more for a longer range), so that
  // nearby ranges cost one read.
  class Blocks {
   public:
    explicit Blocks(const OpenedFile& file) : file_(file) {}
    // The `length` bytes at `offset`, valid until the next call; read_at's
    // failures.
    Result<std::string_view> at(uint64_t offset, size_t length);

   private:
    const OpenedFile& file_;
    std::string block_;
    uint64_t base_ = 0;  // the file offset of block_[0]
  };

 private:
  OpenedFile() = default;
  int fd_ = -1;
  uint64_t size_ = 0;
  uint64_t max_bytes_ = 0;
  std::filesystem::path path_;
};

// What an exclusive creation does with an entry already at its name.
enum class ExistingEntry {
  Remove,  // unlink it (a file or symbolic link, never followed) and create once more
  Refuse,  // fail at FileStep::Create with EEXIST, leaving the entry as it is
};

struct NewFileOptions {
  mode_t mode = 0644;  // for the new file, before the umask
  // When set, the new file's mode is set to this by fchmod() right after
  // its creation, whatever the umask.
  std::optional<mode_t> exact_mode;
  // O_EXCL; when false the file is created or truncated, but a symbolic link
  // at its name is never followed.
  bool exclusive = true;
  ExistingEntry existing = ExistingEntry::Refuse;  // exclusive only
  bool sync = true;                                // fsync the file before closing it
  bool check_close = true;                         // a failed close() fails the write
};

// Creates the file `path` and writes all of `bytes` to it, as `options` say.
// A failure names its step; what it created is left in place.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes, const NewFileOptions& options);

struct ReplaceOptions {
  // The temporary sibling to write first; it must be on the target's file
  // system.
  std::filesystem::path temporary;
  bool sync_file = true;    // fsync the temporary before the rename
  bool sync_folder = true;  // fsync the target's folder after the rename
  mode_t mode = 0644;       // for the new file, before the umask
  // As in NewFileOptions, for the temporary.
  std::optional<mode_t> exact_mode;
  bool exclusive = true;
  // A stale entry at the temporary's name (a file or symbolic link left by
  // a crash) is unlinked, never followed, unless this says Refuse.
  ExistingEntry existing_temporary = ExistingEntry::Remove;
  bool check_close = true;
  // A failure before the rename leaves the temporary where it is (a later
  // replace clears it) instead of removing it.
  bool keep_temporary_on_failure = false;
};

// Replaces `target` by a regular file holding `bytes`: after a crash at any
// moment the target holds the whole old or the whole new content. A symbolic
// link at the target is replaced, never written through. On failure before the
// rename the target is untouched and the temporary is removed (unless kept);
// a failure to flush the folder is reported after the target already holds
// `bytes`. A failure's step tells which of Create, RemoveStale, SetMode,
// Write, Flush, Close, Rename and FlushFolder failed.
Status replace_file(const std::filesystem::path& target, std::string_view bytes, const ReplaceOptions& options);

// The folder that holds `path`: its parent, or "." for a bare name.
std::filesystem::path folder_of(const std::filesystem::path& path);

// fsyncs the folder at `path` (opened O_DIRECTORY, so a symbolic link to a
// folder is flushed as that folder). Fails at FileStep::FlushFolder.
Status fsync_folder(const std::filesystem::path& path);

// Creates `path` and any missing parents (mkdir -p) with `mode` before the
// umask. Succeeds when it is already a folder (or a symbolic link to one);
// fails when any component exists and is not a folder.
Status create_folder(const std::filesystem::path& path, mode_t mode = 0755);

// Renames the entry `from` (a file or a folder) to `to`, replacing what
// rename(2) replaces there. Fails at FileStep::Rename; flushing the folder
// is the caller's.
Status rename_entry(const std::filesystem::path& from, const std::filesystem::path& to);

// Deletes the entry at `path` that is not a folder (a symbolic link itself,
// never its target). Fails at FileStep::None with the errno behind it.
Status remove_file(const std::filesystem::path& path);

// Cuts the regular file at `path` (the last component not followed) to its
// first `length` bytes and fsyncs it, when it still holds `expected_size`
// bytes; a file of another size is left untouched (Io at FileStep::Inspect).
// The ftruncate() fails at FileStep::Write (fault point Write), the fsync()
// at FileStep::Flush (FsyncFile).
Status truncate_file(const std::filesystem::path& path, uint64_t length, uint64_t expected_size);

// Writes all of `bytes` to `fd`, through short writes and EINTR; false with
// errno set when a write fails. Honours the Write fault point.
bool write_all(int fd, std::string_view bytes);

}  // namespace quillmar
