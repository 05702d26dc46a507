// A bare WebKitGTK window: one GtkWindow of the application's default size
// holding one web view that loads a small page of text, with WebKit's and
// GTK's defaults for everything else. The floor of the start benchmark
// (bench/window_start_bench.mjs), and what the window tests show the frame
// probe can see a flash on.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Bare</title></head>"
    "<body style=\"margin:0;padding:48px;background:#0b0d0e;color:#e8f4f8;font:16px sans-serif\">"
    "<h1>A bare web view</h1><p>One paragraph of text, drawn once the page has loaded.</p></body></html>";

void activate(GtkApplication* application, gpointer) {
  GtkWidget* window = gtk_application_window_new(application);
  gtk_window_set_title(GTK_WINDOW(window), "Bare web view");
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 760);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, nullptr);
  gtk_widget_show_all(window);
}

}  // namespace

int main(int argc, char** argv) {
  GtkApplication* application = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(application, "activate", G_CALLBACK(activate), nullptr);
  int status = g_application_run(G_APPLICATION(application), argc, argv);
  g_object_unref(application);
  return status;
}
