/*
 * Keeps a process-wide list of the faults in force. A ScopedFault is listed from construction to
 * destruction, and lookup_fault answers with the error set for a point, or 0 when none is. The
 * list is reached under one mutex, and the atomic counter changes along with it.
 */
#include "support/fault_injection.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace quillmar {

namespace fault_detail {
std::atomic<int> active_faults{0};
}

namespace {

std::mutex& faults_mutex() {
  static std::mutex mu;
  return mu;
}

// Live faults, oldest first. GUARDED_BY faults_mutex().
std::vector<ScopedFault*>& live_faults() {
  static std::vector<ScopedFault*> faults;
  return faults;
}

}  // namespace

ScopedFault::ScopedFault(FaultPoint point, int error) : point_(point), error_(error) {
  std::lock_guard lock(faults_mutex());
  live_faults().push_back(this);
  fault_detail::active_faults.fetch_add(1, std::memory_order_relaxed);
}

ScopedFault::~ScopedFault() {
  std::lock_guard lock(faults_mutex());
  auto& faults = live_faults();
  // Found by address, since faults may end in another order than they began.
  faults.erase(std::find(faults.begin(), faults.end(), this));
  fault_detail::active_faults.fetch_sub(1, std::memory_order_relaxed);
}

int lookup_fault(FaultPoint point) {
  std::lock_guard lock(faults_mutex());
  auto& faults = live_faults();
  // Newest first, so an inner fault hides an older one at the same point until it ends.
  for (auto it = faults.rbegin(); it != faults.rend(); ++it) {
    if ((*it)->point_ == point) {
      (*it)->hits_.fetch_add(1, std::memory_order_relaxed);
      // SIGKILL cannot be caught, so the process ends here without running destructors or exit
      // handlers.
      if ((*it)->error_ == kKillAtFault) ::kill(::getpid(), SIGKILL);
      return (*it)->error_;
    }
  }
  return 0;
}

}  // namespace quillmar
