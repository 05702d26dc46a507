// Running one piece of blocking work on a pool and waiting for its answer.
#pragma once

#include <functional>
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
  return await_on<T>(pool, std::move(work),
                     [&]() -> Error { return fail(std::string(failure) + describe_current_exception()); });
}

}  // namespace quillmar
