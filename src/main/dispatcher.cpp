/*
 * Carries a call from its name to its answer: dispatch finds the row and chooses the thread,
 * run_command decodes the arguments and runs the body, and run_body adds the running count and the
 * process-wide lock. Failures from decoding or the body travel as a Result, and exceptions thrown
 * by the body are turned into one. The two run_command overloads differ in how they answer: one
 * through a Reply that the body may take over, the other by return value.
 */
#include "main/dispatcher.h"

#include <memory>

#include "native_command_serialization/serial.h"
#include "support/json_text.h"
#include "support/memory_release.h"
#include "support/panic.h"

namespace quillmar {
namespace {

// Counted for the memory release (support/memory_release.h) while it runs.
struct Running {
  Running() { command_began(); }
  // Runs on a normal return and when the body throws, so every counted start gets its end.
  ~Running() { command_ended(); }
  // A copy would call command_ended a second time for a single command_began.
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
};

Result<nlohmann::ordered_json> run_body(const CommandSpec& spec, CommandCall& call) {
  // Declared before the lock, so the count also covers the wait for SERIAL and drops only after
  // the lock is released.
  const Running running;
  if (!spec.serial) return spec.body(call);
  // Held until the body returns or throws. A body that defers its answer no longer holds it when
  // the later reply is made.
  auto serial = native_command_serialization::SERIAL().lock();  // used even when poisoned
  return spec.body(call);
}

}  // namespace

void run_command(App& app, const CommandSpec& spec, const nlohmann::json& args, Reply reply) {
  // Decoding comes before the count and the lock, so a call with bad arguments is answered without
  // waiting for SERIAL and its body never starts.
  auto decoded = decode_command_args(spec.name, spec.args, args);
  if (!decoded) return reply(decoded.failure());
  bool deferred = false;
  // The body sees the decoded arguments by reference, and defer refers to locals of this function,
  // so both may be used only until the body returns. The Reply that defer hands out is a copy and
  // can be kept for later; argument values needed then must be copied too.
  CommandCall call{app, spec.name, *decoded, [&]() -> Reply {
                     deferred = true;
                     return reply;
                   }};
  try {
    auto result = run_body(spec, call);
    // Once the body has taken the channel, its return value is dropped here; sending it as well
    // would answer the call twice.
    if (!deferred) reply(std::move(result));
  } catch (...) {
    // The text is taken inside the handler, where the exception is still current, and kept for the
    // answer below.
    std::string what = describe_current_exception();
    report_current_exception();
    if (!deferred) reply(fail("Command " + std::string(spec.name) + " failed unexpectedly: " + what));
  }
}

Result<nlohmann::ordered_json> run_command(App& app, const CommandSpec& spec, const nlohmann::json& args) {
  auto decoded = decode_command_args(spec.name, spec.args, args);
  if (!decoded) return decoded.failure();
  // The empty defer tells the body that no later answer is possible. Calling it anyway throws
  // std::bad_function_call, which the handler below turns into a failure if the body lets it
  // escape.
  CommandCall call{app, spec.name, *decoded, {}};
  try {
    Result<nlohmann::ordered_json> answer = run_body(spec, call);
    // A failure goes back unchanged, because only a successful answer has a value to convert.
    if (!answer) return answer;
    return answer_value(std::move(*answer));
  } catch (...) {
    std::string what = describe_current_exception();
    report_current_exception();
    return fail("Command " + std::string(spec.name) + " failed unexpectedly: " + what);
  }
}

void dispatch(App& app, std::string_view name, nlohmann::json args, Reply reply) {
  // The name is used only up to this lookup and the error text; a pool job works from the row, so
  // the caller's view need not outlive the call.
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) {
    reply(fail("Command " + std::string(name) + " not found"));
    return;
  }
  dispatch(app, *spec, std::move(args), std::move(reply));
}

void dispatch(App& app, const CommandSpec& spec, nlohmann::json args, Reply reply) {
  // Runs to completion before dispatch returns, so the caller already has its answer unless the
  // body deferred it.
  if (spec.mode == Mode::Sync) return run_command(app, spec, args, std::move(reply));
  // The arguments and the reply are moved into the job because dispatch returns before it runs,
  // while app and spec are held by reference and must outlive it. The lambda is mutable so that
  // the reply can be moved out again.
  app.async_pool().post([&app, &spec, args = std::move(args), reply = std::move(reply)]() mutable {
    run_command(app, spec, args, std::move(reply));
  });
}

}  // namespace quillmar
