// Decoding of a command's argument object by its row of the command table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json.h"
#include "support/result.h"

namespace quillmar {

enum class ArgType {
  String,
  Integer,       // whole number 0 .. 2^64-1
  SmallInteger,  // whole number 0 .. 65535
  Boolean,
  Strings,  // list of strings
  Bytes,    // list of whole numbers 0 .. 255
  Any,      // any JSON value, unchanged
  RunAuthority,
  TurnJournalAuthority,
  TurnTransitionRequest,
  ProviderConfig,
  SteeringRequest,
  SegmentProjections,  // list of segment projection payloads (kSegmentProjectionFields)
};

// The members of one segment projection payload, in the order an item
// written as an array of three strings gives them.
inline constexpr std::array<std::string_view, 3> kSegmentProjectionFields = {"segmentId", "status", "payload"};

struct ArgSpec {
  std::string_view key;
  ArgType type;
  bool optional;
};

// The decoded arguments of one call. Every value has been checked against
// its type; an optional argument that was missing or null is absent.
class CommandArgs {
 public:
  bool has(std::string_view key) const;
  const std::string& string(std::string_view key) const;
  std::optional<std::string> optional_string(std::string_view key) const;
  uint64_t integer(std::string_view key) const;
  std::optional<uint64_t> optional_integer(std::string_view key) const;
  std::optional<bool> optional_boolean(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::vector<std::string> strings(std::string_view key) const;
  std::vector<uint8_t> bytes(std::string_view key) const;
  // Any JSON value, or a record for its owner to read further.
  const nlohmann::json& value(std::string_view key) const;

  void set(std::string_view key, nlohmann::json value);

 private:
  const nlohmann::json* find(std::string_view key) const;
  std::vector<std::pair<std::string, nlohmann::json>> values_;
};

// The "invalid args `<key>` for command `<command>`: <reason>" text.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

// Reads `args` by `specs`, in order; the first failing argument ends the
// decoding with the page's "invalid args" text.
Result<CommandArgs> decode_command_args(std::string_view command, const std::vector<ArgSpec>& specs,
                                        const nlohmann::json& args);

}  // namespace quillmar
