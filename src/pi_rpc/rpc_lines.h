// Pi's JSON-line RPC protocol as a turn speaks it: the builders of the
// command lines written to Pi's standard input, the request id rule, and the
// classifier of each line Pi writes. Pure functions on text: no state, no
// thread, no file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pi_process_registry/pi_child_process.h"
#include "support/json.h"
#include "support/result.h"

namespace quillmar {

inline constexpr std::string_view kRequestIdInvalid = "Steering request id is invalid.";
inline constexpr std::string_view kPromptPacketEmpty = "Pi invocation requires a non-empty prompt packet.";
inline constexpr std::string_view kSteeringTextOutOfRange = "Steering text is outside the bounded range.";
inline constexpr std::string_view kSteeringCommandRefused =
    "Steering commands, templates and skills are outside this delivery boundary.";

inline constexpr size_t kRequestIdMaxBytes = 256;
inline constexpr size_t kSteeringTextMaxScalars = 16384;

// 1 to 256 bytes, each an ASCII letter or digit or one of "-.:_".
Status validate_request_id(std::string_view id);

// Each builder gives one compact JSON object (keys in protocol order, only
// control characters escaped, non-ASCII as UTF-8) and one line feed.
// {"id":"steering-mode-<runId>","type":"set_steering_mode","mode":"one-at-a-time"}
Result<std::string> one_at_a_time_line(std::string_view run_id);
// {"id","type":"prompt","message"}: the prompt unchanged; refused when it is
// only Unicode White_Space.
Result<std::string> prompt_line(std::string_view id, std::string_view prompt);
// {"id","type":"steer","message"}: the text trimmed of Unicode White_Space;
// 1 to 16,384 scalar values, not starting with "/".
Result<std::string> steer_line(std::string_view id, std::string_view text);

struct RpcObservation {
  enum class Kind { AgentSettled, Response, Other };
  Kind kind = Kind::Other;
  std::optional<RpcCommandResponse> response;  // Kind::Response only
};

// Classifies one line of Pi's standard output (trailing CR/LF ignored; a
// lone surrogate escape reads as U+FFFD). Never fails: anything not
// recognised is Other.
RpcObservation observe_line(std::string_view line);

// The lines of a whole output that parse_written_json reads, last line first. Bytes
// that are not UTF-8 read as U+FFFD; a line's trailing CR is dropped.
std::vector<ordered_json> json_lines_last_first(std::string_view output);

}  // namespace quillmar
