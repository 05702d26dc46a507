/*
 * Turns one line of host output into a verdict that SolvanHost acts on. Both entry points parse
 * the line strictly and look fields up through member, so an absent field or a non-object value
 * reads as null instead of throwing, and the type checks then refuse it where a field is required.
 */
#include "solvan_host/host_lines.h"

#include "support/json.h"

namespace quillmar {

namespace {

// The reference points into `value` or to the shared static null, so it must not be used after
// `value` is gone.
const ordered_json& member(const ordered_json& value, const char* key) {
  static const ordered_json null_value;
  if (!value.is_object()) return null_value;
  auto it = value.find(key);
  return it == value.end() ? null_value : *it;
}

// Only an integer stored as unsigned matches: 1.0, "1" and -1 fail against 1.
bool is_unsigned(const ordered_json& value, uint64_t expected) {
  return value.is_number_unsigned() && value.get<uint64_t>() == expected;
}

std::string string_member(const ordered_json& value, const char* key) {
  const ordered_json& m = member(value, key);
  return m.is_string() ? m.get<std::string>() : std::string();
}

}  // namespace

std::optional<std::string> host_handshake_refusal(std::string_view line) {
  Result<ordered_json> parsed = parse_strict_json(line);
  if (!parsed) return "the handshake is not JSON";
  const ordered_json& type = member(*parsed, "type");
  const ordered_json& protocol = member(*parsed, "hostProtocol");
  const ordered_json& api = member(*parsed, "desktopApiVersion");
  if (type.is_string() && type.get<std::string>() == "ready" && is_unsigned(protocol, kHostProtocol) &&
      is_unsigned(api, kDesktopApiVersion) && member(*parsed, "methods").is_array()) {
    return std::nullopt;
  }
  return "the host speaks protocol " + write_compact(protocol) + " and Desktop API " + write_compact(api) +
         ", this build expects " + std::to_string(kHostProtocol) + " and " + std::to_string(kDesktopApiVersion);
}

HostResult read_host_response(std::string_view line, uint64_t id) {
  using E = SolvanHostError;
  Result<ordered_json> response = parse_strict_json(line);
  if (!response) return E{E::Protocol{"a response is not JSON"}};
  if (!is_unsigned(member(*response, "id"), id)) {
    return E{E::Protocol{"a response did not answer request " + std::to_string(id)}};
  }
  const ordered_json& ok = member(*response, "ok");
  if (!ok.is_boolean()) return E{E::Protocol{"a response has no ok field"}};
  if (!ok.get<bool>()) {
    const ordered_json& error = member(*response, "error");
    // An "error" that is absent or not an object gives three empty strings, still as Rejected.
    return E{
        E::Rejected{string_member(error, "name"), string_member(error, "reason"), string_member(error, "message")}};
  }
  // Copied because member refers into `response`, which ends with this call.
  return ordered_json(member(*response, "result"));
}

}  // namespace quillmar
