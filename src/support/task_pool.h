// Worker pools for command bodies. A task that throws is reported as a
// panic and the worker goes on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/result.h"

namespace quillmar {

class TaskPool {
 public:
  // `min_threads` start at once; more start on demand, up to `max_threads`,
  // when every worker is busy. Extra workers end after `idle_ms` unused.
  TaskPool(std::string name, size_t min_threads, size_t max_threads, int idle_ms = 10000);
  ~TaskPool();  // Runs what is queued, then joins.

  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void post(std::function<void()> task);

 private:
  void worker_loop(bool permanent);

  const std::string name_;
  const size_t min_threads_, max_threads_;
  const int idle_ms_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> queue_;
  size_t threads_ = 0;  // live workers, guarded by mu_
  size_t idle_ = 0;     // workers waiting for a task, guarded by mu_
  size_t started_ = 0;  // workers ever started, for names
  bool stopping_ = false;
};

// Runs `work` as one task of `pool` and waits for its answer. A task that
// throws, or is dropped before it answers, gives `abnormal()` instead, called
// while that exception is the current one.
template <typename T, typename Abnormal>
Result<T> await_on(TaskPool& pool, std::function<Result<T>()> work, Abnormal abnormal) {
  auto promise = std::make_shared<std::promise<Result<T>>>();
  std::future<Result<T>> answer = promise->get_future();
  try {
    // Only the task holds the promise: a task dropped unrun breaks it.
    pool.post([promise = std::move(promise), work = std::move(work)] {
      try {
        promise->set_value(work());
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    return answer.get();
  } catch (...) {
    return abnormal();
  }
}

}  // namespace quillmar
