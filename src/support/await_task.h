// Running one piece of blocking work on a pool and waiting for its answer.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "support/panic.h"
#include "support/result.h"
#include "support/task_pool.h"

namespace quillmar {

// Runs `work` as one task of `pool` and waits for its answer. A task that
// throws, or is dropped before it answers, gives `failure` followed by the
// exception's description.
template <typename T>
Result<T> await_task(TaskPool& pool, std::function<Result<T>()> work, std::string_view failure) {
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
    return fail(std::string(failure) + describe_current_exception());
  }
}

}  // namespace quillmar
