// The one table of the commands the page calls, with their modes, argument
// keys and types, the managed states handed to their bodies and whether a
// body holds the process-wide command lock.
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

// The managed states, in their order of registration.
enum class State {
  PiProcess,
  DesktopQuit,
  Compaction,
  JourneyProvisioning,
  JourneyProjectionPersistence,
  SolvanAppendOutbox,
  SolvanHost,
  SolvanLearning,
  WindowGeometry,
};

// Called once per call with the command's answer.
using Reply = std::function<void(Result<nlohmann::ordered_json>)>;

struct CommandCall {
  App& app;
  const CommandArgs& args;
  // For a body that answers later (a native picker): takes the answer
  // channel, which the body must call exactly once; what the body returns
  // is then ignored. Empty when the caller cannot wait.
  std::function<Reply()> defer;
};

using CommandBody = std::function<Result<nlohmann::ordered_json>(CommandCall&)>;

struct CommandSpec {
  std::string_view name;
  int subsystem;  // the owner, for diagnostics
  Mode mode;
  std::vector<ArgSpec> args;
  std::vector<State> states;
  bool serial;
  CommandBody body;
};

// Every command, in a fixed order; built once.
const std::vector<CommandSpec>& command_table();

// The row named exactly `name`, or null.
const CommandSpec* find_command(std::string_view name);

// The body of a command; bodies not built yet answer not_available_body.
CommandBody command_body(std::string_view name);

// The one answer of a command whose body is not in this build.
std::string not_available_text(std::string_view name);

}  // namespace quillmar
