// The running Pi child of one invocation, shared by the turn's worker, its
// registry entry and the control commands, and the operations on it. Every
// member but `settled` and `responses` is guarded by the child's own lock;
// those two are shared with the child's output reader, which sets and fills
// them without that lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "pi_process_registry/registry.h"
#include "platform/process.h"
#include "support/result.h"
#include "support/unique_fd.h"

namespace quillmar {

// One RPC answer of Pi, by request id.
struct RpcCommandResponse {
  std::string id;
  std::string command;
  bool success = false;
  std::optional<std::string> error;
};

// The latest answer per request id; `changed` is notified after each insert.
struct PiRpcResponseTable {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, RpcCommandResponse> responses;  // guarded by mutex
};

// A mutex that remembers that a holder threw, and can be tried without waiting.
class ChildLock {
 public:
  class Guard {
   public:
    Guard(ChildLock& lock, std::unique_lock<std::mutex> held)
        : lock_(&lock), held_(std::move(held)), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&&) noexcept = default;
    ~Guard() {
      if (lock_ && held_.owns_lock() && std::uncaught_exceptions() > exceptions_) lock_->poison();
    }
    bool owns_lock() const { return held_.owns_lock(); }
    bool poisoned() const { return lock_->poisoned(); }

   private:
    ChildLock* lock_;
    std::unique_lock<std::mutex> held_;
    int exceptions_;
  };

  Guard lock() { return Guard(*this, std::unique_lock<std::mutex>(mu_)); }
  // Does not wait; owns_lock() tells whether it was taken.
  Guard try_lock() { return Guard(*this, std::unique_lock<std::mutex>(mu_, std::try_to_lock)); }
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void poison() { poisoned_.store(true, std::memory_order_release); }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
};

// Wakes the turn's supervisor when something it waits for changes (Pi
// settled): an event counter the supervisor polls beside the child's exit.
// Any thread may ring it.
class SupervisorBell {
 public:
  SupervisorBell();

  void ring();
  // Clears the rings so far; the next poll waits for a new one.
  void quiet();
  // Polls readable while rung; -1 when the system gave no event descriptor.
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

struct PiChildProcess {
  PiChildProcess(ChildProcess child, bool solvan_mode);

  ChildLock lock;
  ChildProcess child;                // guarded by lock
  bool rpc_input_open = false;       // guarded by lock; only in the Solvan mode
  bool solvan_mode = false;          // guarded by lock
  bool rpc_line_written = false;     // guarded by lock
  std::atomic<bool> settled{false};  // shared with the output reader
  SupervisorBell bell;               // rung by the output reader when Pi settles
  std::shared_ptr<PiRpcResponseTable> responses = std::make_shared<PiRpcResponseTable>();
};

using PiChildHandle = std::shared_ptr<PiChildProcess>;

// Unavailable: the child's lock is poisoned and the operation did not run.
struct ChildControlError {
  bool unavailable = false;
  Error error;  // the operation's own
};

template <typename T>
using ChildControl = Outcome<T, ChildControlError>;

// The value type of an operation's Result, std::monostate for Status.
template <typename R>
struct ChildOperationValue;
template <typename T>
struct ChildOperationValue<Result<T>> {
  using type = T;
};
template <>
struct ChildOperationValue<Result<void>> {
  using type = std::monostate;
};

// Runs `operation(child)` (returning a Result) under the child's lock,
// waiting for it.
template <typename Operation,
          typename V = typename ChildOperationValue<std::invoke_result_t<Operation, PiChildProcess&>>::type>
ChildControl<V> control_child_handle(const PiChildHandle& handle, Operation&& operation) {
  ChildLock::Guard guard = handle->lock.lock();
  if (guard.poisoned()) return ChildControlError{true, {}};
  auto result = operation(*handle);
  if (!result.ok()) return ChildControlError{false, result.failure()};
  if constexpr (std::is_same_v<V, std::monostate>) {
    return std::monostate{};
  } else {
    return std::move(result).value();
  }
}

// The operations on a child, run under its lock through control_child_handle.
// A failed kill or write gives the operating system's text alone ("Broken
// pipe").
Status pi_child_kill(PiChildProcess& child);
Status pi_child_close_input(PiChildProcess& child);
Result<bool> pi_child_read_settled(PiChildProcess& child);
// The exit status once exited; none while it runs.
Result<std::optional<ExitStatus>> pi_child_exit_poll(PiChildProcess& child);
// Writes one whole RPC line and marks that an RPC line was written.
Status pi_child_rpc_write(PiChildProcess& child, std::string_view line);
// Writes one whole steer line. None (and nothing written) before the first
// RPC line; otherwise the response table to wait on.
Result<std::optional<std::shared_ptr<PiRpcResponseTable>>> pi_child_steering_write(PiChildProcess& child,
                                                                                   std::string_view line);

// "running", "exited" or "unknown", never waiting: a held or poisoned child
// lock, or a failed poll, reads as unknown. An exit found is kept by the child.
ChildLiveness measure_child_liveness(const PiChildHandle& handle);

}  // namespace quillmar
