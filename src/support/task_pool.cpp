/*
 * Runs posted tasks on detached worker threads that share one queue, with the queue and the
 * counters guarded by one mutex. Posting either wakes a waiting worker or starts another, and the
 * destructor blocks until the last worker has counted itself out.
 */
#include "support/task_pool.h"

#include <chrono>

#include "support/memory_release.h"
#include "support/panic.h"
#include "support/thread_name.h"

namespace quillmar {

TaskPool::TaskPool(std::string name, size_t min_threads, size_t max_threads, int idle_ms)
    : name_(std::move(name)), min_threads_(min_threads), max_threads_(max_threads), idle_ms_(idle_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < min_threads_; ++i) {
    // Counted before the thread runs, so the destructor also waits for a worker that hasn't
    // reached its loop yet.
    ++threads_;
    std::thread(&TaskPool::worker_loop, this, true).detach();
  }
}

TaskPool::~TaskPool() {
  std::unique_lock<std::mutex> lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  done_cv_.wait(lock, [this] { return threads_ == 0; });
}

void TaskPool::post(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mu_);
  queue_.push_back(std::move(task));
  // A woken worker stays in idle_ until it retakes the lock, so idle_ is weighed against the whole
  // queue: with one idle worker, a second quick post sees 1 < 2 and starts a thread.
  if (idle_ < queue_.size() && threads_ < max_threads_) {
    ++threads_;
    std::thread(&TaskPool::worker_loop, this, false).detach();
  } else {
    cv_.notify_one();
  }
}

void TaskPool::worker_loop(bool permanent) {
  std::unique_lock<std::mutex> lock(mu_);
  set_thread_name(name_ + "-" + std::to_string(++started_));
  for (;;) {
    ++idle_;
    bool timed_out = false;
    if (permanent) {
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    } else {
      timed_out =
          !cv_.wait_for(lock, std::chrono::milliseconds(idle_ms_), [this] { return stopping_ || !queue_.empty(); });
    }
    --idle_;
    // Stopping alone doesn't end a worker; it keeps taking tasks until the queue is empty.
    if (queue_.empty() && (stopping_ || timed_out)) break;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    mark_thread_heap();
    try {
      task();
    } catch (...) {
      report_current_exception();
    }
    lock.lock();
  }
  if (--threads_ == 0) done_cv_.notify_all();
}

}  // namespace quillmar
