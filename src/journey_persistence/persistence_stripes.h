// The striped locks of per-Journey files and the sequence that numbers
// their temporary files. The stripe of (Journey id, 0) guards the Journey's
// turn journal, its Desktop Conversation catalog and its settlement
// timings; the stripe of (Journey id, generation) guards saving that
// generation's conversation projection.
//
// No thread holds two stripes at once (two keys of one Journey may choose
// the same stripe), nor a stripe together with the Pi process registry's
// lock. A stripe whose holder ended abnormally stays poisoned.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/poison_mutex.h"

namespace quillmar {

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

}  // namespace quillmar
