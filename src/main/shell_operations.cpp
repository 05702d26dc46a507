/*
 * Answers the page's shell operations along two paths: the quick ones run at once and return their
 * result, while the updater's two go to the blocking pool and answer through a callback. A check
 * leaves the update it found in the app and the install takes it from there, so a check has to
 * come first.
 */
#include "main/shell_operations.h"

#include <algorithm>
#include <array>
#include <memory>

#include "main/app.h"
#include "main/app_config.h"

namespace quillmar {
namespace {

using nlohmann::ordered_json;

constexpr std::array<std::string_view, 9> kOperations = {
    "app.getVersion",  "clipboard.writeText", "window.hide",
    "window.show",     "window.unminimize",   "window.setFocus",
    "process.restart", "updater.check",       "updater.downloadAndInstall",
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
  // Unknown names are refused first and the branches below use up eight of the nine known ones, so
  // the last return can only mean window.setFocus. A name added to kOperations needs its own
  // branch, or it would focus the window.
  if (!is_shell_operation(name)) return fail("The shell does not offer the operation " + std::string(name) + ".");
  if (name == "app.getVersion") return ordered_json(application_context().version_text);
  if (name == "clipboard.writeText") {
    auto text = args.find("text");
    if (text == args.end() || !text->is_string()) return fail("The clipboard takes only text.");
    return done(services.write_clipboard_text(text->get<std::string>()));
  }
  if (name == "process.restart") return done(services.restart());
  if (is_async_shell_operation(name)) return fail("The operation " + std::string(name) + " answers later.");
  Window* window = app.desktop().main_window();
  if (window == nullptr) return fail("The main window is not open.");
  if (name == "window.hide") return done(window->hide());
  if (name == "window.show") return done(window->show());
  if (name == "window.unminimize") return done(window->unminimize());
  return done(window->focus());
}

bool is_async_shell_operation(std::string_view name) {
  return name == "updater.check" || name == "updater.downloadAndInstall";
}

// Every name other than "updater.check" is taken as the install, so callers pass only names that
// is_async_shell_operation accepts. The early refusals call `done` on the calling thread, before
// this returns.
void run_async_shell_operation(App& app, std::string_view name, const nlohmann::json& args,
                               std::function<void(Result<ordered_json>)> done) {
  if (!app.updater()) return done(fail("The updater is not available in this build."));
  // The plugin is read here, on the main thread; the work runs on a worker.
  UpdaterPlugin plugin = *app.updater();
  if (name == "updater.check") {
    auto timeout = std::chrono::milliseconds(15000);
    // Whole numbers are clamped to 1 to 60000 ms: 0 becomes 1 and 90000 becomes 60000. A missing
    // value, a string or 2500.5 keeps the 15 seconds.
    if (auto t = args.find("timeoutMs"); t != args.end() && t->is_number_integer()) {
      timeout = std::chrono::milliseconds(std::clamp<int64_t>(t->get<int64_t>(), 1, 60000));
    }
    std::string current = application_context().version_text;
    app.blocking_pool().post([&app, plugin = std::move(plugin), timeout, current, done = std::move(done)] {
      auto found = check_for_update(plugin, current, timeout);
      if (!found) return done(found.failure());
      // Stored before `done` runs, so a page that installs as soon as it has the answer finds the
      // update. An empty result is handed over too.
      app.set_found_update(*found);
      done(*found ? update_answer(**found) : ordered_json(nullptr));
    });
    return;
  }
  // Taken by value before the work is posted, so a later check cannot change which package this
  // install fetches.
  std::optional<FoundUpdate> update = app.found_update();
  if (!update) return done(fail("No update has been found to install."));
  app.blocking_pool().post([&app, plugin = std::move(plugin), update = std::move(*update), done = std::move(done)] {
    const std::string event(kUpdaterProgressEvent);
    UpdateProgressSink progress{
        [&](std::optional<uint64_t> length) {
          app.emit(event,
                   {{"event", "started"}, {"contentLength", length ? ordered_json(*length) : ordered_json(nullptr)}});
        },
        [&](uint64_t chunk) {
          app.emit(event, {{"event", "progress"}, {"chunkLength", chunk}});
        },
        [&] {
          app.emit(event, {{"event", "finished"}});
        },
    };
    Status installed = download_and_install(plugin, update, progress);
    if (!installed) return done(installed.failure());
    done(ordered_json(nullptr));
  });
}

}  // namespace quillmar
