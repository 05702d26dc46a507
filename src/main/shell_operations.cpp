#include "main/shell_operations.h"

#include <array>

#include "main/app.h"
#include "main/app_config.h"

namespace quillmar {
namespace {

using nlohmann::ordered_json;

constexpr std::array<std::string_view, 9> kOperations = {
    "app.getVersion", "clipboard.writeText", "window.hide",   "window.show",
    "window.unminimize", "window.setFocus", "process.restart", "updater.check",
    "updater.downloadAndInstall",
};

Result<ordered_json> done(const Status& status) {
  if (!status) return status.failure();
  return ordered_json(nullptr);
}

}  // namespace

bool is_shell_operation(std::string_view name) {
  for (std::string_view known : kOperations) {
    if (known == name) return true;
  }
  return false;
}

Result<ordered_json> run_shell_operation(App& app, ShellServices& services, std::string_view name,
                                         const nlohmann::json& args) {
  if (!is_shell_operation(name)) return fail("The shell does not offer the operation " + std::string(name) + ".");
  if (name == "app.getVersion") return ordered_json(application_context().version_text);
  if (name == "clipboard.writeText") {
    auto text = args.find("text");
    if (text == args.end() || !text->is_string()) return fail("The clipboard takes only text.");
    return done(services.write_clipboard_text(text->get<std::string>()));
  }
  if (name == "process.restart") return done(services.restart());
  if (name == "updater.check" || name == "updater.downloadAndInstall") {
    return fail("The updater is not available in this build.");
  }
  Window* window = app.desktop().main_window();
  if (window == nullptr) return fail("The main window is not open.");
  if (name == "window.hide") return done(window->hide());
  if (name == "window.show") return done(window->show());
  if (name == "window.unminimize") return done(window->unminimize());
  return done(window->focus());
}

}  // namespace quillmar
