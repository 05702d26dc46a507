#include "support/line_parts.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <optional>
#include <thread>
#include <vector>

namespace quillmar {

size_t line_part_count(uint64_t size, uint64_t part_bytes, size_t most_parts) {
  const size_t processors = std::max<size_t>(1, std::thread::hardware_concurrency());
  const uint64_t by_size = std::max<uint64_t>(1, size / std::max<uint64_t>(1, part_bytes));
  return static_cast<size_t>(std::min<uint64_t>({by_size, processors, std::max<size_t>(1, most_parts)}));
}

void run_parts(size_t count, const std::function<void(size_t)>& work) {
  std::vector<std::exception_ptr> thrown(count);
  auto run = [&](size_t part) {
    try {
      work(part);
    } catch (...) {
      thrown[part] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(count > 0 ? count - 1 : 0);
  for (size_t part = 1; part < count; ++part) {
    try {
      threads.emplace_back(run, part);
    } catch (const std::system_error&) {
      run(part);
    }
  }
  if (count > 0) run(0);
  for (std::thread& thread : threads) thread.join();
  for (const std::exception_ptr& exception : thrown) {
    if (exception) std::rethrow_exception(exception);
  }
}

Status visit_line_parts(const OpenedFile& file, size_t parts, const PartLineVisitor& visit) {
  parts = std::max<size_t>(1, parts);
  const uint64_t size = file.size();
  std::vector<std::optional<Error>> failures(parts);
  run_parts(parts, [&](size_t part) {
    const uint64_t from = size / parts * part;
    // The last part reads to the end, however long the file has become.
    const uint64_t until = part + 1 == parts ? UINT64_MAX : size / parts * (part + 1);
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
