// Bodies of the agent toolchain and settings commands.
#include "agent_settings/agent_settings.h"
#include "main/app.h"
#include "main/app_parts.h"
#include "main/body_support.h"
#include "main/command_bodies.h"
#include "model_intents/model_intents.h"
#include "pi_install/pi_install.h"
#include "pi_model_catalog/model_catalog.h"

namespace quillmar::bodies {

using nlohmann::ordered_json;

// -> null once the Claude Code provider is installed and resolves; no command
// lock.
Result<ordered_json> install_anthropic_provider(CommandCall& call) {
  return done(
      quillmar::install_anthropic_provider(call.app.homes().app_data, call.app.events(), call.app.blocking_pool()));
}

// -> null once Pi is installed and resolves; no command lock.
Result<ordered_json> install_pi(CommandCall& call) {
  return done(quillmar::install_pi(call.app.homes().app_data, call.app.events(), call.app.blocking_pool()));
}

// -> the Pi model catalog as a JSON array.
Result<ordered_json> list_pi_models(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  Result<std::vector<PiModelCatalogEntry>> catalog = quillmar::list_pi_models(home);
  if (!catalog) return Error{catalog.error()};
  ordered_json list = ordered_json::array();
  for (const PiModelCatalogEntry& entry : *catalog) list.push_back(catalog_entry_json(entry));
  return list;
}

Result<ordered_json> load_agent_settings(CommandCall& call) {
  Result<std::filesystem::path> folder = call.app.homes().app_data();
  if (!folder) return Error{folder.error()};
  return text_or_null(load_agent_settings_at(*folder));
}

Result<ordered_json> save_agent_settings(CommandCall& call) {
  Result<std::filesystem::path> folder = call.app.homes().app_data();
  if (!folder) return Error{folder.error()};
  return done(save_agent_settings_at(*folder, call.args.string("payload")));
}

Result<ordered_json> load_model_intents(CommandCall& call) {
  Result<std::filesystem::path> folder = call.app.homes().app_data();
  if (!folder) return Error{folder.error()};
  return text_or_null(load_model_intents_at(*folder));
}

Result<ordered_json> save_model_intents(CommandCall& call) {
  Result<std::filesystem::path> folder = call.app.homes().app_data();
  if (!folder) return Error{folder.error()};
  return done(save_model_intents_at(*folder, call.args.string("payload")));
}

}  // namespace quillmar::bodies
