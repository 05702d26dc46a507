// Fault injection for the file layer. A test names a fault point and an
// errno; while the ScopedFault lives, every call the file layer makes at that
// point fails with that errno (innermost ScopedFault for a point wins), or,
// for kKillAtFault, the process dies there.
// Process-wide and thread-safe; one relaxed atomic load when nothing is
// injected.
#pragma once

#include <atomic>
#include <cerrno>

namespace quillmar {

enum class FaultPoint {
  CreateTemporary,  // open(O_CREAT) of a replace's temporary or of a new file
  Write,            // each write() to a temporary or a new file
  FsyncFile,        // fsync() of a temporary or a new file
  Close,            // close() of a temporary or a new file (the descriptor is still closed)
  Rename,           // rename() of a temporary over its target
  FsyncFolder,      // fsync() of a folder
  Read,             // each read() of a bounded read
  Examine,          // each stat() or lstat() that examines a path before it is read
  Remove,           // unlink() of a file that is deleted (remove_file)
};

// Given as a ScopedFault's error, kills the process with SIGKILL at the
// point instead of failing the call: crash tests make the call in a child
// process and look at what it left behind.
inline constexpr int kKillAtFault = -1;

class ScopedFault {
 public:
  ScopedFault(FaultPoint point, int error);
  ~ScopedFault();
  ScopedFault(const ScopedFault&) = delete;
  ScopedFault& operator=(const ScopedFault&) = delete;

  // How many calls this fault has failed so far.
  int hits() const { return hits_.load(std::memory_order_relaxed); }

 private:
  friend int lookup_fault(FaultPoint point);
  FaultPoint point_;
  int error_;
  std::atomic<int> hits_{0};
};

namespace fault_detail {
extern std::atomic<int> active_faults;
}

// REQUIRES: active_faults > 0 for a useful answer; see injected_fault.
int lookup_fault(FaultPoint point);

// The errno a call at `point` must fail with, or 0 to proceed normally.
inline int injected_fault(FaultPoint point) {
  if (fault_detail::active_faults.load(std::memory_order_relaxed) == 0) return 0;
  return lookup_fault(point);
}

// True, with errno set to the injected value, when a call at `point` must fail.
inline bool fault_injected(FaultPoint point) {
  int error = injected_fault(point);
  if (error != 0) errno = error;
  return error != 0;
}

}  // namespace quillmar
