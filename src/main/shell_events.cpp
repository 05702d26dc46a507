/*
 * Decides whether an exit goes ahead, with the quit flag recording that the page has already been
 * asked; exit and quit requests call into each other here.
 */
#include "main/shell_events.h"

#include "invocation_admission/admission.h"
#include "main/app.h"
#include "platform/process.h"
#include "window_geometry/window_geometry.h"

namespace quillmar {

bool on_exit_requested(App& app, std::optional<int> code) {
  flush_window_geometry(app.states().window_geometry, app.homes().app_data);
  auto& quit = app.states().desktop_quit.quit_requested;
  // Any code passes, 0 included, so the calls with 0 cannot loop back into request_desktop_quit.
  if (!code && !quit.load()) {
    request_desktop_quit(app);
    return false;
  }
  shutdown_pi_invocations(app.states().pi_process);
  // The Solvan host, installers, the sign-in helper, catalog runs: nothing
  // we started outlives us.
  end_child_processes();
  app.desktop().exit(code.value_or(0));
  return true;
}

void on_menu_event(App& app, std::string_view id) {
  if (id == kQuitMenuItemId) request_desktop_quit(app);
}

void request_desktop_quit(App& app) {
  auto& quit = app.states().desktop_quit.quit_requested;
  if (quit.load()) {
    on_exit_requested(app, 0);
    return;
  }
  // Set before the event goes out: a second request then exits, unless the page has cancelled.
  quit.store(true);
  app.emit(std::string(kQuitRequestedEvent), nullptr);
}

}  // namespace quillmar
