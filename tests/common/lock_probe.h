// Seeing from a test whether another thread holds a PoisonMutex: a probe
// thread takes the mutex and lets it go at once; a probe that cannot take it
// for a while saw it held. Every probe must be able to end (the holders let
// go) before its watch goes.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "support/poison_mutex.h"

namespace quillmar::testing {

class LockWatch {
 public:
  explicit LockWatch(PoisonMutex& mutex) : mutex_(mutex) {}
  ~LockWatch() {
    for (std::thread& probe : probes_) probe.join();
  }
  LockWatch(const LockWatch&) = delete;
  LockWatch& operator=(const LockWatch&) = delete;

  // True when one probe cannot take the mutex for `held_for`; probes are
  // sent one after another until `limit` has passed.
  bool seen_held(std::chrono::milliseconds held_for = std::chrono::milliseconds(200),
                 std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (!send().wait_for(held_for)) return true;
    }
    return false;
  }

  // True when every probe sent for `during` takes the mutex within
  // `taken_within`.
  bool always_free(std::chrono::milliseconds during,
                   std::chrono::milliseconds taken_within = std::chrono::milliseconds(2000)) {
    const auto end = std::chrono::steady_clock::now() + during;
    while (std::chrono::steady_clock::now() < end) {
      if (!send().wait_for(taken_within)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  struct Taken {
    std::shared_future<void> future;
    bool wait_for(std::chrono::milliseconds wait) const { return future.wait_for(wait) == std::future_status::ready; }
  };
  Taken send() {
    auto taken = std::make_shared<std::promise<void>>();
    Taken out{taken->get_future().share()};
    probes_.emplace_back([this, taken] {
      PoisonMutex::Guard guard = mutex_.lock();
      taken->set_value();
    });
    return out;
  }

  PoisonMutex& mutex_;
  std::vector<std::thread> probes_;
};

}  // namespace quillmar::testing
