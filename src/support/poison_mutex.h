// A mutex that remembers when a holder left its critical section by an
// exception. C++ mutexes have no poisoning of their own; callers decide
// whether a poisoned lock is refused or used all the same.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

namespace quillmar {

class PoisonMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonMutex& m) : m_(&m), lock_(m.mu_), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& other) noexcept = default;
    ~Guard() {
      if (m_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) {
        m_->poisoned_.store(true, std::memory_order_release);
      }
    }
    // True when an earlier holder threw while holding the lock.
    bool poisoned() const { return m_->poisoned(); }

   private:
    PoisonMutex* m_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guard lock() { return Guard(*this); }
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  // Marks the lock poisoned, for a holder that failed without throwing.
  void poison() { poisoned_.store(true, std::memory_order_release); }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace quillmar
