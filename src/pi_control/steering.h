// Steering a running turn: one "steer" line written to the turn's Pi child,
// and up to 2 seconds of waiting for Pi's answer to it.
//
// Locks, one at a time and never two together: the registry mutex (the
// inspection, the authority match and the child lookup), the child's lock
// (the write only), the child's response table (the wait). The journal is
// never touched. The caller holds SERIAL for the whole call.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "home_state/home_state.h"
#include "pi_process_registry/pi_process_state.h"
#include "support/json.h"
#include "support/result.h"
#include "turn_identity/run_authority.h"

namespace quillmar {

inline constexpr std::string_view kSteeringRequestVersion = "0.1.0";
inline constexpr std::chrono::seconds kSteeringAcceptanceWait{2};

inline constexpr std::string_view kSteeringContractInvalid = "Steering request contract is invalid.";
inline constexpr std::string_view kSteeringAuthorityMismatch =
    "Steering authority does not match the exact active turn.";
inline constexpr std::string_view kSteeringProcessUnavailable = "Could not access the targeted Pi process.";
inline constexpr std::string_view kSteeringRejected = "Pi rejected the Steering message.";

struct SteeringRequest {
  std::string schema_version;
  std::string request_id;  // becomes the steer line's "id"
  uint8_t sequence = 0;    // returned unchanged
  std::string text;
  RunAuthority run_authority;
};

// An object whose five members are required (others ignored), or an array
// of the five values in the order schemaVersion, requestId, sequence, text,
// runAuthority. Errors read like the command bridge's: "missing field
// `text`", "invalid type: string \"1\", expected u8", "invalid value:
// integer `300`, expected u8", "invalid length 4, expected struct
// SteeringRequest with 5 elements", "invalid length 6, expected fewer
// elements in array"; the run authority's reader gives its own texts.
Result<SteeringRequest> read_steering_request(const nlohmann::json& value);

enum class SteeringStatus { Waiting, Pending, Accepted };
std::string_view to_string(SteeringStatus status);

struct SteeringDelivery {
  std::string request_id;
  uint8_t sequence = 0;
  SteeringStatus status = SteeringStatus::Waiting;
};

// {"requestId","sequence","status"}.
ordered_json to_ordered_json(const SteeringDelivery& delivery);

// Checks the request against the exact running turn and writes its steer
// line. Waiting: nothing written (the turn is only reserved, its prompt not
// yet written, or the registry holds no such run). Pending: written, no
// answer within kSteeringAcceptanceWait; that answer stays in the child's
// table and answers a later request with the same id at once. Accepted: Pi
// answered "steer" with success. Every other end is an error text; none
// changes the registry, the journal or the child.
// REQUIRES: SERIAL held.
Result<SteeringDelivery> steer_pi_invocation(PiProcessState& registry, BoundHome& home, const SteeringRequest& request);

}  // namespace quillmar
