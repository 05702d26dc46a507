/*
 * Guards a Journey id against two lifecycle operations at once, and supplies the progress events,
 * names and clock those operations use. A lease exists only after its id was newly inserted in the
 * shared set, and its destructor takes the id out again under the same mutex.
 */
#include "journey_thread/lifecycle_lease.h"

#include <algorithm>
#include <chrono>

#include "support/unicode.h"
#include "support/utf8.h"

namespace quillmar {

JourneyProvisioningLease::~JourneyProvisioningLease() {
  // A moved-from lease no longer owns the id, so only the final holder erases it.
  if (state_ == nullptr) return;
  PoisonMutex::Guard guard = state_->mutex.lock();
  if (!guard.poisoned()) state_->journeys.erase(journey_id_);
}

Result<JourneyProvisioningLease> take_journey_lifecycle_lease(JourneyProvisioningState& state,
                                                              std::string_view journey_id, std::string_view poisoned,
                                                              std::string_view present) {
  {
    PoisonMutex::Guard guard = state.mutex.lock();
    if (guard.poisoned()) return fail(std::string(poisoned));
    // A refused caller gets no lease, so it cannot erase the id that the running operation holds.
    // The guard ends with this block, before a lease exists whose destructor would lock the same
    // mutex.
    if (!state.journeys.insert(std::string(journey_id)).second) return fail(std::string(present));
  }
  return JourneyProvisioningLease(state, std::string(journey_id));
}

void emit_journey_lifecycle(const EventSink& events, std::string_view event, std::string_view journey_id,
                            std::string_view phase) {
  try {
    // The arguments are built inside the try as well, so an exception from building them is
    // dropped like one from the sink.
    events(std::string(event), ordered_json{{"journeyId", journey_id}, {"phase", phase}});
  } catch (...) {
    // A lost progress event changes nothing: the command's result tells the outcome.
  }
}

DedicatedNativeNames dedicated_native_names(std::string_view journey_name, uint64_t generation) {
  std::string name;
  for (std::string_view word : split_white_space(journey_name)) {
    if (!name.empty()) name += ' ';
    name.append(word);
  }
  if (name.empty()) name = "Journey";
  const std::string suffix = " \u00B7 Quillmar \u00B7 Generation " + std::to_string(generation);
  const size_t suffix_length = utf8_length(suffix);
  auto fit = [&](size_t limit) {
    // For generation 1 the suffix has 26 characters, leaving 54 of 80 and 74 of 100 for the name.
    // Lengths count characters, as each middle dot takes two bytes. Trimming drops a blank left at
    // the cut, which would otherwise double the suffix's leading one.
    size_t keep = std::max<size_t>(limit > suffix_length ? limit - suffix_length : 0, 1);
    return std::string(trim_white_space(utf8_first_chars(name, keep))) + suffix;
  };
  return {fit(80), fit(100)};
}

// This follows the system clock, which can be set back, so a later call may give a smaller value.
uint64_t unix_nanos_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return nanos < 0 ? 0 : static_cast<uint64_t>(nanos);
}

}  // namespace quillmar
