/*
 * Turns a JSON value into a ProviderConfig and derives the turn mode from it. An array is read by
 * position and an object by name; both are first reduced to one table of five pointers, so a
 * single loop checks presence and type for either form. The first field that fails ends the read,
 * with a message naming what was found and what was expected.
 */
#include "pi_invocation/provider_config.h"

#include <string>
#include <string_view>

namespace quillmar {
namespace {

using nlohmann::json;

// Scalars show their value and containers just their kind, so a message stays short for a large
// array or map. dump keeps the JSON quotes: the text abc reads as string "abc".
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

Error mismatch(const json& v, std::string_view expected) {
  return fail("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

// The position here is also the array position and the case number in read_provider_config, so a
// new or moved field changes all of them together.
constexpr std::string_view kFields[] = {"command", "args", "useStdin", "safeTestMode", "invocationMode"};

}  // namespace

// Safe test mode wins over the invocation mode. Text other than "solvan" is no error and gives
// Raw.
TurnMode turn_mode(const ProviderConfig& config) {
  if (config.safe_test_mode) return TurnMode::SafeTest;
  if (config.invocation_mode == "solvan") return TurnMode::Solvan;
  return TurnMode::Raw;
}

Result<ProviderConfig> read_provider_config(const json& value) {
  // Read in order, so a short array fails at its first missing element
  // unless an element before it has the wrong type.
  const json* fields[5] = {};
  if (value.is_array()) {
    // A sixth element is refused before the types of the first five are looked at.
    if (value.size() > 5) return fail("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    for (size_t i = 0; i < value.size(); ++i) fields[i] = &value[i];
  } else if (value.is_object()) {
    for (size_t i = 0; i < 5; ++i) {
      auto it = value.find(std::string(kFields[i]));
      // Names outside kFields are ignored. A field present with the value null counts as found, so
      // it fails later as an invalid type and not as missing.
      if (it != value.end()) fields[i] = &*it;
    }
  } else {
    return mismatch(value, "struct ProviderConfig");
  }

  ProviderConfig config;
  // The array ["pi", 3] fails at i = 1 with "invalid type: integer `3`, expected a sequence";
  // ["pi", []] passes that step and fails at i = 2 with "invalid length 2".
  for (size_t i = 0; i < 5; ++i) {
    const json* v = fields[i];
    if (v == nullptr) {
      if (value.is_array()) {
        return fail("invalid length " + std::to_string(value.size()) + ", expected struct ProviderConfig with 5 elements");
      }
      return fail("missing field `" + std::string(kFields[i]) + "`");
    }
    switch (i) {
      case 0:
        if (!v->is_string()) return mismatch(*v, "a string");
        config.command = v->get<std::string>();
        break;
      case 1:
        if (!v->is_array()) return mismatch(*v, "a sequence");
        for (const json& item : *v) {
          if (!item.is_string()) return mismatch(item, "a string");
          config.args.push_back(item.get<std::string>());
        }
        break;
      case 2:
        if (!v->is_boolean()) return mismatch(*v, "a boolean");
        config.use_stdin = v->get<bool>();
        break;
      case 3:
        if (!v->is_boolean()) return mismatch(*v, "a boolean");
        config.safe_test_mode = v->get<bool>();
        break;
      case 4:
        if (!v->is_string()) return mismatch(*v, "a string");
        config.invocation_mode = v->get<std::string>();
        break;
    }
  }
  return config;
}

}  // namespace quillmar
