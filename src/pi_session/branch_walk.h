// The two steps every reader of a session's branch takes once it has the
// entries with an id in file order, wherever it keeps them: their ids placed
// in an EntryIdTable, then the walk from the leaf (the last entry) up its
// parents. The readers give each entry's id, hash and parent id by position.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pi_session/active_branch.h"
#include "pi_session/entry_id_table.h"
#include "support/line_parts.h"
#include "support/result.h"

namespace quillmar {

// Places the ids of entries 0 to count - 1 in order, the slot of an entry a
// little ahead fetched while one is placed. Without `replaced`, ids must be
// distinct: false at the first entry whose id was placed before. With it, a
// later entry takes the id of an earlier one, whose replaced[position] is
// set (REQUIRES: `replaced` holds `count` flags).
template <typename IdAt, typename HashAt>
bool place_pi_entry_ids(EntryIdTable& positions, uint32_t count, IdAt&& id_at, HashAt&& hash_at,
                        std::vector<char>* replaced = nullptr) {
  constexpr uint32_t kAhead = 16;
  for (uint32_t position = 0; position < count; ++position) {
    if (position + kAhead < count) positions.prefetch(hash_at(position + kAhead));
    const int64_t earlier = positions.insert(id_at(position), hash_at(position), position, replaced != nullptr, id_at);
    if (earlier < 0) continue;
    if (replaced == nullptr) return false;
    (*replaced)[static_cast<size_t>(earlier)] = 1;
  }
  return true;
}

// place_pi_entry_ids without `replaced` into a split table, its tables
// filled at once, one run_parts part each: `each_of(table, place)` calls
// `place(position, hash)` for the entries whose ids go in that table, in
// order of position, until it answers false. False when any id was placed
// before.
template <typename IdAt, typename EachOf>
bool place_distinct_pi_entry_ids(SplitEntryIdTable& positions, IdAt&& id_at, EachOf&& each_of) {
  std::vector<char> repeated(positions.parts(), 0);
  run_parts(positions.parts(), [&](size_t part) {
    EntryIdTable& table = positions.table(part);
    each_of(part, [&](uint32_t position, uint64_t h) {
      if (table.insert(id_at(position), h, position, false, id_at) < 0) return true;
      repeated[part] = 1;
      return false;
    });
  });
  return std::find(repeated.begin(), repeated.end(), 1) == repeated.end();
}

// What a walk does on meeting an entry it walked already (a cycle) or a
// parent id no entry holds.
enum class BranchFault {
  Fail,  // kPiAncestryCycle, kPiAncestryMissingParent
  End,   // the branch ends there, with what was walked
};

// Walks the branch from the entry at `leaf` up to its root over the `count`
// entries placed in `positions` (an EntryIdTable or a SplitEntryIdTable),
// calling `visit(position)` for each entry, leaf first. `parent_of(position)`
// gives an entry's parent id (none at a root) and `id_at(position)` its id;
// `linked(position, parent)` (position > 0) whether that parent is the entry
// just before, still holding its id, which is then taken without a lookup.
template <typename Positions, typename ParentOf, typename IdAt, typename Linked, typename Visit>
Status walk_linked_pi_branch(const Positions& positions, uint32_t count, uint32_t leaf, ParentOf&& parent_of,
                             IdAt&& id_at, Linked&& linked, BranchFault fault, Visit&& visit) {
  std::vector<bool> visited(count, false);
  uint32_t at = leaf;
  for (;;) {
    if (visited[at]) {
      if (fault == BranchFault::Fail) return fail(std::string(kPiAncestryCycle));
      return {};
    }
    visited[at] = true;
    visit(at);
    const std::optional<std::string_view> parent = parent_of(at);
    if (!parent) return {};
    if (at > 0 && linked(at, *parent)) {
      --at;
      continue;
    }
    const int64_t found = positions.position_of(*parent, id_at);
    if (found < 0) {
      if (fault == BranchFault::Fail) return fail(std::string(kPiAncestryMissingParent));
      return {};
    }
    at = static_cast<uint32_t>(found);
  }
}

// walk_linked_pi_branch, each entry's link to the one before found by
// comparing its parent id with that entry's id; `replaced` is what placing
// the ids marked, none when they are distinct.
template <typename Positions, typename ParentOf, typename IdAt, typename Visit>
Status walk_pi_branch(const Positions& positions, uint32_t count, uint32_t leaf, ParentOf&& parent_of, IdAt&& id_at,
                      const std::vector<char>* replaced, BranchFault fault, Visit&& visit) {
  auto linked = [&](uint32_t at, std::string_view parent) {
    return (replaced == nullptr || (*replaced)[at - 1] == 0) && id_at(at - 1) == parent;
  };
  return walk_linked_pi_branch(positions, count, leaf, parent_of, id_at, linked, fault, visit);
}

}  // namespace quillmar
