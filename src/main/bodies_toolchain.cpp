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

namespace {

Result<ordered_json> key_answer(const Result<openrouter_key::OpenRouterKeyStatus>& status) {
  if (!status) return status.failure();
  return openrouter_key::status_json(*status);
}

}  // namespace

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

// The OpenRouter key commands: each begins with the key context and answers
// the key's status; none takes a lock.
Result<ordered_json> save_openrouter_key(CommandCall& call) {
  Result<openrouter_key::KeyContext> context = openrouter_key::openrouter_context(key_place(call.app));
  if (!context) return context.failure();
  return key_answer(openrouter_key::save(context->key_file, context->state_path, key_endpoint(call.app),
                                         call.args.string("key")));
}

Result<ordered_json> test_openrouter_key(CommandCall& call) {
  Result<openrouter_key::KeyContext> context = openrouter_key::openrouter_context(key_place(call.app));
  if (!context) return context.failure();
  return key_answer(openrouter_key::test(context->key_file, context->state_path, key_endpoint(call.app)));
}

Result<ordered_json> openrouter_key_status(CommandCall& call) {
  Result<openrouter_key::KeyContext> context = openrouter_key::openrouter_context(key_place(call.app));
  if (!context) return context.failure();
  return key_answer(openrouter_key::status(context->key_file, context->state_path));
}

Result<ordered_json> remove_openrouter_key(CommandCall& call) {
  Result<openrouter_key::KeyContext> context = openrouter_key::openrouter_context(key_place(call.app));
  if (!context) return context.failure();
  return key_answer(openrouter_key::remove_everywhere(context->key_file, context->keychain, context->state_path));
}

Result<ordered_json> decline_openrouter_key(CommandCall& call) {
  Result<openrouter_key::KeyContext> context = openrouter_key::openrouter_context(key_place(call.app));
  if (!context) return context.failure();
  return key_answer(openrouter_key::decline(context->key_file, context->state_path));
}

}  // namespace quillmar::bodies
