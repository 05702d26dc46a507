// The program's entry: the configuration on a thread of its own, then the
// desktop shell until an exit goes ahead.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "main/app_config.h"
#include "main/application_shell.h"
#include "runtime_channel/runtime_channel.h"
#include "support/panic.h"
#include "support/process_init.h"
#include "support/thread_name.h"
#include "window/gtk_shell.h"

#include <gtk/gtk.h>

namespace quillmar {
namespace {

constexpr size_t kConfigStack = 8 * 1024 * 1024;

// Builds the configuration on a thread with an 8 MiB stack and joins it.
// A failure there ends the process with status 101.
void build_context_on_own_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigStack);
  pthread_t thread;
  auto body = +[](void*) -> void* {
    set_thread_name("quillmar-config");
    try {
      set_application_context(build_application_context());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Quillmar: the generated application context panicked during creation: %s\n", e.what());
      std::fflush(stderr);
      std::_Exit(101);
    }
    return nullptr;
  };
  int error = pthread_create(&thread, &attr, body, nullptr);
  pthread_attr_destroy(&attr);
  if (error != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(error));
    std::_Exit(101);
  }
  pthread_join(thread, nullptr);
}

// An evaluation build refuses to run beside the user edition: a native
// message, then a normal end without a window.
bool refused_by_exclusion() {
  Status exclusion = validate_operational_exclusion(build_channel());
  if (exclusion.ok()) return false;
  if (gtk_init_check(nullptr, nullptr)) {
    // No event loop runs yet, so the dialog's own loop nests in nothing.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s",
                                               exclusion.error().c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Quillmar for Solvan Eval");
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
  } else {
    std::fprintf(stderr, "%s\n", exclusion.error().c_str());
  }
  return true;
}

int run(int argc, char** argv) {
  init_process();
  install_terminate_reporter();
  if (refused_by_exclusion()) return 0;

  bool automation = false;
#ifdef QUILLMAR_TEST_BUILD
  for (int i = 1; i < argc; ++i) automation = automation || std::strcmp(argv[i], "--automation") == 0;
#endif
  if (!automation) {
    // Nothing outside may attach an inspector to the page.
    unsetenv("WEBKIT_INSPECTOR_SERVER");
    unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }
  // Window positions need X11; Wayland restores only the size.
  if (std::getenv("GDK_BACKEND") == nullptr && std::getenv("DISPLAY") != nullptr) setenv("GDK_BACKEND", "x11", 1);

  build_context_on_own_thread();
  const ApplicationContext& context = application_context();
  ShellConfig config;
  config.application_id = context.identifier;
  config.title = context.window.title;
  config.width = context.window.width;
  config.height = context.window.height;
  config.min_width = context.window.min_width;
  config.min_height = context.window.min_height;
#ifdef QUILLMAR_TEST_BUILD
  config.developer_extras = true;
#endif
  config.automation = automation;
  // Driven test windows record from WebKit's stand-in microphone.
  config.mock_capture_devices = automation;

  ApplicationShell handler;
  int code = run_gtk_shell(config, handler, argc, argv);
  std::fflush(nullptr);
  // Workers may still be blocked in bodies; the process ends without them.
  std::_Exit(code);
}

}  // namespace
}  // namespace quillmar

int main(int argc, char** argv) { return quillmar::run(argc, argv); }
