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

constexpr uintptr_t kPage = 4096;

// The whole pages of [data, data + size), or none under 1 MiB: a small
// range gains little, and may lie in the heap, where huge pages would be
// taken and zeroed whole again each time the heap shrinks and grows.
std::pair<uintptr_t, uintptr_t> whole_pages(void* data, size_t size) {
  if (size < 256 * kPage) return {0, 0};
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kPage - 1);
  return {begin, std::max(begin, end)};
}

void populate(void* data, size_t size) {
  const auto [begin, end] = whole_pages(data, size);
  // Older kernels refuse it: the pages are then faulted in one by one.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

// An empty text with room for `capacity` bytes, its pages advised if it is
// large.
std::string with_room(size_t capacity) {
  std::string grown;
  grown.reserve(capacity);
  if (grown.capacity() >= 2 * kHugePage) advise_huge_pages(grown.data(), grown.capacity());
  return grown;
}

// Populates `text`'s buffer from `ready` up to a huge page boundary a step
// past `needed`; answers how far it is prepared now.
size_t prepare_ahead(std::string& text, size_t ready, size_t needed) {
  if (text.capacity() < 2 * kHugePage) return text.capacity();  // small texts take their pages as they come
  // Prepared ranges end on huge page boundaries, so that each one starts
  // where the last one ended.
  char* const base = text.data();
  const uintptr_t end = (reinterpret_cast<uintptr_t>(base + needed) + kStep) & ~(kHugePage - 1);
  const size_t target = std::min(text.capacity(), static_cast<size_t>(end - reinterpret_cast<uintptr_t>(base)));
  if (target > ready) populate(base + ready, target - ready);
  return std::max({target, needed, ready});
}

}  // namespace

void advise_huge_pages(void* data, size_t size) {
  const auto [begin, end] = whole_pages(data, size);
  const uintptr_t huge_begin = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t huge_end = end & ~(kHugePage - 1);
  if (huge_end > huge_begin) {
    (void)::madvise(reinterpret_cast<void*>(huge_begin), huge_end - huge_begin, MADV_HUGEPAGE);
  }
}

void populate_bulk_memory(void* data, size_t size) { populate(data, size); }

void prepare_bulk_memory(void* data, size_t size) {
  advise_huge_pages(data, size);
  populate(data, size);
}

void reserve_bulk(std::string& text, size_t capacity) {
  text.reserve(capacity);
  prepare_bulk_memory(text.data(), text.capacity());
}

BulkText::BulkText(size_t expected) : text_(with_room(expected)) {
  if (text_.capacity() < 2 * kHugePage) ready_ = text_.capacity();
}

void BulkText::reserve(size_t capacity) {
  if (capacity <= text_.capacity()) return;
  // What is written is copied into prepared memory.
  std::string grown = with_room(capacity);
  const size_t ready = prepare_ahead(grown, 0, text_.size());
  grown.append(text_);
  text_ = std::move(grown);
  ready_ = ready;
}

void BulkText::make_room(size_t more) {
  const size_t needed = text_.size() + more;
  if (needed > text_.capacity()) reserve(std::max(needed, text_.capacity() * 2));  // twice the room
  ready_ = prepare_ahead(text_, ready_, needed);
}

std::string BulkText::take() {
  ready_ = 0;
  return std::move(text_);
}

}  // namespace quillmar
