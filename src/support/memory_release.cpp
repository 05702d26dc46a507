#include "support/memory_release.h"

#include <malloc.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quillmar {
namespace {

class Releaser {
 public:
  // A child forked from this process has no releasing thread, and its copy
  // of mu_ may have been taken by that thread at the fork: it leaves both alone.
  void began() {
    if (::getpid() != pid_) return;
    std::lock_guard<std::mutex> lock(mu_);
    ++running_;
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
  }

  void ended() {
    if (::getpid() != pid_) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (running_ > 0) --running_;
      pending_ = true;
      last_end_ = std::chrono::steady_clock::now();
    }
    wake_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return pending_ && running_ == 0; });
      const auto due = last_end_ + kMemoryReleaseQuiet;
      if (std::chrono::steady_clock::now() < due) {
        wake_.wait_until(lock, due);
        continue;  // a command may have begun or ended meanwhile
      }
      pending_ = false;
      lock.unlock();
      ::malloc_trim(0);
      lock.lock();
    }
  }

  const pid_t pid_ = ::getpid();
  std::mutex mu_;
  std::condition_variable wake_;
  int running_ = 0;
  bool pending_ = false;
  bool started_ = false;
  std::chrono::steady_clock::time_point last_end_;
};

Releaser& releaser() {
  static Releaser* r = new Releaser();
  return *r;
}

// Made while the program loads, before any thread starts: a child forked
// while another thread was still making it would wait on it for ever.
[[maybe_unused]] const bool kReleaserMade = (releaser(), true);

}  // namespace

void command_began() { releaser().began(); }
void command_ended() { releaser().ended(); }

}  // namespace quillmar
