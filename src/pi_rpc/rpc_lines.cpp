/*
 * Builds the JSON lines sent to Pi and reads back the lines it writes. Each builder checks its
 * request id and any text it was given, and only then calls command_line, so a refused input
 * yields an error and no partial line. In the other direction observe_line classifies one line at
 * a time, while json_lines_last_first goes through a complete output from its end. No state is
 * kept between calls.
 */
#include "pi_rpc/rpc_lines.h"

#include "support/json.h"
#include "support/unicode.h"
#include "support/utf8.h"

namespace quillmar {
namespace {

bool request_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '_';
}

// Line breaks inside a value are escaped by the JSON writing, so the final line feed is the only
// one and one command stays one line.
std::string command_line(std::string_view id, std::string_view type, std::string_view field, std::string_view value) {
  ordered_json line = ordered_json::object();
  line["id"] = std::string(id);
  line["type"] = std::string(type);
  line[std::string(field)] = std::string(value);
  return write_compact(line) + "\n";
}

// REQUIRES: well-formed UTF-8 (a text that came in a JSON string).
size_t scalar_count(std::string_view text) {
  size_t count = 0;
  for (unsigned char c : text) {
    // Continuation bytes have the form 10xxxxxx and are skipped: "é" is C3 A9, two bytes, and
    // counts as one.
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace

Status validate_request_id(std::string_view id) {
  if (id.empty() || id.size() > kRequestIdMaxBytes) return fail(std::string(kRequestIdInvalid));
  for (char c : id) {
    if (!request_id_char(c)) return fail(std::string(kRequestIdInvalid));
  }
  return {};
}

Result<std::string> one_at_a_time_line(std::string_view run_id) {
  std::string id = "steering-mode-" + std::string(run_id);
  // The prefix takes 14 of the 256 bytes, which leaves 242 for the run id.
  if (Status valid = validate_request_id(id); !valid) return valid.failure();
  return command_line(id, "set_steering_mode", "mode", "one-at-a-time");
}

Result<std::string> prompt_line(std::string_view id, std::string_view prompt) {
  if (Status valid = validate_request_id(id); !valid) return valid.failure();
  if (is_blank(prompt)) return fail(std::string(kPromptPacketEmpty));
  return command_line(id, "prompt", "message", prompt);
}

Result<std::string> steer_line(std::string_view id, std::string_view text) {
  if (Status valid = validate_request_id(id); !valid) return valid.failure();
  // Both the length and the slash are tested on the trimmed text, so "  /help" is refused and
  // outer white space uses up none of the limit.
  std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty() || scalar_count(trimmed) > kSteeringTextMaxScalars) {
    return fail(std::string(kSteeringTextOutOfRange));
  }
  if (trimmed.front() == '/') return fail(std::string(kSteeringCommandRefused));
  return command_line(id, "steer", "message", trimmed);
}

RpcObservation observe_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  RpcObservation other;
  // Pi's JavaScript may write a lone surrogate escape: it reads as U+FFFD.
  const std::optional<std::string> replaced = replace_lone_surrogate_escapes(line);
  // From here line views the string held by replaced, which must therefore outlive the uses of
  // line below.
  if (replaced) line = *replaced;
  // Lenient: an observation of Pi's output; a line it cannot read is only not observed.
  nlohmann::json value = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return other;
  auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return other;
  const std::string& name = type->get_ref<const std::string&>();
  if (name == "agent_settled") return RpcObservation{RpcObservation::Kind::AgentSettled, std::nullopt};
  if (name != "response") return other;

  auto id = value.find("id");
  auto command = value.find("command");
  auto success = value.find("success");
  // A response that lacks one of these fields, or has one of another type, counts as Other; a
  // non-string error only leaves the error unset.
  if (id == value.end() || !id->is_string() || command == value.end() || !command->is_string() ||
      success == value.end() || !success->is_boolean()) {
    return other;
  }
  RpcCommandResponse response;
  response.id = id->get<std::string>();
  response.command = command->get<std::string>();
  response.success = success->get<bool>();
  if (auto error = value.find("error"); error != value.end() && error->is_string()) {
    response.error = error->get<std::string>();
  }
  return RpcObservation{RpcObservation::Kind::Response, std::move(response)};
}

std::vector<ordered_json> json_lines_last_first(std::string_view output) {
  const std::string text = lossy_utf8(output);
  std::vector<std::string_view> lines;
  // The <= lets the piece after a final line feed through as an empty line: "a" and a line feed
  // give "a" and "". Moving begin past the end then stops the loop.
  for (size_t begin = 0; begin <= text.size();) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    lines.emplace_back(text.data() + begin, end - begin);
    begin = end + 1;
  }
  std::vector<ordered_json> values;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = *it;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (Result<ordered_json> value = parse_written_json(line)) values.push_back(std::move(*value));
  }
  return values;
}

}  // namespace quillmar
