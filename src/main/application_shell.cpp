/*
 * Connects the desktop shell's callbacks to the application. Set-up registers the updater, checks
 * the build's identity against its data folder, then installs the panic trace and starts learning;
 * the first failure ends it. The remaining handlers show the window or forward to the exit, menu,
 * geometry and command code.
 */
#include "main/application_shell.h"

#include "invocation_admission/busy.h"
#include "main/app.h"
#include "main/app_config.h"
#include "main/app_menu.h"
#include "main/app_parts.h"
#include "main/dispatcher.h"
#include "main/shell_events.h"
#include "main/updater.h"
#include "native_panic_trace/panic_trace.h"
#include "runtime_channel/runtime_channel.h"
#include "solvan_learning/solvan_learning.h"
#include "support/time.h"
#include "window_geometry/window_geometry.h"

namespace quillmar {

Status ApplicationShell::setup(App& app) {
  const ApplicationContext& context = application_context();
  auto updater = register_updater(context.updater);
  if (!updater) return updater.failure();
  // Stored before the later checks, so it stays in app even when one of them fails.
  app.updater() = std::move(*updater);
  auto app_data = app_data_root();
  if (!app_data) return app_data.failure();
  // Runs before anything below uses the data folder, so a mismatch stops set-up before the trace
  // hook and learning start.
  if (Status identity = validate_app_identity(build_channel(), context.identifier, *app_data); !identity) {
    return identity;
  }
  native_panic_trace::install_panic_trace_hook(*app_data / "native-panics.jsonl",
                                               [] { return format_rfc3339_millis(now_utc()); });
  // The idle check holds a reference to the process registry inside app, so app must outlive its
  // use.
  solvan_learning::start(learning_context(app),
                         [&registry = app.states().pi_process] { return pi_turns_idle(registry); });
  return {};
}

void ApplicationShell::ready(App& app) {
  Window* window = app.desktop().main_window();
  if (window == nullptr) return;
  // Applied before show(), while the window is still hidden. If the data folder cannot be
  // resolved, the geometry is skipped and the window is shown anyway.
  if (auto app_data = app_data_root()) apply_startup_window_geometry(*window, *app_data);
  (void)window->show();
}

void ApplicationShell::reopen(App& app, bool any_window_visible) {
  // One visible window is enough to leave everything as it is, focus included.
  if (any_window_visible) return;
  Window* window = app.desktop().main_window();
  if (window == nullptr) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->focus();
}

bool ApplicationShell::exit_requested(App& app, std::optional<int> code) { return on_exit_requested(app, code); }

void ApplicationShell::menu(App& app, const std::string& id) { on_menu_event(app, id); }

void ApplicationShell::window_moved_or_resized(App& app, Window& window) {
  record_window_geometry(app.states().window_geometry, window, app.homes().app_data);
}

Result<Menu> ApplicationShell::menu_model(App&) {
  return desktop_menu_with_owned_quit(default_desktop_menu(std::string(application_context().product_name)));
}

void ApplicationShell::invoke(App& app, const std::string& command, nlohmann::json args,
                              std::function<void(Result<nlohmann::ordered_json>)> reply) {
  // Returns nothing itself; the result or failure travels through reply.
  dispatch(app, command, std::move(args), std::move(reply));
}

}  // namespace quillmar
