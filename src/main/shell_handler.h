// What a desktop shell (the GTK window or the test harness) calls back
// into. Every call comes on the main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/desktop.h"
#include "platform/menu.h"

namespace quillmar {

class App;

class ShellHandler {
 public:
  virtual ~ShellHandler() = default;
  // The set-up hook, once, when the loop is first ready; an error ends
  // start-up with that text.
  virtual Status setup(App& app) = 0;
  virtual void ready(App& app) = 0;
  virtual void reopen(App& app, bool any_window_visible) = 0;
  // An exit request; answers whether the exit goes ahead.
  virtual bool exit_requested(App& app, std::optional<int> code) = 0;
  virtual void menu(App& app, const std::string& id) = 0;
  virtual void window_moved_or_resized(App& app, Window& window) = 0;
  // The application menu, built once when the shell creates it.
  virtual Result<Menu> menu_model(App& app) = 0;
  // One call of the page; `reply` may run on any thread.
  virtual void invoke(App& app, const std::string& command, nlohmann::json args,
                      std::function<void(Result<nlohmann::ordered_json>)> reply) = 0;
};

}  // namespace quillmar
