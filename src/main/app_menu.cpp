/*
 * Builds the default menu as plain data and swaps its predefined Quit item for one with an id of
 * the application's own. For a product named X, the first submenu goes from "Hide X", "Quit X" to
 * "Hide X" and an own "Quit X" bound to CmdOrCtrl+Q.
 */
#include "main/app_menu.h"

#include "main/shell_events.h"

namespace quillmar {

Menu default_desktop_menu(const std::string& product_name) {
  Menu menu;
  menu.submenus.push_back(
      {product_name, {{"", "Hide " + product_name, true, "Ctrl+H"}, {"", "Quit " + product_name, true, ""}}});
  menu.submenus.push_back({"Edit",
                           {{"", "Undo", true, "CmdOrCtrl+Z"},
                            {"", "Redo", true, "CmdOrCtrl+Shift+Z"},
                            {"", "Cut", true, "CmdOrCtrl+X"},
                            {"", "Copy", true, "CmdOrCtrl+C"},
                            {"", "Paste", true, "CmdOrCtrl+V"},
                            {"", "Select All", true, "CmdOrCtrl+A"}}});
  return menu;
}

Result<Menu> desktop_menu_with_owned_quit(Menu menu) {
  for (Submenu& submenu : menu.submenus) {
    for (size_t i = 0; i < submenu.items.size(); ++i) {
      const MenuItem& item = submenu.items[i];
      if (!item.predefined || item.text.size() < 5 || item.text.compare(0, 5, "Quit ") != 0) continue;
      // Copy the text before the erase: item refers into the vector and is not valid afterwards.
      MenuItem own{std::string(kQuitMenuItemId), item.text, false, "CmdOrCtrl+Q", true};
      submenu.items.erase(submenu.items.begin() + static_cast<std::ptrdiff_t>(i));
      submenu.items.push_back(std::move(own));
      // Stop at the first match; a later "Quit " item stays as it is.
      return menu;
    }
  }
  return menu;
}

}  // namespace quillmar
