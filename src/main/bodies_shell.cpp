// Bodies of the shell's commands: the quit handshake, external links, the
// runtime diagnostic and the what's-new record.
#include "main/app.h"
#include "main/app_config.h"
#include "main/command_bodies.h"
#include "main/shell_events.h"
#include "runtime_channel/runtime_diagnostic.h"
#include "support/url.h"
#include "whats_new_state/whats_new_state.h"

namespace quillmar::bodies {

using nlohmann::ordered_json;

// The text is built from the name the call came in under, so this one body can answer for more
// than one command.
Result<ordered_json> not_available(CommandCall& call) { return fail(not_available_text(call.name)); }

Result<ordered_json> confirm_desktop_quit(CommandCall& call) {
  // The flag is raised before the exit is requested, so whatever on_exit_requested reads already
  // sees the quit as confirmed.
  call.app.states().desktop_quit.quit_requested.store(true);
  on_exit_requested(call.app, 0);
  return ordered_json(nullptr);
}

Result<ordered_json> cancel_desktop_quit(CommandCall& call) {
  // Only lowers the flag; it calls nothing that would take back an exit already requested.
  call.app.states().desktop_quit.quit_requested.store(false);
  return ordered_json(nullptr);
}

// Opens an absolute http or https URL, normalized, in the user's browser.
Result<ordered_json> open_external_url(CommandCall& call) {
  auto url = parse_web_url(call.args.string("url"));
  // Anything but http and https ends here, so "mailto:" and "file:" links get the same answer as
  // text that does not parse.
  if (!url || (url->scheme != "https" && url->scheme != "http") || url->host.empty()) {
    return fail("Unsupported external URL.");
  }
  // The desktop gets the href of the parsed URL, not the caller's raw text, so what was checked is
  // what is opened.
  if (Status started = call.app.desktop().open(url->href()); !started) {
    return reworded(started.failure(), "Could not open external URL: " + started.error());
  }
  return ordered_json(nullptr);
}

Result<ordered_json> inspect_runtime_channel(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  // The two arguments select the overload that does the inspection, not this one-argument body, so
  // the call does not recurse.
  return inspect_runtime_channel(home, application_context().identifier);
}

Result<ordered_json> load_whats_new_state(CommandCall& call) {
  Result<std::filesystem::path> app_data = call.app.homes().app_data();
  // The reason the folder could not be found is replaced by one fixed text, the same for load and
  // save.
  if (!app_data) return fail(kWhatsNewStateUnavailable);
  Result<std::optional<std::string>> loaded = load_whats_new_state_at(*app_data);
  if (!loaded) return loaded.failure();
  // No stored record is a normal answer, null, and not a failure.
  if (!loaded->has_value()) return ordered_json(nullptr);
  return ordered_json(std::move(**loaded));
}

Result<ordered_json> save_whats_new_state(CommandCall& call) {
  Result<std::filesystem::path> app_data = call.app.homes().app_data();
  if (!app_data) return fail(kWhatsNewStateUnavailable);
  Status saved = save_whats_new_state_at(*app_data, call.args.string("payload"));
  if (!saved) return saved.failure();
  return ordered_json(nullptr);
}

}  // namespace quillmar::bodies
