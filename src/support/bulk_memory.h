// Large buffers that are written once. Touching fresh memory a 4 KiB page at
// a time takes one fault per page, which on a virtual machine runs far below
// the speed of copying; asking for huge pages and populating a range in one
// call is many times faster. Everything here is advice: nothing fails
// without it, and the memory is the same.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar {

// Populates the whole pages of [data, data + size) for writing, asking for
// huge pages over its 2 MiB-aligned part. Ranges under 1 MiB are left
// alone.
void prepare_bulk_memory(void* data, size_t size);

// Populates the whole pages of [data, data + size) for writing, without
// advice; ranges under 1 MiB are left alone. Disjoint ranges may be
// populated from several threads at once.
void populate_bulk_memory(void* data, size_t size);

// Asks for huge pages over the 2 MiB-aligned part of a range of 1 MiB or
// more, without populating it. The advice changes the mapping, which stalls
// the process's other page faults meanwhile: give it once for a buffer.
void advise_huge_pages(void* data, size_t size);

// Reserves room for `capacity` bytes in `text` and prepares all of it.
void reserve_bulk(std::string& text, size_t capacity);

// Reserves room for `count` elements in `items` and prepares it; call
// again when the vector is full, for a growth that is prepared too.
template <typename T>
void reserve_bulk(std::vector<T>& items, size_t count) {
  items.reserve(count);
  prepare_bulk_memory(items.data() + items.size(), (items.capacity() - items.size()) * sizeof(T));
}

// A string written by appending, its memory prepared ahead of the writes a
// few MiB at a time, so that a large text costs no page faults and a small
// one no more than it uses.
class BulkText {
 public:
  // `expected`: the expected final size; room is reserved for it, not
  // populated.
  explicit BulkText(size_t expected = 0);

  void append(std::string_view bytes) {
    if (bytes.size() > ready_ - text_.size()) make_room(bytes.size());
    text_.append(bytes);
  }
  void push_back(char c) {
    if (text_.size() == ready_) make_room(1);
    text_.push_back(c);
  }
  // Room for `capacity` bytes in all.
  void reserve(size_t capacity);
  // Empty again, its room kept.
  void clear() { text_.clear(); }
  size_t size() const { return text_.size(); }
  const std::string& text() const { return text_; }
  // The text; the writer is empty afterwards.
  std::string take();

 private:
  void make_room(size_t more);
  std::string text_;
  size_t ready_ = 0;  // bytes of text_'s buffer prepared for writing
};

}  // namespace quillmar
