// What the Journey and Desktop Conversation lifecycle operations share: the
// lifecycle lease in JourneyProvisioningState, the order of their steps, the
// progress events and the names of a generation's Pi session and Solvan
// conversation.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "support/events.h"
#include "support/json.h"
#include "support/poison_mutex.h"
#include "support/result.h"

namespace quillmar {

inline constexpr std::string_view kProvisioningEvent = "quillmar-journey-provisioning";
inline constexpr std::string_view kRestartEvent = "quillmar-journey-restart";

// The Journey ids with a Journey or Desktop Conversation lifecycle operation
// in flight. The mutex is held only while an id is added or removed.
struct JourneyProvisioningState {
  PoisonMutex mutex;
  std::set<std::string> journeys;  // guarded by mutex
};

// One Journey id in JourneyProvisioningState's set, for as long as the lease
// lives; dropping it removes the id unless the mutex is poisoned (the id then
// stays). The state must outlive the lease (it is a managed state).
class JourneyProvisioningLease {
 public:
  JourneyProvisioningLease(JourneyProvisioningState& state, std::string journey_id)
      : state_(&state), journey_id_(std::move(journey_id)) {}
  JourneyProvisioningLease(JourneyProvisioningLease&& other) noexcept
      : state_(other.state_), journey_id_(std::move(other.journey_id_)) {
    other.state_ = nullptr;
  }
  JourneyProvisioningLease& operator=(JourneyProvisioningLease&&) = delete;
  JourneyProvisioningLease(const JourneyProvisioningLease&) = delete;
  ~JourneyProvisioningLease();

  const std::string& journey_id() const { return journey_id_; }

 private:
  JourneyProvisioningState* state_;  // null once moved from
  std::string journey_id_;
};

// Inserts the id under the state's mutex, held for the test-and-insert only.
// A poisoned mutex gives `poisoned`; an id already present gives `present`.
Result<JourneyProvisioningLease> take_journey_lifecycle_lease(JourneyProvisioningState& state,
                                                              std::string_view journey_id, std::string_view poisoned,
                                                              std::string_view present);

// The order every lifecycle operation runs its steps in, each step a member
// of `steps` (a step's durable writes, fault points and events are its own;
// the first failing step ends the operation with its error):
//   recover    what an interrupted earlier run left is taken up; an answer
//              here (its work was already published) ends the operation
//   reserve    every id and name fixed and written in a durable record,
//              before the first outside effect
//   provision  the Pi session and the Solvan conversation made
//   record     what was made checked and recorded
//   publish    the thread document or the catalog durably changed: the answer
//   settle     the operation record removed
template <typename Steps>
Result<typename Steps::Answer> run_lifecycle_steps(Steps& steps) {
  using Answer = typename Steps::Answer;
  Result<std::optional<Answer>> recovered = steps.recover();
  if (!recovered) return recovered.failure();
  if (recovered->has_value()) return std::move(**recovered);
  if (Status reserved = steps.reserve(); !reserved) return reserved.failure();
  if (Status provisioned = steps.provision(); !provisioned) return provisioned.failure();
  if (Status recorded = steps.record(); !recorded) return recorded.failure();
  Result<Answer> published = steps.publish();
  if (!published) return published;
  if (Status settled = steps.settle(); !settled) return settled.failure();
  return published;
}

// {journeyId, phase} on `event`; a failed delivery is ignored.
void emit_journey_lifecycle(const EventSink& events, std::string_view event, std::string_view journey_id,
                            std::string_view phase);

struct DedicatedNativeNames {
  std::string pi_session_name;           // at most 80 characters
  std::string solvan_conversation_name;  // at most 100 characters
};

// The Journey name's words joined by single blanks ("Journey" when there is
// none), cut to fit each limit with " · Quillmar · Generation <n>" appended.
DedicatedNativeNames dedicated_native_names(std::string_view journey_name, uint64_t generation);

// Nanoseconds since the Unix epoch; 0 for a clock before it.
uint64_t unix_nanos_now();

}  // namespace quillmar
