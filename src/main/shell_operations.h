// The operations of the desktop shell that the page may call beside the
// commands: the application's version, writing text to the clipboard, the
// main window's hide, show, un-minimise and focus, the process restart and
// the updater. Both shells (the GTK window and the test harness) answer
// exactly these and refuse every other name. Main thread only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace quillmar {

class App;

// What differs between the two shells.
class ShellServices {
 public:
  virtual ~ShellServices() = default;
  virtual Status write_clipboard_text(const std::string& text) = 0;
  // Ends the application as an exit with code 0 does, then starts it again.
  virtual Status restart() = 0;
};

// The names the page uses: "app.getVersion", "clipboard.writeText" {text},
// "window.hide", "window.show", "window.unminimize", "window.setFocus",
// "process.restart", "updater.check", "updater.downloadAndInstall".
bool is_shell_operation(std::string_view name);

// Runs one operation; the result is what the page receives (the version
// text, or null), the error one sentence.
Result<nlohmann::ordered_json> run_shell_operation(App& app, ShellServices& services, std::string_view name,
                                                   const nlohmann::json& args);

// The updater's operations ("updater.check" {timeoutMs?},
// "updater.downloadAndInstall") reach the network, so they run on a worker
// and answer through `done`, from any thread: the check answers null or
// {version, currentVersion, date, body, rawJson}; the install emits
// kUpdaterProgressEvent while it downloads and answers null once the verified
// package is installed. Called on the main thread.
bool is_async_shell_operation(std::string_view name);
void run_async_shell_operation(App& app, std::string_view name, const nlohmann::json& args,
                               std::function<void(Result<nlohmann::ordered_json>)> done);

// {"event":"started","contentLength":n|null}, {"event":"progress","chunkLength":n}, {"event":"finished"}.
inline constexpr std::string_view kUpdaterProgressEvent = "updater-download-progress";

// The events of the main window that the page listens to.
inline constexpr std::string_view kWindowCloseRequestedEvent = "window-close-requested";
inline constexpr std::string_view kWindowFileDragEnterEvent = "window-file-drag-enter";  // {paths}
inline constexpr std::string_view kWindowFileDragLeaveEvent = "window-file-drag-leave";  // null
inline constexpr std::string_view kWindowFileDropEvent = "window-file-drop";             // {paths}

}  // namespace quillmar
