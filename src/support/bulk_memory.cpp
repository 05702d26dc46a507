#include "support/bulk_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace quillmar {
namespace {

constexpr uintptr_t kHugePage = 2 * 1024 * 1024;
// How far ahead of the writes a BulkText prepares its buffer.
constexpr size_t kStep = 8 * kHugePage;

}  // namespace

void prepare_bulk_memory(void* data, size_t size) {
  constexpr uintptr_t kPage = 4096;
  if (size < 16 * kPage) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kPage - 1);
  if (end <= begin) return;
  const uintptr_t huge_begin = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t huge_end = end & ~(kHugePage - 1);
  if (huge_end > huge_begin) {
    (void)::madvise(reinterpret_cast<void*>(huge_begin), huge_end - huge_begin, MADV_HUGEPAGE);
  }
  // Older kernels refuse it: the pages are then faulted in one by one.
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

void reserve_bulk(std::string& text, size_t capacity) {
  text.reserve(capacity);
  prepare_bulk_memory(text.data(), text.capacity());
}

BulkText::BulkText(size_t expected) {
  text_.reserve(expected);
  if (text_.capacity() < 2 * kHugePage) ready_ = text_.capacity();
}

void BulkText::make_room(size_t more) {
  const size_t needed = text_.size() + more;
  if (needed > text_.capacity()) {
    // Twice the room; what is written is copied over, the rest is prepared
    // as the writes reach it.
    std::string grown;
    grown.reserve(std::max(needed, text_.capacity() * 2));
    grown.append(text_);
    text_ = std::move(grown);
    ready_ = text_.size();
  }
  if (text_.capacity() < 2 * kHugePage) {
    ready_ = text_.capacity();  // small texts take their pages as they come
    return;
  }
  // Prepared ranges end on huge page boundaries, so that each one starts
  // where the last one ended.
  char* const base = text_.data();
  const uintptr_t end = (reinterpret_cast<uintptr_t>(base + needed) + kStep) & ~(kHugePage - 1);
  const size_t target = std::min(text_.capacity(), static_cast<size_t>(end - reinterpret_cast<uintptr_t>(base)));
  if (target > ready_) prepare_bulk_memory(base + ready_, target - ready_);
  ready_ = std::max(target, needed);
}

std::string BulkText::take() {
  ready_ = 0;
  return std::move(text_);
}

}  // namespace quillmar
