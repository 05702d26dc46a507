/*
 * Reads a steering request out of JSON, checks it against the running turn and delivers it to that
 * turn's Pi child. Delivery goes in stages: contract and authority checks, a registry lookup that
 * yields a child handle, the write under the child's lock, and a wait on a response table keyed by
 * request id. Each stage releases its lock before the next begins, so the registry entry may
 * already have changed when the line is written.
 */
#include "pi_control/steering.h"

#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "pi_process_registry/pi_process_state.h"
#include "pi_rpc/rpc_lines.h"
#include "turn_authority/authority_checks.h"

namespace quillmar {
namespace {

using nlohmann::json;

constexpr const char* kRegistryUnavailable = "Could not access the Pi process registry.";

Error mismatch(const json& v, std::string_view expected) { return fail(type_mismatch(v, expected)); }

// Declared order; the array form holds the values in this order.
constexpr std::string_view kFields[] = {"schemaVersion", "requestId", "sequence", "text", "runAuthority"};
// The reader's switch uses the same positions, so a field added or moved in the list must be
// changed there too.
constexpr size_t kFieldCount = std::size(kFields);

Status read_string(const json& v, std::string& out) {
  if (!v.is_string()) return mismatch(v, "a string");
  out = v.get<std::string>();
  return {};
}

Status read_u8(const json& v, uint8_t& out) {
  // A floating-point number is a type mismatch, even one with a whole value such as 1.0.
  if (!v.is_number_integer()) return mismatch(v, "u8");
  // Unsigned values are compared as uint64_t, so one beyond the int64_t range cannot turn negative
  // before the test; signed ones are checked at both ends. 255 passes, while 256 and -1 are
  // refused.
  const bool in_range = v.is_number_unsigned() ? v.get<uint64_t>() <= std::numeric_limits<uint8_t>::max()
                                               : v.get<int64_t>() >= 0 && v.get<int64_t>() <= 255;
  if (!in_range) return fail("invalid value: integer `" + v.dump() + "`, expected u8");
  out = static_cast<uint8_t>(v.get<int64_t>());
  return {};
}

}  // namespace

Result<SteeringRequest> read_steering_request(const json& value) {
  // Both accepted forms are reduced to pointers into `value`, where a null pointer means missing.
  // A member that is present but JSON null has a pointer, so it fails as a wrong type and not as
  // missing.
  const json* fields[kFieldCount] = {};
  if (value.is_array()) {
    // This also keeps the index in the loop below within the five slots. A shorter array passes
    // here and fails at its first empty slot.
    if (value.size() > kFieldCount) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    }
    for (size_t i = 0; i < value.size(); ++i) fields[i] = &value[i];
  } else if (value.is_object()) {
    for (size_t i = 0; i < kFieldCount; ++i) {
      auto it = value.find(std::string(kFields[i]));
      if (it != value.end()) fields[i] = &*it;
    }
  } else {
    return mismatch(value, "struct SteeringRequest");
  }

  // In order, so a short array fails at its first missing element unless an
  // element before it has the wrong type.
  SteeringRequest request;
  for (size_t i = 0; i < kFieldCount; ++i) {
    const json* v = fields[i];
    if (v == nullptr) {
      if (value.is_array()) {
        return fail("invalid length " + std::to_string(value.size()) +
                    ", expected struct SteeringRequest with 5 elements");
      }
      return fail("missing field `" + std::string(kFields[i]) + "`");
    }
    Status read;
    switch (i) {
      case 0:
        read = read_string(*v, request.schema_version);
        break;
      case 1:
        read = read_string(*v, request.request_id);
        break;
      case 2:
        read = read_u8(*v, request.sequence);
        break;
      case 3:
        read = read_string(*v, request.text);
        break;
      case 4: {
        Result<RunAuthority> authority = read_run_authority(*v, "runAuthority");
        if (!authority) return authority.failure();
        request.run_authority = std::move(authority).value();
        break;
      }
    }
    if (!read) return read.failure();
  }
  return request;
}

std::string_view to_string(SteeringStatus status) {
  switch (status) {
    case SteeringStatus::Waiting:
      return "waiting";
    case SteeringStatus::Pending:
      return "pending";
    case SteeringStatus::Accepted:
      return "accepted";
  }
  return "waiting";
}

ordered_json to_ordered_json(const SteeringDelivery& delivery) {
  ordered_json out = ordered_json::object();
  out["requestId"] = delivery.request_id;
  out["sequence"] = delivery.sequence;
  out["status"] = std::string(to_string(delivery.status));
  return out;
}

Result<SteeringDelivery> steer_pi_invocation(PiProcessState& state, BoundHome& home, const SteeringRequest& request) {
  auto answer = [&](SteeringStatus status) { return SteeringDelivery{request.request_id, request.sequence, status}; };

  // The reader lets through any u8; the contract is narrower, so sequences 0 and 9 are refused
  // here while 1 and 8 pass.
  if (request.schema_version != kSteeringRequestVersion || request.sequence < 1 || request.sequence > 8) {
    return fail(std::string(kSteeringContractInvalid));
  }
  const RunAuthority& authority = request.run_authority;
  if (Status valid = validate_run_authority(home, authority); !valid) return valid.failure();
  // The line is built before any lock is taken, so text that cannot be encoded fails without
  // reaching the registry or the child.
  Result<std::string> line = steer_line(request.request_id, request.text);
  if (!line) return line.failure();

  const RunTarget target{authority.journey_id, authority.run_id};
  PiChildHandle child;
  {
    PoisonMutex::Guard guard = state.mutex.lock();
    if (guard.poisoned()) return fail(kRegistryUnavailable);
    // `found` points into this local inspection and is valid only inside the block.
    PiInvocationRegistryInspection inspection = state.registry().inspect();
    const PiInvocationLeaseInspection* found = nullptr;
    for (const PiInvocationLeaseInspection& entry : inspection.entries) {
      if (entry.authority.journey_id == target.journey_id && entry.authority.run_id == target.run_id) {
        found = &entry;
        break;
      }
    }
    if (found == nullptr) return answer(SteeringStatus::Waiting);
    // The two ids only pick the entry; this compares the authority itself. It comes before the
    // state tests, so a request for another turn gets the mismatch error whatever state the entry
    // is in.
    if (!exact_steering_authority_matches(found->authority, authority)) {
      return fail(std::string(kSteeringAuthorityMismatch));
    }
    // The terminal state is tested before the phase, so an entry that has ended is an error even
    // if its phase still says Reserved.
    if (found->terminal_state != TerminalState::Open) return fail(target_error_message(TargetRefusal::NotRunning));
    if (found->lease_phase == LeasePhase::Reserved) return answer(SteeringStatus::Waiting);
    if (found->lease_phase == LeasePhase::Finalizing) return fail(target_error_message(TargetRefusal::NotRunning));
    auto handle = state.registry().child_handle(target);
    if (!handle.ok()) return fail(target_error_message(handle.refusal()));
    child = std::move(handle.value());
  }

  // There are two layers of outcome: the outer one says whether the child was reached and the
  // write went without error, the inner one is empty when the line was not written.
  auto written = control_child_handle(child, [&](PiChildProcess& c) { return pi_child_steering_write(c, *line); });
  if (!written.ok()) {
    return fail(written.refusal().unavailable ? std::string(kSteeringProcessUnavailable)
                                              : written.refusal().error.text);
  }
  if (!written.value()) return answer(SteeringStatus::Waiting);
  // This shared pointer keeps the table alive through the wait, which runs without the child's
  // lock.
  const std::shared_ptr<PiRpcResponseTable> table = *written.value();

  // The table's own mutex cannot be poisoned: the output reader only
  // inserts under it, and nothing under it throws.
  std::optional<RpcCommandResponse> response;
  {
    std::unique_lock<std::mutex> lock(table->mutex);
    const auto deadline = std::chrono::steady_clock::now() + kSteeringAcceptanceWait;
    // The predicate is tested before sleeping, so an answer that is already in the table ends the
    // wait at once, and a wakeup for some other request id goes back to waiting.
    table->changed.wait_until(lock, deadline, [&] { return table->responses.count(request.request_id) > 0; });
    auto it = table->responses.find(request.request_id);
    if (it != table->responses.end()) {
      response = std::move(it->second);
      // An answer is used up by the call that reads it; left in place, it would also answer every
      // later request with the same id.
      table->responses.erase(it);
    }
  }
  if (!response) return answer(SteeringStatus::Pending);
  // A response that carries the right id but names another command counts as a rejection, even
  // when it reports success.
  if (response->command == "steer" && response->success) return answer(SteeringStatus::Accepted);
  return fail(response->error ? *response->error : std::string(kSteeringRejected));
}

}  // namespace quillmar
