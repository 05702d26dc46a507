// Runs one piece of work on the pool for blocking work and waits for it.
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "support/result.h"
#include "support/task_pool.h"

namespace quillmar::voice_transcription {

// `work`'s result, or `failure` when the task ends without one (it threw,
// or was dropped unrun).
template <typename T>
Result<T> run_blocking(TaskPool& pool, std::function<Result<T>()> work, const char* failure) {
  auto promise = std::make_shared<std::promise<Result<T>>>();
  std::future<Result<T>> answer = promise->get_future();
  try {
    pool.post([promise, work = std::move(work)] {
      try {
        promise->set_value(work());
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    return answer.get();
  } catch (...) {
    return fail(failure);
  }
}

}  // namespace quillmar::voice_transcription
