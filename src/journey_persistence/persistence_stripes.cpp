/*
 * Picks a lock stripe by continuing the id's hash over the key, modulo kStripes.
 */
#include "journey_persistence/persistence_stripes.h"

#include "support/hash.h"

namespace quillmar {

size_t JourneyProjectionPersistenceState::stripe_index(std::string_view journey_id, uint64_t key) {
  return fnv1a64_u64_le(fnv1a64(journey_id), key) % kStripes;
}

}  // namespace quillmar
