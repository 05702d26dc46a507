/*
 * Reads a ProviderConfig from JSON in two passes and picks the turn's mode from such a config. The
 * first pass only locates the five values, by name in an object or by position in an array; the
 * second checks and copies them in field order, stopping at the first error. Both shapes therefore
 * share one set of type checks.
 */
#include "pi_command/provider_config.h"

#include <string>
#include <string_view>

#include "support/json.h"

namespace quillmar {
namespace {

using nlohmann::json;

Error mismatch(const json& v, std::string_view expected) { return fail(type_mismatch(v, expected)); }

// The order is also the array's element order and the case numbers in read_provider_config; change
// them together.
constexpr std::string_view kFields[] = {"command", "args", "useStdin", "safeTestMode", "invocationMode"};

}  // namespace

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
    // Too many elements are refused before any type is checked.
    if (value.size() > 5)
      return fail("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    for (size_t i = 0; i < value.size(); ++i) fields[i] = &value[i];
  } else if (value.is_object()) {
    for (size_t i = 0; i < 5; ++i) {
      auto it = value.find(std::string(kFields[i]));
      // A member that is present but null counts as found, so it fails as a wrong type, not as a
      // missing field.
      if (it != value.end()) fields[i] = &*it;
    }
  } else {
    return mismatch(value, "struct ProviderConfig");
  }

  ProviderConfig config;
  for (size_t i = 0; i < 5; ++i) {
    const json* v = fields[i];
    // ["cat", 5] fails earlier, on the type of args, while ["cat", []] gets here at the third
    // field and reports length 2.
    if (v == nullptr) {
      if (value.is_array()) {
        return fail("invalid length " + std::to_string(value.size()) +
                    ", expected struct ProviderConfig with 5 elements");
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
