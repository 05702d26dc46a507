// Bodies of the agent toolchain and settings commands.
#include "agent_settings/agent_settings.h"
#include "main/app.h"
#include "main/app_parts.h"
#include "main/body_support.h"
#include "main/command_bodies.h"
#include "model_intents/model_intents.h"
#include "native_command_serialization/serial.h"
#include "pi_auth/pi_auth.h"
#include "pi_auth/pi_login.h"
#include "pi_install/pi_install.h"
#include "pi_model_catalog/model_catalog.h"

namespace quillmar::bodies {

using nlohmann::ordered_json;

namespace {

Result<ordered_json> key_answer(const Result<openrouter_key::OpenRouterKeyStatus>& status) {
  if (!status) return status.failure();
  return openrouter_key::status_json(*status);
}

PiInstallOptions install_options(const App& app) { return {.registry = app.endpoints().package_registry}; }

}  // namespace
// -> null once the answer is on its way to the session's helper. The value
// is a secret: it goes to the helper and nowhere else.
Result<ordered_json> answer_pi_login(CommandCall& call) {
  return done(answer_login(call.args.integer("session"), call.args.string("promptId"), call.args.string("value")));
}

// -> null; a cancel for a session that has ended does nothing.
Result<ordered_json> cancel_pi_login(CommandCall& call) { return done(cancel_login(call.args.integer("session"))); }

// -> the number of the new sign-in session; its events follow as
// "pi-login-event", each authUrl opened in the browser first.
Result<ordered_json> start_pi_login(CommandCall& call) {
  EventSink events = call.app.events();
  Desktop& desktop = call.app.desktop();
  Result<uint64_t> number = quillmar::start_pi_login(
      call.app.homes().app_data, call.args.string("provider"), call.args.string("loginType"),
      [events](const PiLoginEvent& event) { events(std::string(kLoginEventName), login_event_json(event)); },
      [&desktop](const std::string& url) { (void)desktop.open(url); });
  if (!number) return number.failure();
  return ordered_json(*number);
}

// -> the readiness left after signing out of one provider, or null.
Result<ordered_json> disconnect_pi_provider(CommandCall& call) {
  Result<std::optional<PiReadiness>> ready = quillmar::disconnect_pi_provider(
      call.app.homes().app_data, call.app.blocking_pool(), call.args.string("provider"));
  if (!ready) return ready.failure();
  return ready_json(*ready);
}

// -> Pi's providers with their sign-in state, in Pi's order; an unchanged
// status is not asked of the helper again.
Result<ordered_json> inspect_pi_providers(CommandCall& call) {
  Result<std::vector<PiProviderStatus>> providers =
      inspect_kept_pi_providers(call.app.homes().app_data, call.app.blocking_pool());
  if (!providers) return providers.failure();
  ordered_json list = ordered_json::array();
  for (const PiProviderStatus& status : *providers) list.push_back(provider_status_json(status));
  return list;
}

// -> null once the Claude Code provider is installed and resolves; no command
// lock.
Result<ordered_json> install_anthropic_provider(CommandCall& call) {
  return done(quillmar::install_anthropic_provider(call.app.homes().app_data, call.app.events(),
                                                   call.app.blocking_pool(), install_options(call.app)));
}

// -> null once Pi is installed and resolves; no command lock.
Result<ordered_json> install_pi(CommandCall& call) {
  return done(quillmar::install_pi(call.app.homes().app_data, call.app.events(), call.app.blocking_pool(),
                                   install_options(call.app)));
}

// -> the Pi model catalog as a JSON array. SERIAL is held while the profile
// and the two command lines are made, not while Pi runs, so the commands
// that take it do not wait behind Pi; an unchanged catalog is not run again.
Result<ordered_json> list_pi_models(CommandCall& call) {
  Result<PiModelCatalogRuns> runs = [&]() -> Result<PiModelCatalogRuns> {
    auto serial = native_command_serialization::SERIAL().lock();  // used even when poisoned
    BoundHome home = call.app.bound_home();
    return pi_model_catalog_runs(home);
  }();
  if (!runs) return runs.failure();
  Result<std::vector<PiModelCatalogEntry>> catalog = kept_pi_model_catalog(std::move(*runs));
  if (!catalog) return catalog.failure();
  ordered_json list = ordered_json::array();
  for (const PiModelCatalogEntry& entry : *catalog) list.push_back(catalog_entry_json(entry));
  return list;
}

Result<ordered_json> load_agent_settings(CommandCall& call) {
  Result<std::filesystem::path> folder = call.app.homes().app_data();
  if (!folder) return folder.failure();
  return text_or_null(load_agent_settings_at(*folder));
}

Result<ordered_json> save_agent_settings(CommandCall& call) {
  Result<std::filesystem::path> folder = call.app.homes().app_data();
  if (!folder) return folder.failure();
  return done(save_agent_settings_at(*folder, call.args.string("payload")));
}

Result<ordered_json> load_model_intents(CommandCall& call) {
  Result<std::filesystem::path> folder = call.app.homes().app_data();
  if (!folder) return folder.failure();
  return text_or_null(load_model_intents_at(*folder));
}

Result<ordered_json> save_model_intents(CommandCall& call) {
  Result<std::filesystem::path> folder = call.app.homes().app_data();
  if (!folder) return folder.failure();
  return done(save_model_intents_at(*folder, call.args.string("payload")));
}

// The OpenRouter key commands: each begins with the key context and answers
// the key's status; none takes a lock.
Result<ordered_json> save_openrouter_key(CommandCall& call) {
  Result<openrouter_key::KeyContext> context = openrouter_key::openrouter_context(key_place(call.app));
  if (!context) return context.failure();
  return key_answer(
      openrouter_key::save(context->key_file, context->state_path, key_endpoint(call.app), call.args.string("key")));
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
