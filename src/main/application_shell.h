// The application's side of the desktop shell: the set-up hook, the run,
// menu and window event handlers, the menu and the command bridge. Both the
// GTK window and the test harness drive it.
#pragma once

#include "main/shell_handler.h"

namespace quillmar {

class ApplicationShell : public ShellHandler {
 public:
  Status setup(App& app) override;
  void ready(App& app) override;
  void reopen(App& app, bool any_window_visible) override;
  bool exit_requested(App& app, std::optional<int> code) override;
  void menu(App& app, const std::string& id) override;
  void window_moved_or_resized(App& app, Window& window) override;
  Result<Menu> menu_model(App& app) override;
  void invoke(App& app, const std::string& command, nlohmann::json args,
              std::function<void(Result<nlohmann::ordered_json>)> reply) override;
};

}  // namespace quillmar
