// The one table of the commands the page calls: per row the name, the
// owner, the mode, the argument keys and types, whether the body holds the
// process-wide command lock, the body itself and the name of the shape of its
// answer. Adding a command is one row here, one body in
// main/bodies_<owner>.cpp and its shape in tools/command-results (README.md
// says how).
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "main/command_args.h"
#include "support/result.h"

namespace quillmar {

class App;

enum class Mode { Sync, Async };

// Who owns a command: its body is in main/bodies_<owner>.cpp
// (tools/name-command-owners keeps the rows so).
enum class Owner { Shell, Homes, Turns, Pi, Journeys, Conversations, Outbox, Toolchain, Voice };

// Called once per call with the command's answer.
using Reply = std::function<void(Result<nlohmann::ordered_json>)>;

struct CommandCall {
  App& app;
  std::string_view name;  // the command's
  const CommandArgs& args;
  // For a body that answers later (a native picker): takes the answer
  // channel, which the body must call exactly once; what the body returns
  // is then ignored. Empty when the caller cannot wait.
  std::function<Reply()> defer;
};

// The thin step from a call to the modules: reads the decoded arguments,
// hands the modules the parts of the application they use, and shapes the
// answer. The only code that sees the application object.
using CommandBody = std::function<Result<nlohmann::ordered_json>(CommandCall&)>;

struct CommandSpec {
  std::string_view name;
  Owner owner;
  Mode mode;
  std::vector<ArgSpec> args;
  bool serial;  // the body holds native_command_serialization::SERIAL
  CommandBody body;
  // The shape of a successful answer, read by the page's client of that name
  // (web/src/shell/results.ts): Nothing, Text, StoredText, Count, Record,
  // RecordOrNothing, List or Json.
  std::string_view result;
};

// Every command, in a fixed order; built once.
const std::vector<CommandSpec>& command_table();

// The row named exactly `name`, or null.
const CommandSpec* find_command(std::string_view name);

// The one answer of a command whose body is not in this build.
std::string not_available_text(std::string_view name);

}  // namespace quillmar
