// Reading one call as a shell receives it: the argument object of a
// command, strictly. A key repeated anywhere in the arguments refuses the
// call with the "invalid args" text before any body runs, so a call never
// means whichever of two values a reader happened to keep.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace quillmar {

// A call's argument object read from its JSON text (the harness's request
// body; empty text is the empty object).
struct ArgsReading {
  // The text is one JSON object, keys repeated or not; when false the
  // call is malformed and names nothing to refuse.
  bool object = false;
  // The object; or the "invalid args" text naming the argument in which a
  // key repeats, whose reason is the strict reader's.
  Result<nlohmann::json> args = Error{};
};
ArgsReading read_command_args(std::string_view command, std::string_view text);

// One message of the page as the window receives it:
// {"command": name, "args": {...}} or {"shell": operation, "args": {...}};
// missing or non-object args are the empty object.
struct PageCall {
  enum class Kind { Command, Shell, Malformed };
  Kind kind = Kind::Malformed;
  std::string name;  // the command or the shell operation
  // The arguments, or the "invalid args" text when a key repeats in them
  // (or anywhere else in the message).
  Result<nlohmann::json> args = Error{};
};
PageCall read_page_call(std::string_view text);

}  // namespace quillmar
