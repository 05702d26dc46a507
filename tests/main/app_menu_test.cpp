/*
 * Checks that desktop_menu_with_owned_quit takes one predefined quit entry out of a submenu and
 * appends an item with its own id at that submenu's end. The default menu shows the finished item,
 * and hand-built menus show which entries do not count.
 */
#include <gtest/gtest.h>

#include "main/app_menu.h"

namespace quillmar {
namespace {

TEST(AppMenu, OwnQuitItemReplacesThePredefinedOneAtTheEnd) {
  auto menu = desktop_menu_with_owned_quit(default_desktop_menu("Quillmar for Solvan"));
  ASSERT_TRUE(menu.ok());
  const auto& app = menu->submenus.at(0).items;
  ASSERT_FALSE(app.empty());
  const MenuItem& last = app.back();
  EXPECT_EQ(last.id, "solvan-desktop-quit");
  EXPECT_EQ(last.text, "Quit Quillmar for Solvan");
  EXPECT_EQ(last.accelerator, "CmdOrCtrl+Q");
  EXPECT_FALSE(last.predefined);
  EXPECT_TRUE(last.enabled);
  for (const auto& submenu : menu->submenus) {
    // rfind with position 0 is a prefix test; the space keeps words like "Quitter" out.
    for (const auto& item : submenu.items) EXPECT_FALSE(item.predefined && item.text.rfind("Quit ", 0) == 0);
  }
}

TEST(AppMenu, OnlyTheFirstPredefinedQuitIsReplaced) {
  Menu menu;
  menu.items.push_back({"", "Quit everything", true, ""});  // not in a submenu
  // Neither entry here qualifies: "Quit soon" is not predefined, and "Quitter" has no space after
  // "Quit".
  menu.submenus.push_back({"File", {{"own", "Quit soon", false, ""}, {"", "Quitter", true, ""}}});
  menu.submenus.push_back({"App", {{"", "Quit App", true, ""}, {"", "About", true, ""}}});
  menu.submenus.push_back({"More", {{"", "Quit More", true, ""}}});
  auto owned = desktop_menu_with_owned_quit(menu);
  ASSERT_TRUE(owned.ok());
  EXPECT_EQ(owned->items.at(0).text, "Quit everything");
  EXPECT_EQ(owned->submenus.at(0).items.size(), 2u);
  const auto& app = owned->submenus.at(1).items;
  ASSERT_EQ(app.size(), 2u);
  // "About" moves up to index 0 and the new item takes the last place, keeping the old text.
  EXPECT_EQ(app[0].text, "About");
  EXPECT_EQ(app[1].id, "solvan-desktop-quit");
  EXPECT_EQ(app[1].text, "Quit App");
  EXPECT_TRUE(owned->submenus.at(2).items.at(0).predefined);
}

TEST(AppMenu, MenuWithoutQuitIsUnchanged) {
  Menu menu;
  // A bare "Quit" without a following space and name does not match, and finding no match is still
  // a success.
  menu.submenus.push_back({"Edit", {{"", "Copy", true, "CmdOrCtrl+C"}, {"", "Quit", true, ""}}});
  auto owned = desktop_menu_with_owned_quit(menu);
  ASSERT_TRUE(owned.ok());
  ASSERT_EQ(owned->submenus.at(0).items.size(), 2u);
  EXPECT_EQ(owned->submenus.at(0).items.at(1).text, "Quit");
  EXPECT_TRUE(owned->submenus.at(0).items.at(1).predefined);
}

}  // namespace
}  // namespace quillmar
