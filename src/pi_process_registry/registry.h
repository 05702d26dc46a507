// The in-memory table of Pi invocations: at most one live invocation per
// conversation workspace, three per Journey and four in all. It holds each run
// from its reservation through its running child to its terminal state, and
// keeps the run's lease until released. It never starts, waits for or kills a
// process; it records what callers report and hands out child handles.
//
// REQUIRES: every member function runs with the registry mutex
// (PiProcessState::mutex) held by the caller, for one operation at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/json.h"
#include "turn_identity/turn_journal_authority.h"

namespace quillmar {

// Bounds live runs and also the entries held, terminalized ones included: reserve() retires
// finished entries until fewer than four remain before it inserts.
inline constexpr size_t kPiProcessCapacity = 4;
inline constexpr size_t kPiJourneyWorkspaceShare = 3;
// Comes to 8 targets; remembering a ninth drops the oldest, after which releasing that target
// again no longer reads as AlreadyReleased.
inline constexpr size_t kPiReleasedTargetsKept = 2 * kPiProcessCapacity;
inline constexpr std::string_view kPiRegistryInspectionVersion = "0.1.0";

// A value or a refusal reason.
template <typename T, typename E>
class Outcome {
 public:
  // The index, not the type, picks the alternative. T and E must still be different types, or the
  // two constructors would have the same signature.
  Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Outcome(E refusal) : v_(std::in_place_index<1>, std::move(refusal)) {}
  bool ok() const { return v_.index() == 0; }
  // Tells whether a value is held, not what it is: an Outcome<bool, E> holding false still
  // converts to true.
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const E& refusal() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

// Names one invocation. Orders by journeyId, then runId, bytewise.
struct RunTarget {
  std::string journey_id;
  std::string run_id;
  friend bool operator==(const RunTarget&, const RunTarget&) = default;
  // Member order decides the ordering, so journey_id must stay declared before run_id.
  friend auto operator<=>(const RunTarget&, const RunTarget&) = default;
};

enum class TerminalState { Open, Completed, Cancelled, SpawnFailed, ProcessDied };
// The registry's own operations move this forward: Reserved to Running when a child is attached,
// then Finalizing at termination. A run that ends before it has a child goes straight from
// Reserved to Finalizing.
enum class LeasePhase { Reserved, Running, Finalizing };
enum class ProcessCapacityState { Reserved, Running, Released };
enum class ChildLiveness { Running, Exited, Absent, Unknown };

std::string_view to_string(TerminalState state);
std::string_view to_string(LeasePhase phase);
std::string_view to_string(ProcessCapacityState state);
std::string_view to_string(ChildLiveness liveness);

enum class TargetRefusal { Missing, Replaced, NotRunning, NotReadyForLeaseCleanup };
enum class ReservationRefusal { WorkspaceOccupied, JourneyShareExhausted, CapacityExhausted };

// The sentences by which commands report the refusals.
std::string target_error_message(TargetRefusal reason);
std::string reservation_refusal_message(ReservationRefusal refusal);

enum class TerminalizeOutcome { Terminalized, NotTerminalized, Missing };
enum class LeaseRelease { Released, AlreadyReleased };

struct PiInvocationLeaseInspection {
  TurnJournalAuthority authority;  // RegistryAuthorityInspection
  LeasePhase lease_phase = LeasePhase::Reserved;
  ProcessCapacityState process_capacity_state = ProcessCapacityState::Reserved;
  bool cancellation_requested = false;
  TerminalState terminal_state = TerminalState::Open;
  ChildLiveness child_liveness = ChildLiveness::Absent;
};

struct PiInvocationRegistryInspection {
  size_t process_capacity_in_use = 0;
  std::vector<PiInvocationLeaseInspection> entries;  // by journeyId, then threadId
};

ordered_json to_ordered_json(const PiInvocationLeaseInspection& entry);
// schemaVersion, limit, journeyWorkspaceShare, processCapacityInUse, entries.
ordered_json to_ordered_json(const PiInvocationRegistryInspection& inspection);

// Authority: has journey_id, run_id and thread_id, and inspection_identity(a)
// found by argument-dependent lookup giving a TurnJournalAuthority.
// Child: a shared handle (copyable; copying hands out a further handle).
template <typename Authority, typename Child, typename Payload>
class PiProcessRegistry {
 public:
  // The three states change together: reserved, reserved, open after reserve(); running, running,
  // open after attach_child(); finalizing, released and a terminal state after terminalize().
  struct Entry {
    Authority authority;
    Payload payload;
    std::optional<Child> child;  // only in (running, running, open)
    bool cancellation_requested = false;
    LeasePhase lease_phase = LeasePhase::Reserved;
    ProcessCapacityState capacity_state = ProcessCapacityState::Reserved;
    TerminalState terminal_state = TerminalState::Open;

    bool terminalized() const { return terminal_state != TerminalState::Open; }
    RunTarget target() const { return RunTarget{authority.journey_id, authority.run_id}; }
  };

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  size_t live_count() const { return live_; }
  const std::deque<RunTarget>& released() const { return released_; }

  // Checks workspace, Journey share and capacity in that order before changing the table. A
  // terminalized entry of the same workspace does not block; it is retired and its target
  // remembered as released. Example: four entries, two of them live, and a new workspace whose
  // Journey is below its share: live_ is 2, so one terminalized entry is retired, three remain,
  // and the new one makes four, with live_ at 3.
  Outcome<RunTarget, ReservationRefusal> reserve(Authority authority, Payload payload) {
    std::string key = workspace_key(authority.journey_id, authority.thread_id);
    auto existing = entries_.find(key);
    if (existing != entries_.end() && !existing->second.terminalized()) {
      return ReservationRefusal::WorkspaceOccupied;
    }
    size_t journey_live = 0;
    for (const auto& [k, e] : entries_) {
      if (e.authority.journey_id == authority.journey_id && !e.terminalized()) ++journey_live;
    }
    if (journey_live >= kPiJourneyWorkspaceShare) return ReservationRefusal::JourneyShareExhausted;
    if (live_ >= kPiProcessCapacity) return ReservationRefusal::CapacityExhausted;
    // Nothing has changed so far; retirements start here.
    if (existing != entries_.end()) retire(existing);
    while (entries_.size() >= kPiProcessCapacity) {
      // The map is ordered by key, so the first terminalized one has the smallest key.
      auto victim =
          std::find_if(entries_.begin(), entries_.end(), [](const auto& kv) { return kv.second.terminalized(); });
      if (victim == entries_.end()) return ReservationRefusal::CapacityExhausted;
      retire(victim);
    }
    Entry entry{std::move(authority), std::move(payload), std::nullopt};
    RunTarget target = entry.target();
    entries_.emplace(std::move(key), std::move(entry));
    ++live_;
    return target;
  }

  // Whether cancellation was already requested.
  Outcome<bool, TargetRefusal> attach_child(const RunTarget& target, Child child) {
    auto found = find(target);
    if (!found.ok()) return found.refusal();
    Entry& e = *found.value();
    // A second child is refused too, since the first one already moved the phase to Running. On
    // refusal the registry keeps no handle to the given child.
    if (e.terminalized() || e.lease_phase != LeasePhase::Reserved) return TargetRefusal::NotRunning;
    e.child = std::move(child);
    e.lease_phase = LeasePhase::Running;
    e.capacity_state = ProcessCapacityState::Running;
    // A cancellation may have been requested while there was no child to act on; returning it here
    // lets the caller handle that at attach time.
    return e.cancellation_requested;
  }

  Outcome<bool, TargetRefusal> cancellation_requested(const RunTarget& target) const {
    // find() is non-const because it returns a mutable pointer; it changes nothing itself, and the
    // result is only read here.
    auto found = const_cast<PiProcessRegistry*>(this)->find(target);
    if (!found.ok()) return found.refusal();
    return found.value()->cancellation_requested;
  }

  // Gives a copy of the handle. With PiChildHandle the child then stays alive for the caller even
  // if terminalize() drops the registry's own handle.
  Outcome<Child, TargetRefusal> child_handle(const RunTarget& target) const {
    auto found = const_cast<PiProcessRegistry*>(this)->find(target);
    if (!found.ok()) return found.refusal();
    const Entry& e = *found.value();
    if (e.terminalized() || e.lease_phase != LeasePhase::Running || !e.child) return TargetRefusal::NotRunning;
    return *e.child;
  }

  // The pointer stays valid while the entry remains in the map; release_lease() on this run, or a
  // reserve() that retires it, ends that.
  Outcome<const Entry*, TargetRefusal> matching_entry(const RunTarget& target) const {
    auto found = const_cast<PiProcessRegistry*>(this)->find(target);
    if (!found.ok()) return found.refusal();
    return static_cast<const Entry*>(found.value());
  }
  // Edits through this pointer bypass live_, so changes of phase, capacity and terminal state
  // belong to attach_child() and terminalize().
  Outcome<Entry*, TargetRefusal> matching_entry_mut(const RunTarget& target) { return find(target); }

  // The first terminal state wins; later calls change nothing, so live_ falls once per run. The
  // entry stays for inspection and release, but no longer blocks its workspace or counts as live.
  TerminalizeOutcome terminalize(const RunTarget& target, TerminalState state) {
    if (state == TerminalState::Open) return TerminalizeOutcome::NotTerminalized;
    auto found = find(target);
    if (!found.ok()) return TerminalizeOutcome::Missing;
    Entry& e = *found.value();
    if (e.terminalized()) return TerminalizeOutcome::NotTerminalized;
    if (e.capacity_state != ProcessCapacityState::Released && live_ > 0) --live_;
    // Drops only the registry's handle; copies handed out earlier still keep a shared child.
    e.child.reset();
    e.lease_phase = LeasePhase::Finalizing;
    e.capacity_state = ProcessCapacityState::Released;
    e.terminal_state = state;
    return TerminalizeOutcome::Terminalized;
  }

  // Removes an entry only once terminalize() has finished it, and remembers the target so that a
  // repeated release answers AlreadyReleased. A target that reserve() retired gets the same answer
  // while it is still remembered.
  Outcome<LeaseRelease, TargetRefusal> release_lease(const RunTarget& target) {
    auto key = resolve_key(target);
    if (key.ok()) {
      auto it = entries_.find(key.value());
      const Entry& e = it->second;
      bool finished = e.lease_phase == LeasePhase::Finalizing && e.capacity_state == ProcessCapacityState::Released &&
                      e.terminalized();
      if (!finished) return TargetRefusal::NotReadyForLeaseCleanup;
      entries_.erase(it);
      remember_released(target);
      return LeaseRelease::Released;
    }
    if (std::find(released_.begin(), released_.end(), target) != released_.end()) return LeaseRelease::AlreadyReleased;
    return key.refusal();
  }

  // The running entries' children by target, at most kPiProcessCapacity.
  std::vector<std::pair<RunTarget, Child>> running_child_handles() const {
    std::vector<std::pair<RunTarget, Child>> out;
    for (const auto& [k, e] : entries_) {
      if (!e.terminalized() && e.lease_phase == LeasePhase::Running && e.child) out.emplace_back(e.target(), *e.child);
    }
    // Key order can differ from target order, because the key holds the thread id and not the run
    // id.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (out.size() > kPiProcessCapacity) out.resize(kPiProcessCapacity);
    return out;
  }

  // Attached children read "unknown".
  PiInvocationRegistryInspection inspect() const {
    return inspect_with([](const Child&) { return ChildLiveness::Unknown; });
  }
  // `measure(child)` gives an attached child's liveness; it must never block.
  template <typename Measure>
  PiInvocationRegistryInspection inspect_measured(Measure&& measure) const {
    return inspect_with(measure);
  }

 private:
  using Map = std::map<std::string, Entry>;  // bytewise key order

  static std::string workspace_key(std::string_view journey_id, std::string_view thread_id) {
    std::string key(journey_id);
    key += '|';
    key += thread_id;
    return key;
  }

  // Scans the values because a target names a run while the map is keyed by workspace. Example:
  // with only run r2 of journey j1 held, target (j1, r1) gives Replaced, while a target of j2
  // gives Missing.
  Outcome<std::string, TargetRefusal> resolve_key(const RunTarget& target) const {
    bool journey_seen = false;
    for (const auto& [k, e] : entries_) {
      if (e.authority.journey_id != target.journey_id) continue;
      if (e.authority.run_id == target.run_id) return std::string(k);
      journey_seen = true;
    }
    return journey_seen ? TargetRefusal::Replaced : TargetRefusal::Missing;
  }

  Outcome<Entry*, TargetRefusal> find(const RunTarget& target) {
    auto key = resolve_key(target);
    if (!key.ok()) return key.refusal();
    return &entries_.find(key.value())->second;
  }

  void retire(typename Map::iterator it) {
    RunTarget target = it->second.target();
    entries_.erase(it);
    remember_released(std::move(target));
  }

  void remember_released(RunTarget target) {
    if (std::find(released_.begin(), released_.end(), target) == released_.end()) {
      released_.push_back(std::move(target));
    }
    while (released_.size() > kPiReleasedTargetsKept) released_.pop_front();
  }

  template <typename Measure>
  PiInvocationRegistryInspection inspect_with(Measure&& measure) const {
    PiInvocationRegistryInspection out;
    out.process_capacity_in_use = live_;
    for (const auto& [k, e] : entries_) {
      PiInvocationLeaseInspection item;
      item.authority = inspection_identity(e.authority);
      item.lease_phase = e.lease_phase;
      item.process_capacity_state = e.capacity_state;
      item.cancellation_requested = e.cancellation_requested;
      item.terminal_state = e.terminal_state;
      // Runs once per attached child with the registry mutex held, so a measure that waits would
      // hold up the other registry operations.
      item.child_liveness = e.child ? measure(*e.child) : ChildLiveness::Absent;
      out.entries.push_back(std::move(item));
    }
    // The map's key order is not enough: '-' sorts before '|', so key "a-b|t" precedes "a|t",
    // although journey "a" comes before "a-b".
    std::sort(out.entries.begin(), out.entries.end(), [](const auto& a, const auto& b) {
      if (a.authority.journey_id != b.authority.journey_id) return a.authority.journey_id < b.authority.journey_id;
      return a.authority.thread_id < b.authority.thread_id;
    });
    if (out.entries.size() > kPiProcessCapacity) out.entries.resize(kPiProcessCapacity);
    return out;
  }

  Map entries_;
  // Equals the number of entries without a terminal state: reserve() adds one and terminalize()
  // takes one away. Erasing needs no change here, because only terminalized entries are erased.
  size_t live_ = 0;
  std::deque<RunTarget> released_;  // oldest first, distinct
};

}  // namespace quillmar
