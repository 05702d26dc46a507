// The run, menu and window events of the desktop shell, as the core handles
// them. The window shell and the test harness both call these on the main
// thread.
#pragma once

#include <optional>
#include <string_view>

#include "desktop_quit/desktop_quit.h"
#include "main/app.h"

namespace quillmar {

// An exit request, with an optional exit code. Without a code and with the
// quit flag clear, the exit is prevented and the page asked to confirm.
// Returns true when the exit goes ahead.
bool on_exit_requested(App& app, std::optional<int> code);

// A chosen menu item.
void on_menu_event(App& app, std::string_view id);

// Sets the quit flag and asks the page, or exits when the flag is set.
void request_desktop_quit(App& app);

}  // namespace quillmar
