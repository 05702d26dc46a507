#include "main/dispatcher.h"

#include <memory>

#include "native_command_serialization/serial.h"
#include "support/panic.h"

namespace quillmar {
namespace {

Result<nlohmann::ordered_json> run_body(App& app, const CommandSpec& spec, const CommandArgs& args) {
  CommandCall call{app, args};
  if (!spec.serial) return spec.body(call);
  auto serial = native_command_serialization::SERIAL().lock();  // used even when poisoned
  return spec.body(call);
}

}  // namespace

Result<nlohmann::ordered_json> run_command(App& app, const CommandSpec& spec, const nlohmann::json& args) {
  auto decoded = decode_command_args(spec.name, spec.args, args);
  if (!decoded) return fail(decoded.error());
  try {
    return run_body(app, spec, *decoded);
  } catch (...) {
    std::string what = describe_current_exception();
    report_current_exception();
    return fail("Command " + std::string(spec.name) + " failed unexpectedly: " + what);
  }
}

void dispatch(App& app, std::string_view name, nlohmann::json args, Reply reply) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) {
    reply(fail("Command " + std::string(name) + " not found"));
    return;
  }
  dispatch(app, *spec, std::move(args), std::move(reply));
}

void dispatch(App& app, const CommandSpec& spec, nlohmann::json args, Reply reply) {
  if (spec.mode == Mode::Sync) {
    reply(run_command(app, spec, args));
    return;
  }
  app.async_pool().post([&app, &spec, args = std::move(args), reply = std::move(reply)] {
    reply(run_command(app, spec, args));
  });
}

}  // namespace quillmar
