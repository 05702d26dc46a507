// A menu as data, for the shell to draw.
#pragma once

#include <string>
#include <vector>

namespace quillmar {

struct MenuItem {
  std::string id;  // empty for predefined items
  std::string text;
  bool predefined = false;  // an item the shell itself implements
  std::string accelerator;  // "CmdOrCtrl+Q"; empty for none
  bool enabled = true;
};

struct Submenu {
  std::string text;
  std::vector<MenuItem> items;
};

struct Menu {
  std::vector<Submenu> submenus;  // top-level entries that are submenus
  std::vector<MenuItem> items;    // top-level entries that are plain items
};

}  // namespace quillmar
