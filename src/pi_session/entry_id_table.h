// Positions (below 2^32 - 1) of a session's entry ids in one flat open-addressed table: no
// allocation per id. The ids themselves stay where the reader keeps them;
// the table holds a position and the id's hash, and asks the reader for the
// id at a position to tell two ids of one hash apart. Not thread-safe.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "support/bulk_memory.h"
#include "support/line_parts.h"

namespace quillmar {

class EntryIdTable {
 public:
  // Room for `expected` ids without growing.
  explicit EntryIdTable(size_t expected) { resize(expected); }

  static uint64_t hash(std::string_view id) { return std::hash<std::string_view>{}(id); }

  // The slot of `id` (of hash `h`): the position stored for it, or none.
  // `id_at(position)` gives the id stored at a position.
  template <typename IdAt>
  const uint32_t* find(std::string_view id, uint64_t h, IdAt&& id_at) const {
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.position == 0) return nullptr;
      if (slot.hash == static_cast<uint32_t>(h) && id_at(slot.position - 1) == id) return &slot.position;
    }
  }

  // Stores `position` for `id`. When the id is there already: with
  // `replace` the new position takes its place; either way the earlier
  // position is given back. Else -1.
  template <typename IdAt>
  int64_t insert(std::string_view id, uint64_t h, uint32_t position, bool replace, IdAt&& id_at) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.position == 0) {
        slot = Slot{static_cast<uint32_t>(h), position + 1};
        ++count_;
        return -1;
      }
      if (slot.hash == static_cast<uint32_t>(h) && id_at(slot.position - 1) == id) {
        const int64_t earlier = static_cast<int64_t>(slot.position - 1);
        if (replace) slot.position = position + 1;
        return earlier;
      }
    }
  }

  // Fetches the slot a lookup of hash `h` starts at, ahead of it.
  void prefetch(uint64_t h) const { __builtin_prefetch(&slots_[h & mask_]); }

  // The position stored for `id` (of hash `h`), or -1.
  template <typename IdAt>
  int64_t position_of(std::string_view id, uint64_t h, IdAt&& id_at) const {
    const uint32_t* found = find(id, h, id_at);
    return found == nullptr ? -1 : static_cast<int64_t>(*found - 1);
  }
  template <typename IdAt>
  int64_t position_of(std::string_view id, IdAt&& id_at) const {
    return position_of(id, hash(id), id_at);
  }

 private:
  struct Slot {
    uint32_t hash = 0;      // the hash's low half
    uint32_t position = 0;  // position + 1; 0 for an empty slot
  };
  void resize(size_t expected) {
    size_t size = 16;
    while (size < expected * 2) size *= 2;
    std::vector<Slot> slots;
    reserve_bulk(slots, size);
    slots.resize(size);
    slots_ = std::move(slots);
    mask_ = size - 1;
    count_ = 0;
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    resize(old.size());
    for (const Slot& slot : old) {
      if (slot.position == 0) continue;
      // Only the low half of a hash is kept: the table never has 2^32 slots.
      size_t i = slot.hash & mask_;
      while (slots_[i].position != 0) i = (i + 1) & mask_;
      slots_[i] = slot;
      ++count_;
    }
  }
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t count_ = 0;
};

// Distinct ids kept in several tables by their hashes' high bits, so that
// several threads can place them at once, one table each.
class SplitEntryIdTable {
 public:
  // Room for `expected` ids in all over `parts` tables (at least one).
  SplitEntryIdTable(size_t expected, size_t parts) {
    parts = std::max<size_t>(1, parts);
    tables_.reserve(parts);
    for (size_t i = 0; i < parts; ++i) tables_.push_back(Table{EntryIdTable(expected / parts + 16)});
  }

  size_t parts() const { return tables_.size(); }
  // The table of the ids of hash `h` among `parts` tables.
  static size_t part_of(uint64_t h, size_t parts) { return static_cast<size_t>((h >> 40) % parts); }
  size_t part_of(uint64_t h) const { return part_of(h, tables_.size()); }
  EntryIdTable& table(size_t part) { return tables_[part].table; }

  template <typename IdAt>
  int64_t position_of(std::string_view id, IdAt&& id_at) const {
    const uint64_t h = EntryIdTable::hash(id);
    return tables_[part_of(h)].table.position_of(id, h, id_at);
  }

 private:
  // Apart, as each is filled on a thread of its own.
  struct alignas(kPartStateAlignment) Table {
    EntryIdTable table;
  };
  std::vector<Table> tables_;
};

}  // namespace quillmar
