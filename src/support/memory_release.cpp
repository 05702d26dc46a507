#include "support/memory_release.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "support/process_init.h"

namespace quillmar {
namespace {

// Freeing a block of at least 64 KiB is what makes glibc give back the free
// top of a thread's heap; malloc_trim leaves those tops alone.
constexpr size_t kMarkBytes = 64 * 1024;
// The free top a thread's heap keeps while its mark is freed.
constexpr int kReleasedTop = 1024 * 1024;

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

  void mark_heap() {
    thread_local uint64_t marked = 0;  // the generation this thread marked its heap in
    if (marked == generation_.load(std::memory_order_relaxed) || ::getpid() != pid_) return;
    void* mark = std::malloc(kMarkBytes);
    if (mark == nullptr) return;
    std::lock_guard<std::mutex> lock(mu_);
    marks_.push_back(mark);
    marked = generation_.load(std::memory_order_relaxed);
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
      std::vector<void*> marks = std::move(marks_);
      marks_.clear();
      generation_.fetch_add(1, std::memory_order_relaxed);
      lock.unlock();
      release(marks);
      lock.lock();
    }
  }

  // Every heap's free pages, and the free tops of the marked threads' heaps,
  // given back; the trim threshold is init_process's again afterwards.
  static void release(const std::vector<void*>& marks) {
    if (!marks.empty()) {
      ::mallopt(M_TRIM_THRESHOLD, kReleasedTop);
      for (void* mark : marks) std::free(mark);
      ::mallopt(M_TRIM_THRESHOLD, kKeptFreeTop);
    }
    ::malloc_trim(0);
  }

  const pid_t pid_ = ::getpid();
  std::mutex mu_;
  std::condition_variable wake_;
  int running_ = 0;
  bool pending_ = false;
  bool started_ = false;
  std::vector<void*> marks_;  // a block of each heap marked since the last release
  // Moves on at each release. Starts at 1: a thread's mark of 0 is none yet.
  std::atomic<uint64_t> generation_{1};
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

void command_began() {
  releaser().mark_heap();
  releaser().began();
}
void command_ended() { releaser().ended(); }
void mark_thread_heap() { releaser().mark_heap(); }

}  // namespace quillmar
