/*
 * Checks a command's JSON arguments against its table row and hands them to the body as typed
 * values. decode_command_args walks the specs, runs check on each value found and stores those
 * that pass in a CommandArgs. The typed getters then convert without checking again, so they
 * depend on the spec having named the matching type. A refusal is worded as a reason first and
 * wrapped by invalid_args_text, which gives each decoding failure the same form.
 */
#include "main/command_args.h"

#include <limits>
#include <stdexcept>

namespace quillmar {
namespace {

using nlohmann::json;

// A whole number within [0, max], or the reason it is not.
std::optional<std::string> check_unsigned(const json& v, uint64_t max, std::string_view name) {
  if (!v.is_number_integer()) return type_mismatch(v, name);  // floats, strings, …
  // The JSON library keeps signed and unsigned integers apart. The sign must be tested before the
  // cast, since -1 cast to uint64_t would be 2^64-1 and pass as a u64. With max 65535, 70000 fails
  // and is reported as "invalid value: integer `70000`, expected u16".
  bool in_range = v.is_number_unsigned() ? v.get<uint64_t>() <= max
                                         : v.get<int64_t>() >= 0 && static_cast<uint64_t>(v.get<int64_t>()) <= max;
  if (in_range) return std::nullopt;
  return "invalid value: integer `" + v.dump() + "`, expected " + std::string(name);
}

// Looks only at the outer shape; the members are left to the record's owner, whose refusal can
// take the same wording through invalid_arg.
std::optional<std::string> check_record(const json& v, std::string_view name) {
  if (v.is_object()) return std::nullopt;
  return type_mismatch(v, "struct " + std::string(name));
}

// A ConversationSegmentProjectionPayload: an object whose `segmentId`,
// `status` and `payload` are strings (other members ignored), or an array of
// exactly those three strings in that order.
std::optional<std::string> check_segment_projection(const json& item) {
  static constexpr std::string_view kName = "struct ConversationSegmentProjectionPayload";
  if (item.is_array()) {
    // The length is judged before the elements, so ["a", 1] is refused for having length 2, not
    // for the number in it.
    if (item.size() != kSegmentProjectionFields.size()) {
      return "invalid length " + std::to_string(item.size()) + ", expected " + std::string(kName) + " with 3 elements";
    }
    for (const auto& field : item) {
      if (!field.is_string()) return type_mismatch(field, "a string");
    }
    return std::nullopt;
  }
  if (!item.is_object()) return type_mismatch(item, kName);
  for (std::string_view field : kSegmentProjectionFields) {
    auto it = item.find(std::string(field));
    if (it == item.end()) return "missing field `" + std::string(field) + "`";
    if (!it->is_string()) return type_mismatch(*it, "a string");
  }
  return std::nullopt;
}

// Gives nullopt when the value fits and otherwise the reason alone, without key or command. Lists
// stop at the first bad element.
std::optional<std::string> check(const json& v, ArgType type) {
  switch (type) {
    case ArgType::String:
      return v.is_string() ? std::nullopt : std::optional(type_mismatch(v, "a string"));
    case ArgType::Integer:
      return check_unsigned(v, std::numeric_limits<uint64_t>::max(), "u64");
    case ArgType::SmallInteger:
      return check_unsigned(v, std::numeric_limits<uint16_t>::max(), "u16");
    case ArgType::Boolean:
      return v.is_boolean() ? std::nullopt : std::optional(type_mismatch(v, "a boolean"));
    case ArgType::Strings:
      if (!v.is_array()) return type_mismatch(v, "a sequence");
      for (const auto& item : v) {
        if (!item.is_string()) return type_mismatch(item, "a string");
      }
      return std::nullopt;
    case ArgType::Bytes:
      if (!v.is_array()) return type_mismatch(v, "a sequence");
      for (const auto& item : v) {
        if (auto reason = check_unsigned(item, 255, "u8")) return reason;
      }
      return std::nullopt;
    case ArgType::Any:
      return std::nullopt;
    case ArgType::RunAuthority:
      return check_record(v, "RunAuthority");
    case ArgType::TurnJournalAuthority:
      return check_record(v, "TurnJournalAuthority");
    case ArgType::TurnTransitionRequest:
      return check_record(v, "TurnTransitionRequest");
    case ArgType::ProviderConfig:
      return check_record(v, "ProviderConfig");
    case ArgType::SteeringRequest:
      return check_record(v, "SteeringRequest");
    case ArgType::SegmentProjections:
      if (!v.is_array()) return type_mismatch(v, "a sequence");
      for (const auto& item : v) {
        if (auto reason = check_segment_projection(item)) return reason;
      }
      return std::nullopt;
  }
  // Reached only when type holds none of the enumerators, as each case above returns.
  return "unknown argument type";
}

}  // namespace

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

// Members of args that no spec names are ignored. If args is not an object, each required key
// counts as missing, while a command with only optional arguments still decodes to an empty set.
Result<CommandArgs> decode_command_args(std::string_view command, const std::vector<ArgSpec>& specs, const json& args) {
  auto invalid = [&](std::string_view key, const std::string& reason) {
    return fail(invalid_args_text(key, command, reason));
  };
  CommandArgs decoded;
  for (const ArgSpec& spec : specs) {
    const json* value = nullptr;
    if (args.is_object()) {
      auto it = args.find(std::string(spec.key));
      if (it != args.end()) value = &*it;
    }
    if (value == nullptr) {
      if (spec.optional) continue;
      return invalid(spec.key, "command " + std::string(command) + " missing required key " + std::string(spec.key));
    }
    // Null means absent only for an optional argument. A required one goes on to check, where Any
    // accepts null and the other types refuse it.
    if (spec.optional && value->is_null()) continue;
    if (auto reason = check(*value, spec.type)) return invalid(spec.key, *reason);
    decoded.set(spec.key, *value);
  }
  return decoded;
}

// Appends without looking for an earlier entry; because find returns the first match, a key set
// twice keeps its first value.
void CommandArgs::set(std::string_view key, json value) { values_.emplace_back(std::string(key), std::move(value)); }

const json* CommandArgs::find(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return &v;
  }
  return nullptr;
}

bool CommandArgs::has(std::string_view key) const { return find(key) != nullptr; }

// Throws if the key was not decoded, which includes an optional argument left out by the caller;
// use has or an optional_ getter for those. The reference points into values_, so a later set may
// invalidate it.
const json& CommandArgs::value(std::string_view key) const {
  const json* v = find(key);
  if (v == nullptr) throw std::logic_error("argument `" + std::string(key) + "` was not decoded");
  return *v;
}

const std::string& CommandArgs::string(std::string_view key) const { return value(key).get_ref<const std::string&>(); }

// Returns a copy, unlike string, which refers to the stored text.
std::optional<std::string> CommandArgs::optional_string(std::string_view key) const {
  const json* v = find(key);
  if (v == nullptr) return std::nullopt;
  return v->get<std::string>();
}

uint64_t CommandArgs::integer(std::string_view key) const { return value(key).get<uint64_t>(); }

std::optional<uint64_t> CommandArgs::optional_integer(std::string_view key) const {
  const json* v = find(key);
  if (v == nullptr) return std::nullopt;
  return v->get<uint64_t>();
}

bool CommandArgs::boolean(std::string_view key) const { return value(key).get<bool>(); }

std::optional<bool> CommandArgs::optional_boolean(std::string_view key) const {
  const json* v = find(key);
  if (v == nullptr) return std::nullopt;
  return v->get<bool>();
}

std::vector<std::string> CommandArgs::strings(std::string_view key) const {
  return value(key).get<std::vector<std::string>>();
}

// The conversion to uint8_t does not check the range; it relies on the Bytes check. An unchecked
// 300 would silently become 44.
std::vector<uint8_t> CommandArgs::bytes(std::string_view key) const { return value(key).get<std::vector<uint8_t>>(); }

}  // namespace quillmar
