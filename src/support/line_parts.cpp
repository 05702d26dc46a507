#include "support/line_parts.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "support/memory_release.h"

namespace quillmar {

size_t line_part_count(uint64_t size, uint64_t part_bytes, size_t most_parts) {
  const size_t processors = std::max<size_t>(1, std::thread::hardware_concurrency());
  const uint64_t by_size = std::max<uint64_t>(1, size / std::max<uint64_t>(1, part_bytes));
  return static_cast<size_t>(std::min<uint64_t>({by_size, processors, std::max<size_t>(1, most_parts)}));
}

namespace {

// One call of run_parts, shared with the workers under Workers::mutex_.
struct Job {
  Job(const std::function<void(size_t)>& work, size_t count) : work(&work), count(count), thrown(count) {}
  const std::function<void(size_t)>* work;
  size_t count;
  size_t next = 0;   // the next part to hand out
  size_t ended = 0;  // parts that have ended
  std::vector<std::exception_ptr> thrown;
  std::condition_variable all_ended;
};

thread_local bool on_worker = false;

// Never destroyed: the workers wait for jobs until the process ends.
class Workers {
 public:
  static Workers& get() {
    static Workers* workers = new Workers();
    return *workers;
  }

  // False when no worker runs: none could start, or this is a child
  // process forked from the one they run in.
  bool run(Job& job) {
    if (::getpid() != pid_) return false;
    std::unique_lock lock(mutex_);
    if (started_ == 0) return false;
    jobs_.push_back(&job);
    if (job.count == 1) {
      waiting_.notify_one();
    } else {
      waiting_.notify_all();
    }
    job.all_ended.wait(lock, [&job] { return job.ended == job.count; });
    return true;
  }

 private:
  Workers() : pid_(::getpid()) {
    const size_t count = std::max<size_t>(1, std::thread::hardware_concurrency());
    for (size_t i = 0; i < count; ++i) {
      try {
        std::thread([this] { serve(); }).detach();
        ++started_;
      } catch (const std::system_error&) {
        break;
      }
    }
  }

  void serve() {
    on_worker = true;
    std::unique_lock lock(mutex_);
    for (;;) {
      waiting_.wait(lock, [this] { return !jobs_.empty(); });
      Job& job = *jobs_.front();
      const size_t part = job.next++;
      if (job.next == job.count) jobs_.pop_front();
      lock.unlock();
      mark_thread_heap();
      std::exception_ptr thrown;
      try {
        (*job.work)(part);
      } catch (...) {
        thrown = std::current_exception();
      }
      lock.lock();
      job.thrown[part] = std::move(thrown);
      // The caller may go on, and the job end, once the lock is let go.
      if (++job.ended == job.count) job.all_ended.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable waiting_;
  std::deque<Job*> jobs_;
  size_t started_ = 0;
  const pid_t pid_;
};

}  // namespace

void run_parts(size_t count, const std::function<void(size_t)>& work) {
  if (count == 0) return;
  Job job(work, count);
  if (on_worker || !Workers::get().run(job)) {
    for (size_t part = 0; part < count; ++part) {
      try {
        work(part);
      } catch (...) {
        job.thrown[part] = std::current_exception();
      }
    }
  }
  for (const std::exception_ptr& exception : job.thrown) {
    if (exception) std::rethrow_exception(exception);
  }
}

Status visit_line_parts(const OpenedFile& file, size_t parts, const PartLineVisitor& visit, uint64_t end) {
  parts = std::max<size_t>(1, parts);
  const uint64_t size = std::min(file.size(), end);
  std::vector<std::optional<Error>> failures(parts);
  run_parts(parts, [&](size_t part) {
    const uint64_t from = size / parts * part;
    // Without an end, the last part reads to the end, however long the file
    // has become.
    const uint64_t until = part + 1 == parts ? end : size / parts * (part + 1);
    OpenedFile::Lines lines = file.lines(from, until);
    std::string_view line;
    uint64_t offset = 0;
    for (;;) {
      Result<bool> more = lines.next(line, offset);
      if (!more) {
        failures[part] = more.failure();
        return;
      }
      if (!*more || !visit(part, line, offset)) return;
    }
  });
  for (std::optional<Error>& failure : failures) {
    if (failure) return std::move(*failure);
  }
  return {};
}

}  // namespace quillmar
