// Reads of small files that are checked again and again (pin receipts,
// install receipts, the host runtime's modules): what a read found is kept
// per path and given again while the file keeps its identity (device, inode,
// size, modification and change times), so an unchanged file costs one
// lstat. A file whose identity changed is read again, so a changed file is
// seen at the next call.
//
// A file is kept only when its identity was the same before and after the
// read and its change time lies at least kKeptReadSettle in the past: the
// file system stamps times from a coarse clock, so two writes within one tick
// can leave the times unchanged. While any fault of support/fault_injection.h
// is injected, nothing kept is used. Process-wide and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "support/result.h"

namespace quillmar {

inline constexpr std::chrono::seconds kKeptReadSettle{1};

// read_bounded_file (support/files.h) of `path`, with its failures; the text
// is kept as above. Only successes are kept.
Result<std::shared_ptr<const std::string>> read_kept_file(const std::filesystem::path& path, uint64_t max_bytes);

// The lower-case hex SHA-256 of the text read_kept_file gives; the digest is
// kept, not the text.
Result<std::string> kept_file_sha256(const std::filesystem::path& path, uint64_t max_bytes);

// What a set of files and folders were at one moment, to tell later whether
// any of them changed, so a result derived from them can be kept while they
// keep their identity. Each path is taken as lstat sees it (device, inode,
// type and mode, and for a noted file also size, modification and change
// times), and for a symbolic link also what it leads to; a path that lstat
// could not inspect is kept as its error, so a file that appears is a change
// too.
class FileIdentities {
 public:
  // Notes what `path` is now; a path noted before keeps what it was then.
  void note(const std::filesystem::path& path);

  // Notes which object `path` names now (device, inode, type and mode), not
  // its times or size: for a folder whose entries do not count, only that it
  // is still the same folder and not a link.
  void note_place(const std::filesystem::path& path);

  // Takes over what `other` noted, each path as it was noted there; a path
  // noted here already keeps what it was noted as here.
  void note_all(const FileIdentities& other);

  // True when every noted path is still what it was noted as. False while
  // any fault of support/fault_injection.h is injected.
  bool unchanged() const;

  // What was noted, as text: every path with what lstat (and for a link,
  // stat) found, in the order noted. Two sets that noted the same paths have
  // the same text exactly when those paths held the same identities, also
  // across processes, so a result stored with the text stands while a set
  // noted later gives it again.
  std::string fingerprint() const;

  // True when no noted file or folder changed within kKeptReadSettle of now
  // (see above: a change inside one clock tick could leave the times equal).
  bool settled() const;

 private:
  struct Seen {
    bool place_only = false;
    int error = 0;  // lstat's errno; 0 when it succeeded
    struct stat link {};
    int target_error = 0;  // for a symbolic link: stat's errno
    struct stat target {};
  };
  static Seen look(const std::filesystem::path& path, bool place_only);
  void add(const std::filesystem::path& path, bool place_only);
  static bool same(const Seen& a, const Seen& b);

  std::vector<std::pair<std::string, Seen>> seen_;
};

// Forgets everything kept (for tests and benchmarks that measure a first read).
void forget_kept_reads();

}  // namespace quillmar
