// The nine managed states: one instance each for the life of the process,
// registered in this order before the event loop starts. Commands receive
// them from the dispatcher and never create or replace one.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/paths.h"
#include "solvan_host/solvan_host.h"
#include "solvan_host_bridge/home_access.h"
#include "solvan_learning/learning_run.h"
#include "support/poison_mutex.h"
#include "support/result.h"
#include "window_geometry/geometry.h"

namespace quillmar {

class PiProcessTable;  // pi_process_registry/pi_process_state.h

// The Pi invocation registry behind one lock.
struct PiProcessState {
  PiProcessState();
  ~PiProcessState();
  PiProcessState(const PiProcessState&) = delete;
  PiProcessState& operator=(const PiProcessState&) = delete;

  PoisonMutex mutex;
  // REQUIRES: mutex held.
  PiProcessTable& registry() { return *registry_; }

 private:
  std::unique_ptr<PiProcessTable> registry_;  // never null
};

// The quit flag: true once a quit was requested and the page asked, or the
// quit confirmed. Read and written on the main thread only.
struct DesktopQuitState {
  std::atomic<bool> quit_requested{false};
};

// Journey ids with a manual compaction in flight.
struct CompactionState {
  PoisonMutex mutex;
  std::set<std::string> journeys;  // guarded by mutex
};

// Journey ids with a lifecycle operation in flight.
struct JourneyProvisioningState {
  PoisonMutex mutex;
  std::set<std::string> journeys;  // guarded by mutex
};

// Striped locks for per-Journey files, and the sequence that numbers
// temporary files. No thread holds two stripes at once.
class JourneyProjectionPersistenceState {
 public:
  static constexpr size_t kStripes = 32;

  // The stripe of (journey id, key): FNV-1a 64 over the id's bytes then the
  // key's 8 bytes little-endian, modulo 32.
  static size_t stripe_index(std::string_view journey_id, uint64_t key);
  PoisonMutex& stripe(std::string_view journey_id, uint64_t key) { return stripes_[stripe_index(journey_id, key)]; }

  // The next temporary-file number; starts at 1.
  uint64_t next_sequence() { return sequence_.fetch_add(1); }

 private:
  std::array<PoisonMutex, kStripes> stripes_;
  std::atomic<uint64_t> sequence_{1};
};

// Serializes every read-modify-write of the outbox; guards no data.
struct SolvanAppendOutboxState {
  PoisonMutex mutex;
};

// The shared Solvan host, created by the first host call. The mutex is held
// for the whole of one host call.
struct SolvanHostState {
  PoisonMutex mutex;
  std::optional<SolvanHost> host;  // guarded by mutex

  // The resources folder holding the host runtime folder, and the home
  // module's binding and marker reads. Replaced only before the first host
  // call (tests use a copied runtime folder and fixed homes).
  std::function<Result<std::filesystem::path>()> resources = [] { return resources_dir(); };
  HomeAccess homes = marked_home_access();
};

// The learning loop's own host and its latest run, each behind its lock.
// No thread holds both mutexes at once, nor either with SolvanHostState's.
struct SolvanLearningState {
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  PoisonMutex host_mutex;
  std::optional<SolvanHost> host;  // guarded by host_mutex
  PoisonMutex run_mutex;
  std::optional<LearningRun> latest;  // guarded by run_mutex

  // The wall clock that stamps a run's start. Replaced only before the
  // learning thread starts (tests use a fixed time).
  Clock now = [] { return std::chrono::system_clock::now(); };
};

// The main window's geometry waiting to be written, and the last write.
// No thread holds both mutexes at once.
struct WindowGeometryState {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  PoisonMutex pending_mutex;
  std::optional<WindowGeometry> pending;  // guarded by pending_mutex
  PoisonMutex last_write_mutex;
  // When the last flush began; none before the first.
  std::optional<std::chrono::steady_clock::time_point> last_write;  // guarded by last_write_mutex

  // The monotonic clock of the write throttle. Replaced only before the
  // window's first event (tests use a manual clock).
  Clock now = [] { return std::chrono::steady_clock::now(); };
};

struct ManagedStates {
  PiProcessState pi_process;
  DesktopQuitState desktop_quit;
  CompactionState compaction;
  JourneyProvisioningState journey_provisioning;
  JourneyProjectionPersistenceState journey_projection_persistence;
  SolvanAppendOutboxState solvan_append_outbox;
  SolvanHostState solvan_host;
  SolvanLearningState solvan_learning;
  WindowGeometryState window_geometry;
};

}  // namespace quillmar
