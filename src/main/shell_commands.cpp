/*
 * Carries the page's answer to a pending quit into the shared quit flag and the exit path, and
 * hands web links, once parsed and checked, to the system opener. Each command answers null on
 * success.
 */
#include "main/shell_commands.h"

#include "main/app.h"
#include "main/shell_events.h"
#include "support/url.h"

namespace quillmar {

Result<nlohmann::ordered_json> confirm_desktop_quit(CommandCall& call) {
  call.app.states().desktop_quit.quit_requested.store(true);
  on_exit_requested(call.app, 0);
  return nlohmann::ordered_json(nullptr);
}

Result<nlohmann::ordered_json> cancel_desktop_quit(CommandCall& call) {
  call.app.states().desktop_quit.quit_requested.store(false);
  return nlohmann::ordered_json(nullptr);
}

Result<nlohmann::ordered_json> open_external_url(CommandCall& call) {
  auto url = parse_web_url(call.args.string("url"));
  // Scheme and host are tested on the parsed URL and href() of that same URL is opened, so file:
  // links stop here.
  if (!url || (url->scheme != "https" && url->scheme != "http") || url->host.empty()) {
    return fail("Unsupported external URL.");
  }
  Status opened = open_url(call.app, url->href());
  if (!opened) return fail(opened.error());
  return nlohmann::ordered_json(nullptr);
}

Status open_url(App& app, const std::string& url) {
  Status started = app.desktop().open(url);
  if (!started) return fail("Could not open external URL: " + started.error());
  return {};
}

}  // namespace quillmar
