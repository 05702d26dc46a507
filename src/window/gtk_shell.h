// The desktop shell on GTK 3 and WebKitGTK: one hidden main window showing
// the embedded page, the command bridge, events to the page, run events,
// the menu, pickers and the opener. It knows nothing of the commands.
#pragma once

#include <memory>
#include <string>

#include "main/shell_handler.h"

namespace quillmar {

struct ShellConfig {
  std::string application_id;  // the bundle identifier
  std::string title;
  int width = 1100, height = 760;         // inner size, logical pixels
  int min_width = 860, min_height = 620;  // minimum inner size
  bool developer_extras = false;
  bool automation = false;  // let WebKitWebDriver drive the window (test builds)
  // Stand-in microphones and cameras in place of the real ones (test builds).
  bool mock_capture_devices = false;
};

// Runs the shell until an exit goes ahead; returns the exit code.
int run_gtk_shell(const ShellConfig& config, ShellHandler& handler, int argc, char** argv);

}  // namespace quillmar
