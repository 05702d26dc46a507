// The application menu as data: the shell's default menu, and the rule
// that replaces its predefined Quit item by the application's own.
#pragma once

#include <string>

#include "platform/menu.h"
#include "support/result.h"

namespace quillmar {

// The shell's default menu: an application submenu ending in the
// predefined "Quit <product>", and an Edit submenu.
Menu default_desktop_menu(const std::string& product_name);

// Replaces the first predefined item whose text begins with "Quit " by the
// item "solvan-desktop-quit" with the same text and "CmdOrCtrl+Q", appended
// at the end of the same submenu. A menu without one is returned unchanged.
Result<Menu> desktop_menu_with_owned_quit(Menu menu);

}  // namespace quillmar
