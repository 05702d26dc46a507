/*
 * Runs the desktop shell: one GTK window whose WebKit view shows the application's page from
 * memory. run drives a GApplication whose startup builds the App, the menu and the window, and
 * whose first activate calls the handler's setup. Calls from the page enter at on_message and are
 * answered in place or through reply_later; events go the other way, queued by emit and run as
 * scripts by flush_events. GTK and WebKit work belongs to the main thread, so work from elsewhere
 * is posted there with on_main_thread. exit ends the loop, after which run ends child processes
 * and may restart the program.
 */
#include "window/gtk_shell.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "main/answer_text.h"
#include "main/app.h"
#include "main/page_call.h"
#include "main/shell_operations.h"
#include "page_assets/page_assets.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "window/media_permission.h"
#include "window/page_message.h"

namespace quillmar {
namespace {

using nlohmann::json;

constexpr const char* kScheme = "quillmar";
constexpr const char* kOrigin = "quillmar://app";
constexpr const char* kPageUrl = "quillmar://app/index.html";
// WebKit exposes the handler to scripts as window.webkit.messageHandlers.quillmar, so the page
// depends on this name.
constexpr const char* kBridgeName = "quillmar";
// The page's own background (the root's in web/src/styles.css): the window
// and the web view show it from their first frame until the page paints.
constexpr const char* kPageBackground = "#0b0d0e";

// The parse result can be ignored because the text is a constant: it gives red 11/255, green
// 13/255 and blue 14/255, fully opaque.
GdkRGBA page_background() {
  GdkRGBA colour{};
  gdk_rgba_parse(&colour, kPageBackground);
  return colour;
}

// Runs `task` on the main thread `delay` from now: a timeout source on the
// default context.
void after_on_main_thread(std::chrono::milliseconds delay, std::function<void()> task) {
  // The task lives on the heap until GLib drops the source; the destroy callback then frees it,
  // whether or not it ran. The delay must not be negative, since the cast to guint would turn it
  // into a very long one.
  auto* held = new std::function<void()>(std::move(task));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Null text gives false, so addresses that WebKit reports as null can be passed straight in.
bool starts_with(const char* text, std::string_view prefix) {
  return text != nullptr && std::string_view(text).substr(0, prefix.size()) == prefix;
}

// Runs `fn` on the main thread: an idle source on the default context.
void on_main_thread(std::function<void()> fn) {
  // May be called from any thread. The task never runs inside this call, even on the main thread,
  // but in a later turn of the loop. The raised priority keeps it from waiting behind redraws, as
  // a default idle source would.
  auto* task = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// "CmdOrCtrl+Shift+Z" -> "<Control><Shift>z".
std::string gtk_accelerator(const std::string& accelerator) {
  // Each part before a "+" is a modifier and the last part is the key; modifiers not listed here
  // are dropped. In "CmdOrCtrl+Shift+Z" the loop collects "<Control><Shift>" and keeps "Z",
  // lowercased below. An empty text or one ending in "+" has no key and gives "", which build_menu
  // takes as no shortcut.
  std::string out, key;
  size_t start = 0;
  while (start <= accelerator.size()) {
    size_t plus = accelerator.find('+', start);
    std::string part = accelerator.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    if (plus == std::string::npos) {
      key = part;
      break;
    }
    if (part == "CmdOrCtrl" || part == "Ctrl" || part == "Control" || part == "Cmd")
      out += "<Control>";
    else if (part == "Shift")
      out += "<Shift>";
    else if (part == "Alt")
      out += "<Alt>";
    start = plus + 1;
  }
  for (char& c : key) c = static_cast<char>(g_ascii_tolower(c));
  return key.empty() ? "" : out + key;
}

// The application's mark from the hicolor theme beside the executable
// (<prefix>/share/icons, in the build tree and installed alike) for every
// window, so the window list shows what the launcher shows; the theme's icon
// of that name when those files are missing.
void set_default_icon(const std::string& name) {
  GList* icons = nullptr;
  if (auto resources = resources_dir()) {
    std::filesystem::path theme = resources->parent_path() / "icons" / "hicolor";
    // A window's icon property holds no more than these on X11.
    for (int size : {16, 24, 32, 48, 64, 128}) {
      std::string folder = std::to_string(size) + "x" + std::to_string(size);
      std::string file = (theme / folder / "apps" / (name + ".png")).string();
      // A size whose file is missing or unreadable is left out; one loaded size is enough to use
      // the list instead of the theme's name.
      if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), nullptr)) icons = g_list_append(icons, pixbuf);
    }
  }
  if (icons != nullptr) {
    gtk_window_set_default_icon_list(icons);
    // GTK keeps its own references to the icons, so this list and its references are released
    // here.
    g_list_free_full(icons, g_object_unref);
  } else {
    gtk_window_set_default_icon_name(name.c_str());
  }
}

class GtkShell;

// Presents the GTK window to the rest of the program in device pixels, while GTK itself works in
// logical ones: getters multiply by the scale factor and setters divide by it. The GtkWindow is
// borrowed, not owned, and the methods must run on the main thread.
class GtkMainWindow : public Window {
 public:
  explicit GtkMainWindow(GtkWindow* window) : window_(window) {}

  // Answers from the last state event, not from a query to the window system. Until the first
  // event arrives state_ is 0, so both this and is_fullscreen say false.
  std::optional<bool> is_minimized() override { return (state_ & GDK_WINDOW_STATE_ICONIFIED) != 0; }
  std::optional<bool> is_fullscreen() override { return (state_ & GDK_WINDOW_STATE_FULLSCREEN) != 0; }
  std::optional<bool> is_visible() override { return gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE; }

  std::optional<ScreenRect> outer_frame() override {
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(window_, &x, &y);
    gtk_window_get_size(window_, &w, &h);
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    // Tested before the conversion to unsigned, where a negative size would become a huge one. At
    // scale 2, a 1200 x 800 window at (100, 50) is reported as 2400 x 1600 at (200, 100).
    if (w <= 0 || h <= 0) return std::nullopt;
    return ScreenRect{int64_t{x} * scale, int64_t{y} * scale, uint64_t(w) * scale, uint64_t(h) * scale};
  }

  std::vector<ScreenRect> monitors() override {
    std::vector<ScreenRect> list;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    if (display == nullptr) return list;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      GdkRectangle r;
      gdk_monitor_get_geometry(monitor, &r);
      // Each monitor is converted with its own scale, which may differ from that of the window.
      int scale = gdk_monitor_get_scale_factor(monitor);
      list.push_back(ScreenRect{int64_t{r.x} * scale, int64_t{r.y} * scale, uint64_t(r.width) * scale,
                                uint64_t(r.height) * scale});
    }
    return list;
  }

  Status set_size(uint64_t width, uint64_t height) override {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    // The division drops what does not fill a logical pixel: at scale 2 a width of 1025 asks for
    // 512, which reads back as 1024.
    gtk_window_resize(window_, static_cast<int>(width / scale), static_cast<int>(height / scale));
    return {};
  }
  Status set_position(int64_t x, int64_t y) override {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    gtk_window_move(window_, static_cast<int>(x / scale), static_cast<int>(y / scale));
    return {};
  }
  Status show() override {
    gtk_widget_show(GTK_WIDGET(window_));
    return {};
  }
  Status hide() override {
    gtk_widget_hide(GTK_WIDGET(window_));
    return {};
  }
  Status unminimize() override {
    gtk_window_deiconify(window_);
    return {};
  }
  Status focus() override {
    gtk_window_present(window_);
    return {};
  }

  // Called by the window-state-event handler in build_window, the sole source of state_ after
  // construction.
  void set_state(GdkWindowState state) { state_ = state; }

 private:
  GtkWindow* window_;
  GdkWindowState state_ = GdkWindowState(0);
};

// Plays two roles: the Desktop that App works with, and the ShellServices behind the page's shell
// operations. emit, exit, pick and show_message merely queue work and so can be called from other
// threads, and open waits for the main thread when called elsewhere. The clipboard call touches
// GTK directly and needs the main thread.
class GtkShell : public Desktop, public ShellServices {
 public:
  GtkShell(const ShellConfig& config, ShellHandler& handler) : config_(config), handler_(handler) {}

  int run(int argc, char** argv) {
    // The windows' class is the bundle identifier, as the desktop entry's
    // StartupWMClass says, whatever name the executable was started by (the
    // class is set again once GTK is up, which capitalises it).
    g_set_prgname(config_.application_id.c_str());
    application_ = gtk_application_new(config_.application_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    // GtkApplication emits "query-end" only when it is registered with the session manager.
    g_object_set(application_, "register-session", TRUE, nullptr);
    g_signal_connect(application_, "startup",
                     G_CALLBACK(+[](GApplication*, gpointer self) { static_cast<GtkShell*>(self)->startup(); }), this);
    g_signal_connect(application_, "activate",
                     G_CALLBACK(+[](GApplication*, gpointer self) { static_cast<GtkShell*>(self)->activate(); }), this);
    // The session is about to end: this is passed on as an exit request without a code, the same
    // route the termination signals take.
    g_signal_connect(application_, "query-end", G_CALLBACK(+[](GtkApplication*, gpointer self) {
                       static_cast<GtkShell*>(self)->exit_request(std::nullopt);
                     }),
                     this);
    // Only the program name reaches GApplication; our own flags are read by the entry.
    char* args[] = {argv[0], nullptr};
    int status = g_application_run(G_APPLICATION(application_), 1, args);
    // Must come before the restart below: a successful execv replaces this process, and nothing
    // after it would run.
    end_child_processes();  // however the run ended
    g_object_unref(application_);
    // activate never ran in this process, as when an instance with the same application id was
    // already running and took the activation over. There is no exit code or restart of our own to
    // honour then.
    if (!started_) return status;
    if (restart_requested_ && exit_code_ == 0) {
      // The same program with the same arguments; every descriptor of ours
      // is close-on-exec.
      std::fflush(nullptr);
      // Returns only on failure, so reaching the next line means the restart did not happen; the
      // run then ends with its ordinary exit code.
      execv("/proc/self/exe", argv);
      std::fprintf(stderr, "Quillmar could not restart itself.\n");
    }
    // The code given to exit or set by a failed setup wins over the status GApplication reports.
    return exit_code_.value_or(status);
  }

  // ShellServices.
  Status write_clipboard_text(const std::string& text) override {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (clipboard == nullptr) return fail("The clipboard is not available.");
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<int>(text.size()));
    // Asks the clipboard manager, where there is one, to keep the text after this program ends.
    gtk_clipboard_store(clipboard);
    return {};
  }

  Status restart() override {
    if (!app_) return fail("The application is not running.");
    // Only marks the wish; run acts on it after the loop has ended with code 0. The exit request
    // is posted rather than made here, so the page's call can be answered first.
    restart_requested_ = true;
    // As an exit with code 0: geometry written, Pi children ended.
    on_main_thread([this] { handler_.exit_requested(*app_, 0); });
    return {};
  }

  // Desktop.
  void emit(const std::string& event, const nlohmann::ordered_json& payload) override {
    // Both values are embedded as JSON, which quotes them for the script. The leading test makes
    // the script do nothing while the page has not yet defined its receiver, so such an event is
    // lost. The replace handler turns malformed UTF-8 into replacement characters where dump would
    // otherwise throw.
    std::string script = "window.__quillmarEvent && window.__quillmarEvent(" + json(event).dump() + "," +
                         payload.dump(-1, ' ', false, json::error_handler_t::replace) + ")";
    std::lock_guard<std::mutex> lock(events_mu_);
    events_.push_back(std::move(script));
    // Only the event that finds the queue empty schedules a flush, and the flush takes the whole
    // queue. Three events emitted before it runs therefore cost one task and reach the page in
    // order; the next one finds the queue empty again.
    if (events_.size() == 1) {
      on_main_thread([this] { flush_events(); });
    }
  }

  void exit(int code) override {
    on_main_thread([this, code] {
      // The first code stands: a later exit, or one after a failed setup, changes nothing.
      if (exit_code_) return;
      exit_code_ = code;
      // Quitting does not wait for the hold taken in startup; it ends the loop even though that
      // hold is never released.
      if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
      g_application_quit(G_APPLICATION(application_));
    });
  }

  // done is called once, on the main thread, when the dialog is answered; a cancelled dialog gives
  // it an empty list.
  void pick(const PickerRequest& request, std::function<void(std::vector<std::filesystem::path>)> done) override {
    on_main_thread([this, request, done = std::move(done)]() mutable { show_picker(request, std::move(done)); });
  }

  void show_message(const MessageDialog& message, std::function<void()> done) override {
    on_main_thread(
        [this, message, done = std::move(done)]() mutable { show_message_dialog(message, std::move(done)); });
  }

 private:
  void show_picker(const PickerRequest& request, std::function<void(std::vector<std::filesystem::path>)> done) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        request.title.c_str(), window_,
        request.folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), request.multiple);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    for (const PickerFilter& filter : request.filters) {
      GtkFileFilter* gtk_filter = gtk_file_filter_new();
      gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
      for (const std::string& extension : filter.extensions) {
        // Filter patterns are case-sensitive, so the extension is added as written and in
        // capitals: "wav" accepts "a.wav" and "a.WAV", but not "a.Wav".
        gtk_file_filter_add_pattern(gtk_filter, ("*." + extension).c_str());
        std::string upper = extension;
        for (char& c : upper) c = static_cast<char>(g_ascii_toupper(c));
        gtk_file_filter_add_pattern(gtk_filter, ("*." + upper).c_str());
      }
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), gtk_filter);
    }
    // Showing the dialog returns at once, so the callback waits on the heap; the response handler
    // takes it into a unique_ptr, which frees it after the call.
    auto* callback = new std::function<void(std::vector<std::filesystem::path>)>(std::move(done));
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
                       std::unique_ptr<std::function<void(std::vector<std::filesystem::path>)>> cb(
                           static_cast<std::function<void(std::vector<std::filesystem::path>)>*>(data));
                       std::vector<std::filesystem::path> paths;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
                         for (GSList* f = files; f; f = f->next) {
                           // A chosen file without a local path gives null here and is left out,
                           // so an accepted dialog can still yield an empty list.
                           if (char* path = g_file_get_path(G_FILE(f->data))) {
                             paths.emplace_back(path);
                             g_free(path);
                           }
                         }
                         g_slist_free_full(files, g_object_unref);
                       }
                       // Releases the reference made when the chooser was created. The paths have
                       // been copied by now, so the callback can take as long as it needs.
                       g_object_unref(dialog);
                       (*cb)(std::move(paths));
                     }),
                     callback);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  void show_message_dialog(const MessageDialog& message, std::function<void()> done) {
    // The text is passed through "%s" so that a percent sign in it is shown, not read as a format.
    GtkWidget* dialog =
        gtk_message_dialog_new(window_, GTK_DIALOG_MODAL, message.warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO,
                               GTK_BUTTONS_OK, "%s", message.text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), message.title.c_str());
    auto* callback = new std::function<void()>(std::move(done));
    // Closing the dialog is a response too, so done runs for it as for OK. The dialog is gone
    // before done runs, which may then open another.
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int, gpointer data) {
                       std::unique_ptr<std::function<void()>> cb(static_cast<std::function<void()>*>(data));
                       gtk_widget_destroy(GTK_WIDGET(d));
                       (*cb)();
                     }),
                     callback);
    gtk_widget_show(dialog);
  }

 public:
  // Safe from any thread: GIO's launcher runs on the main thread, and a
  // caller elsewhere waits for its answer.
  Status open(const std::string& target) override {
    // On the main thread the work is done directly: waiting below for a task that only this thread
    // can run would block until the time-out.
    if (g_main_context_is_owner(g_main_context_default())) return open_here(target);
    // Shared with the posted task, because the caller may give up first; a late answer then still
    // has a promise to be stored in.
    auto answer = std::make_shared<std::promise<Status>>();
    std::future<Status> opened = answer->get_future();
    on_main_thread([this, answer, target] { answer->set_value(open_here(target)); });
    // Giving up does not cancel the task: the target may still open after this failure has been
    // returned.
    if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      return fail("the desktop did not answer");
    }
    return opened.get();
  }

 private:
  Status open_here(const std::string& target) {
    GError* error = nullptr;
    std::string uri = target;
    if (!starts_with(target.c_str(), "http://") && !starts_with(target.c_str(), "https://")) {
      GFile* file = g_file_new_for_path(target.c_str());
      char* file_uri = g_file_get_uri(file);
      uri = file_uri;
      g_free(file_uri);
      g_object_unref(file);
    }
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      std::string reason = error ? error->message : "unknown error";
      g_clear_error(&error);
      return fail(reason);
    }
    return {};
  }

 public:
  // Asks the desktop's file manager over the session bus to show the item selected. Without a bus,
  // without a reply within 5 seconds or on an error reply, it opens the parent folder instead. The
  // call blocks its thread while it waits.
  Status reveal(const std::filesystem::path& path) override {
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    g_object_unref(file);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    bool shown = false;
    if (bus != nullptr) {
      const char* uris[] = {uri, nullptr};
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
          "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply) {
        shown = true;
        g_variant_unref(reply);
      }
      g_object_unref(bus);
    }
    g_clear_error(&error);
    // Freed only now because the uris array handed to the call borrows this string.
    g_free(uri);
    if (shown) return {};
    return open(path.parent_path().string());
  }

  Window* main_window() override { return main_window_.get(); }

 private:
  // Runs once, in the primary instance, before the first activate. The App comes first because the
  // menu and the window's signal handlers use it.
  void startup() {
    gdk_set_program_class(config_.application_id.c_str());
    app_ = std::make_unique<App>(*this);
    // Gives the window-geometry state its way to run a task later on the main thread.
    app_->states().window_geometry.later = &after_on_main_thread;
    build_menu();
    build_window();
    GApplication* gapp = G_APPLICATION(application_);
    // GLib runs this callback from the main loop, not inside the signal handler, so ordinary code
    // may be called. Keeping the source means a further signal asks again if the first request did
    // not lead to an exit.
    g_unix_signal_add(
        SIGTERM,
        +[](gpointer self) -> gboolean {
          static_cast<GtkShell*>(self)->exit_request(std::nullopt);
          return G_SOURCE_CONTINUE;
        },
        this);
    g_unix_signal_add(
        SIGINT,
        +[](gpointer self) -> gboolean {
          static_cast<GtkShell*>(self)->exit_request(std::nullopt);
          return G_SOURCE_CONTINUE;
        },
        this);
    // The application lives until an exit goes ahead, not until its last window closes.
    g_application_hold(gapp);
  }

  // The first activation sets the application up; later ones, such as launching the program again,
  // ask the handler to reopen and tell it whether the window is showing.
  void activate() {
    if (started_) {
      handler_.reopen(*app_, main_window_ && main_window_->is_visible().value_or(false));
      return;
    }
    // Set before setup so that a failed setup still counts as a run of our own, and run returns
    // code 1 rather than treating it as a launch passed to another instance.
    started_ = true;
    Status setup = handler_.setup(*app_);
    if (!setup) {
      std::fprintf(stderr, "Quillmar could not start: %s\n", setup.error().c_str());
      exit_code_ = 1;
      g_application_quit(G_APPLICATION(application_));
      return;
    }
    handler_.ready(*app_);
  }

  // Only asks: the handler decides, and the loop ends when exit is called. A missing code means
  // the request came from outside, by a signal or the session's end. Requests that arrive before
  // startup has made the App are ignored.
  void exit_request(std::optional<int> code) {
    if (!app_) return;
    handler_.exit_requested(*app_, code);
  }

  void build_menu() {
    auto menu = handler_.menu_model(*app_);
    if (!menu) {
      std::fprintf(stderr, "error while building Quillmar: %s\n", menu.error().c_str());
      // There is no window yet and the loop cannot go on without a menu, so the process ends here
      // instead of returning through run.
      std::exit(1);
    }
    GMenu* bar = g_menu_new();
    auto add_item = [&](GMenu* into, const MenuItem& item) {
      // A predefined item gets its text but no action, identifier or shortcut.
      if (item.predefined) {
        g_menu_append(into, item.text.c_str(), nullptr);
        return;
      }
      // Actions are named by position, "menu-0", "menu-1" and so on across all submenus, so an
      // item's id need not be a valid action name. The id travels with the action as its "menu-id"
      // data, which the activate handler passes on.
      std::string action = "menu-" + std::to_string(menu_ids_.size());
      menu_ids_.push_back(item.id);
      GSimpleAction* simple = g_simple_action_new(action.c_str(), nullptr);
      g_simple_action_set_enabled(simple, item.enabled);
      g_object_set_data_full(G_OBJECT(simple), "menu-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(simple, "activate", G_CALLBACK(+[](GSimpleAction* a, GVariant*, gpointer self) {
                         auto* shell = static_cast<GtkShell*>(self);
                         shell->handler_.menu(*shell->app_,
                                              static_cast<const char*>(g_object_get_data(G_OBJECT(a), "menu-id")));
                       }),
                       this);
      g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(simple));
      g_object_unref(simple);
      // Actions added to the application are addressed with the "app." prefix, both in the menu
      // and when the shortcut is set.
      std::string detailed = "app." + action;
      g_menu_append(into, item.text.c_str(), detailed.c_str());
      std::string accel = gtk_accelerator(item.accelerator);
      if (!accel.empty()) {
        const char* accels[] = {accel.c_str(), nullptr};
        gtk_application_set_accels_for_action(application_, detailed.c_str(), accels);
      }
    };
    for (const Submenu& submenu : menu->submenus) {
      GMenu* sub = g_menu_new();
      for (const MenuItem& item : submenu.items) add_item(sub, item);
      g_menu_append_submenu(bar, submenu.text.c_str(), G_MENU_MODEL(sub));
      g_object_unref(sub);
    }
    // Top-level items come after all submenus, as the model holds the two in separate lists.
    for (const MenuItem& item : menu->items) add_item(bar, item);
    gtk_application_set_menubar(application_, G_MENU_MODEL(bar));
    g_object_unref(bar);
  }

  void build_window() {
    set_default_icon(config_.application_id);
    window_ = GTK_WINDOW(gtk_application_window_new(application_));
    // The menu's accelerators stay; the bar itself is not drawn, so the
    // page covers the whole window.
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window_), FALSE);
    gtk_window_set_title(window_, config_.title.c_str());
    gtk_window_set_default_size(window_, config_.width, config_.height);
    GdkGeometry hints{};
    hints.min_width = config_.min_width;
    hints.min_height = config_.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    // Made before the signals below are connected, because the configure and state handlers
    // dereference it.
    main_window_ = std::make_unique<GtkMainWindow>(window_);
    paint_page_background(GTK_WIDGET(window_));

    // Returning TRUE stops GTK's default handling, which would destroy the window and with it the
    // page.
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<GtkShell*>(self)->emit(std::string(kWindowCloseRequestedEvent), nullptr);
                       return TRUE;  // the page decides; closing only hides the window
                     }),
                     this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       auto* shell = static_cast<GtkShell*>(self);
                       shell->handler_.window_moved_or_resized(*shell->app_, *shell->main_window_);
                       // FALSE lets GTK go on with its own handling of the move or resize; the
                       // handler merely observes.
                       return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                       static_cast<GtkShell*>(self)->main_window_->set_state(e->new_window_state);
                       return FALSE;
                     }),
                     this);

    // An ephemeral context keeps its website data in memory, so nothing the page stores through
    // WebKit survives the process.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    // One local page served from memory: no web cache worth keeping.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // Must be done before the view loads anything, since the page itself comes through this
    // scheme.
    webkit_web_context_register_uri_scheme(context, kScheme, &GtkShell::serve, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Browsers offer microphone capture to secure contexts only; a custom scheme does not count as
    // one until it is registered so.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    if (config_.automation) {
      webkit_web_context_set_automation_allowed(context, TRUE);
      g_signal_connect(context, "automation-started",
                       G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                         WebKitApplicationInfo* info = webkit_application_info_new();
                         webkit_application_info_set_name(info, "quillmar");
                         webkit_automation_session_set_application_info(session, info);
                         webkit_application_info_unref(info);
                         // An automation session is given the existing view instead of a new one.
                         // view_ is read when the signal arrives, after it has been set below;
                         // WebKit requires that view to have been created as controlled by
                         // automation.
                         g_signal_connect(session, "create-web-view",
                                          G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                                            return static_cast<GtkShell*>(self)->view_;
                                          }),
                                          self);
                       }),
                       this);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The variant with a reply makes postMessage return a promise in the page, which on_message
    // and reply_later settle.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeName, nullptr);
    g_signal_connect(content, "script-message-with-reply-received", G_CALLBACK(&GtkShell::on_message), this);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, config_.developer_extras);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // One page that draws no 3D and never navigates back: neither WebGL's
    // context nor the back-forward cache has a use here.
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    // Dictation records from the microphone; permission-request decides who may.
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_mock_capture_devices(settings, config_.mock_capture_devices);

    // Built with g_object_new because the context and the automation flag can be set only at
    // construction. The view takes its own references, so ours are dropped right after.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                         "settings", settings, "is-controlled-by-automation",
                                         config_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(context);

    GdkRGBA background = page_background();
    webkit_web_view_set_background_color(view_, &background);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::decide_policy), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(&GtkShell::decide_permission), this);
    g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                       return nullptr;  // no page may open a window
                     }),
                     nullptr);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(&GtkShell::on_drag_data), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(&GtkShell::on_drag_drop), this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(&GtkShell::on_drag_leave), this);

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    // Last, so that the policy, permission and drag handlers are in place before the page starts
    // to load.
    webkit_web_view_load_uri(view_, kPageUrl);
  }

  // The window's own background in the theme's place, and its X window's
  // background, which the X server paints as the window maps, before GTK
  // draws anything.
  static void paint_page_background(GtkWidget* window) {
    GtkCssProvider* provider = gtk_css_provider_new();
    std::string css = std::string("window { background-color: ") + kPageBackground + "; }";
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
    // The underlying GdkWindow does not exist until the widget is realized, so its background
    // cannot be set earlier.
    g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                       G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                       GdkRGBA background = page_background();
                       gdk_window_set_background_rgba(gtk_widget_get_window(widget), &background);
                       G_GNUC_END_IGNORE_DEPRECATIONS
                     }),
                     nullptr);
  }

  static void serve(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const PageFile* file = starts_with(uri, std::string(kOrigin) + "/")
                               ? find_page_file(webkit_uri_scheme_request_get_path(request))
                               : nullptr;
    if (file == nullptr) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // The stream reads the file's bytes in place, with no copy and no free function, so they must
    // outlive the response.
    GInputStream* stream = g_memory_input_stream_new_from_data(file->body.data(), file->body.size(), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, file->body.size());
    webkit_uri_scheme_response_set_content_type(response, file->mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", file->mime.c_str());
    // Sent with every file that is served; on_message relies on this policy to keep foreign frames
    // out.
    soup_message_headers_replace(headers, "Content-Security-Policy", std::string(kPageContentSecurityPolicy).c_str());
    soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
    // The response takes ownership of the headers, which is why they are not released below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // Decisions about responses are left to WebKit's default; only navigations and new windows
      // are judged here.
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Our origin may load in the view but not in a new window: that case falls through and is
    // ignored. A clicked https link is opened outside and ignored here, while a script's own jump
    // to the same address is just ignored.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && starts_with(uri, std::string(kOrigin) + "/")) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // A link the user followed goes to the system browser; nothing foreign loads here.
    if ((starts_with(uri, "https://") || starts_with(uri, "http://")) &&
        webkit_navigation_action_is_user_gesture(action)) {
      (void)self->open(uri);
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // Every permission the page asks for: only our page's microphone is
  // granted (grants_permission).
  static gboolean decide_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    const char* uri = webkit_web_view_get_uri(view);
    // For anything but a media request the flags keep their defaults, so grants_permission sees
    // that no capture was asked for. A view without an address is denied outright.
    PermissionAsk ask;
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
      auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
      ask.user_media = true;
      ask.audio = webkit_user_media_permission_is_for_audio_device(media);
      ask.video = webkit_user_media_permission_is_for_video_device(media);
      ask.display = webkit_user_media_permission_is_for_display_device(media);
    }
    if (uri != nullptr && grants_permission(uri, kOrigin, ask)) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }

  // Sorts a message from the page. A message that is no call is rejected; a call with bad
  // arguments gets its failure in the ordinary answer form; shell operations run here or
  // asynchronously; other names go to the handler. TRUE tells WebKit that the reply has been or
  // will be given.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // Only our own page may call; the policy above keeps the view on our origin.
    // The signal does not say which frame posted (the UI process's API has no
    // frame), so no foreign frame may exist: the page's policy has frame-src
    // 'none' (the browser tests hold it) and decide_policy refuses every
    // navigation it is asked about away from our origin.
    if (!starts_with(webkit_web_view_get_uri(self->view_), std::string(kOrigin) + "/")) {
      webkit_script_message_reply_return_error_message(reply, "refused");
      return TRUE;
    }
    PageCall call = read_page_message(value);
    if (call.kind == PageCall::Kind::Malformed) {
      webkit_script_message_reply_return_error_message(reply, "a call names a command");
      return TRUE;
    }
    if (!call.args) {
      reply_later(reply, value)(call.args.failure());
      return TRUE;
    }
    if (call.kind == PageCall::Kind::Shell && is_async_shell_operation(call.name)) {
      run_async_shell_operation(*self->app_, call.name, *call.args, reply_later(reply, value));
      return TRUE;
    }
    if (call.kind == PageCall::Kind::Shell) {
      // Runs on the main thread and is answered before returning, so the window stands still for
      // as long as the operation takes.
      Result<nlohmann::ordered_json> result = run_shell_operation(*self->app_, *self, call.name, *call.args);
      JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), answer_envelope(result).c_str());
      webkit_script_message_reply_return_value(reply, answer);
      g_object_unref(answer);
      return TRUE;
    }
    self->handler_.invoke(*self->app_, call.name, std::move(*call.args), reply_later(reply, value));
    return TRUE;
  }

  // Holds the page's reply and gives the callback that answers it, from any
  // thread, on the main thread.
  static std::function<void(Result<nlohmann::ordered_json>)> reply_later(WebKitScriptMessageReply* reply,
                                                                         JSCValue* value) {
    // The returned callback must be called exactly once. It owns the references taken here and
    // drops them after answering: without a call they stay held and the page keeps waiting, and a
    // second call would release them twice.
    JSCContext* context = jsc_value_get_context(value);
    g_object_ref(context);
    webkit_script_message_reply_ref(reply);
    return [reply, context](Result<nlohmann::ordered_json> result) {
      // The text is made on the caller's thread; only the JavaScriptCore and WebKit calls are
      // moved to the main thread.
      std::string body = answer_envelope(result);
      on_main_thread([reply, context, body = std::move(body)] {
        JSCValue* answer = jsc_value_new_string(context, body.c_str());
        webkit_script_message_reply_return_value(reply, answer);
        g_object_unref(answer);
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
    };
  }

  // WebKit asks for the drag data during motion and not again on drop, so
  // the paths are kept when they arrive; their first arrival is the enter.
  static void on_drag_data(GtkWidget*, GdkDragContext*, int, int, GtkSelectionData* selection, guint, guint,
                           gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    self->drag_paths_.clear();
    gchar** uris = gtk_selection_data_get_uris(selection);
    // Without addresses uris is null, which both this loop and g_strfreev accept. Addresses that
    // are not local files convert to null and are skipped, so dragging a web link leaves the list
    // empty and announces nothing.
    for (gchar** u = uris; u && *u; ++u) {
      if (char* path = g_filename_from_uri(*u, nullptr, nullptr)) {
        self->drag_paths_.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
    // Fresh data means the drag is still over the window, so a leave that is waiting no longer
    // holds.
    self->cancel_pending_leave();
    if (!self->drag_inside_ && !self->drag_paths_.empty()) {
      self->drag_inside_ = true;
      self->emit(std::string(kWindowFileDragEnterEvent), json{{"paths", self->drag_paths_}});
    }
  }

  // GTK sends "drag-leave" also just before "drag-drop": the leave is sent
  // only when no drop follows at once.
  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (!self->drag_inside_ || self->leave_source_ != 0) return;
    // Waits 50 ms for a drop. If one follows after 5 ms, on_drag_drop cancels this timer and the
    // page gets the drop alone; if none does, the page gets the leave and the paths are forgotten.
    self->leave_source_ = g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<GtkShell*>(data);
          // Cleared because this source is about to end; a stale id would make
          // cancel_pending_leave remove a source that no longer exists.
          self->leave_source_ = 0;
          self->drag_inside_ = false;
          self->drag_paths_.clear();
          self->emit(std::string(kWindowFileDragLeaveEvent), nullptr);
          return G_SOURCE_REMOVE;
        },
        self);
  }

  static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, int, int, guint, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    self->cancel_pending_leave();
    self->drag_inside_ = false;
    if (!self->drag_paths_.empty()) self->emit(std::string(kWindowFileDropEvent), json{{"paths", self->drag_paths_}});
    self->drag_paths_.clear();
    // FALSE leaves the drop itself to the web view's own handling; only the paths are reported
    // here.
    return FALSE;
  }

  void cancel_pending_leave() {
    if (leave_source_ != 0) g_source_remove(leave_source_);
    leave_source_ = 0;
  }

  void flush_events() {
    std::deque<std::string> events;
    {
      std::lock_guard<std::mutex> lock(events_mu_);
      // Taking the queue under the lock and running the scripts outside it keeps other threads'
      // emit calls from waiting on WebKit. Events that arrive before the view exists are
      // discarded.
      events.swap(events_);
    }
    if (view_ == nullptr) return;
    for (const std::string& script : events) {
      webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  }

  ShellConfig config_;
  // Borrowed: the handler must outlive the shell.
  ShellHandler& handler_;
  GtkApplication* application_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<GtkMainWindow> main_window_;
  std::unique_ptr<App> app_;
  std::vector<std::string> menu_ids_;
  std::vector<std::string> drag_paths_;
  bool drag_inside_ = false;
  guint leave_source_ = 0;
  bool started_ = false;
  bool restart_requested_ = false;
  // Empty until an exit is decided or setup fails. Read by run once the loop has ended, together
  // with started_ and restart_requested_.
  std::optional<int> exit_code_;
  std::mutex events_mu_;
  std::deque<std::string> events_;  // guarded by events_mu_
};

}  // namespace

int run_gtk_shell(const ShellConfig& config, ShellHandler& handler, int argc, char** argv) {
  // The signal handlers and posted tasks hold a plain pointer to this object, so it has to live
  // for the whole run.
  GtkShell shell(config, handler);
  return shell.run(argc, argv);
}

}  // namespace quillmar
