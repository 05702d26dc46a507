/* The floor of the start-up bench: a bare WebKitGTK window of the
 * application's size showing the page built in FOLDER, nothing else. The
 * folder is served as the origin bare://page (the page names its script and
 * styles from the origin's root), so the page's script runs as it does in
 * the application, only without a core to answer it. Prints "loaded" once
 * the page has finished loading and keeps running until it is killed.
 * With --automation it lets WebKitWebDriver drive that same view, as the
 * application's test builds do, so both pay the driver's session alike.
 *   cc bare_window.c $(pkg-config --cflags --libs webkit2gtk-4.1) -o bare_window
 *   bare_window [--automation] FOLDER */
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static void on_load(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event == WEBKIT_LOAD_FINISHED) {
    puts("loaded");
    fflush(stdout);
  }
}

static const char *folder;

static void serve(WebKitURISchemeRequest *request, gpointer data) {
  (void)data;
  const char *asked = webkit_uri_scheme_request_get_path(request);
  gchar *path = g_build_filename(folder, strcmp(asked, "/") == 0 || *asked == 0 ? "index.html" : asked, NULL);
  gchar *body = NULL;
  gsize size = 0;
  GError *error = NULL;
  if (strstr(asked, "..") != NULL || !g_file_get_contents(path, &body, &size, &error)) {
    if (error == NULL) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    g_free(path);
    return;
  }
  const char *mime = g_str_has_suffix(path, ".js")    ? "text/javascript"
                     : g_str_has_suffix(path, ".css") ? "text/css"
                     : g_str_has_suffix(path, ".svg") ? "image/svg+xml"
                                                      : "text/html";
  GInputStream *stream = g_memory_input_stream_new_from_data(body, (gssize)size, g_free);
  webkit_uri_scheme_request_finish(request, stream, (gint64)size, mime);
  g_object_unref(stream);
  g_free(path);
}

static WebKitWebView *on_create_web_view(WebKitAutomationSession *session, gpointer view) {
  (void)session;
  return WEBKIT_WEB_VIEW(view);
}

static void on_automation_started(WebKitWebContext *context, WebKitAutomationSession *session, gpointer view) {
  (void)context;
  WebKitApplicationInfo *info = webkit_application_info_new();
  webkit_application_info_set_name(info, "bare_window");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), view);
}

int main(int argc, char **argv) {
  gboolean automation = argc == 3 && strcmp(argv[1], "--automation") == 0;
  if (argc != 2 && !automation) return 2;
  folder = argv[argc - 1];
  gtk_init(&argc, &argv);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 760);
  WebKitWebContext *context = webkit_web_context_new_ephemeral();
  GtkWidget *view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "is-controlled-by-automation", automation, NULL));
  webkit_web_context_register_uri_scheme(context, "bare", serve, NULL, NULL);
  WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), view);
  }
  g_object_unref(context);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://page/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
