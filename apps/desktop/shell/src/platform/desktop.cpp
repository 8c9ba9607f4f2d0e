/*
 * Builds the GTK application around the engine: window, web view, tray, background tasks and the
 * App interface they call back into. run_desktop settles automation and the display, then runs a
 * Desktop, whose startup signal creates the window, starts the engine and loads the page, in that
 * order. From then on page calls go through on_call to the engine, while engine tasks reach the
 * window and tray by posting to the main thread. Those posted steps check the window, view or tray
 * again when they run, because it may be gone by then.
 */
#include "platform/desktop.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "autostart.hpp"
#include "base/log.hpp"
#include "commands.hpp"
#include "engine_config.hpp"
#include "forward.hpp"
#include "platform/bridge.hpp"
#include "platform/clipboard.hpp"
#include "platform/main_thread.hpp"
#include "platform/notifier.hpp"
#include "platform/tray_icon.hpp"
#include "platform/web_view.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "tray.hpp"

namespace korvexa::shell::platform {
namespace {

// Takes ownership of the error: the message is copied out before the error is freed, so callers
// must not use it afterwards. A null error gives the fallback.
std::string take_error(GError* error, const char* fallback) {
  std::string text = error != nullptr ? error->message : fallback;
  if (error != nullptr) g_error_free(error);
  return text;
}

// The App implementation on GTK. Its window, view and tray members belong to the main thread, and
// the overrides that touch them go through post_main. notify, open and reveal work directly on the
// calling thread.
class Desktop final : public App {
 public:
  explicit Desktop(bool automation)
      : autostart_(XdgAutostart::for_user()), automation_(automation) {
    // The name is a view, so it goes through std::string to get the terminating zero GTK needs.
    app_ = gtk_application_new(std::string(kAppId).c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app_, "startup", G_CALLBACK(on_startup), this);
    g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
    static const GActionEntry actions[] = {
        {"show", on_action_show, nullptr, nullptr, nullptr, {}},
        {"close-window", on_action_close, nullptr, nullptr, nullptr, {}},
        {"quit", on_action_quit, nullptr, nullptr, nullptr, {}},
    };
    // The last argument becomes each handler's `data`, which they cast back to Desktop.
    // GApplication also exports these actions on the session bus under the application's
    // identifier.
    g_action_map_add_action_entries(G_ACTION_MAP(app_), actions, G_N_ELEMENTS(actions), this);
  }

  ~Desktop() override { g_object_unref(app_); }

  int run(int argc, char** argv) {
    int status = g_application_run(G_APPLICATION(app_), argc, argv);
    // A failed setup wins over everything else, since the main loop itself may well end with
    // status 0. Next comes the status given to quit, then that of GApplication.
    if (setup_failed_) return 1;
    return exit_status_ ? *exit_status_ : status;
  }

  // ---- App
  void emit(std::string_view event, json::Value payload) override {
    // The event name is copied because the caller's view may be gone when the main thread runs
    // this.
    post_main([this, event = std::string(event), payload = std::move(payload)] {
      if (view_) view_->emit(event, payload);
    });
  }

  void show_main_window() override {
    post_main([this] {
      if (window_ == nullptr) return;
      // Showing brings back a hidden window, deiconifying a minimized one, and presenting raises
      // it, so all three states end the same way.
      gtk_widget_show(window_);
      gtk_window_deiconify(GTK_WINDOW(window_));
      gtk_window_present(GTK_WINDOW(window_));
    });
  }

  void set_auto_tick(bool on) override {
    post_main([this, on] {
      if (tray_) tray_->set_auto_tick(on);
    });
  }

  Result<> notify(const std::string& title, const std::string& body) override {
    return show_notification(title, body);
  }

  LaunchAtLogin& launch_at_login() override { return autostart_; }

  // Shows the native dialog on the main thread while the calling task waits on a channel.
  // Cancelling is no error: it gives an empty list. An error comes only when the channel closes
  // without an answer.
  boost::asio::awaitable<Result<std::vector<std::filesystem::path>>> pick(Pick what) override {
    auto [tx, rx] = rt::unbounded_channel<std::vector<std::filesystem::path>>();
    post_main([this, what, tx = std::move(tx)] {
      GtkFileChooserNative* dialog =
          gtk_file_chooser_native_new(nullptr, window_ != nullptr ? GTK_WINDOW(window_) : nullptr,
                                      what == Pick::files ? GTK_FILE_CHOOSER_ACTION_OPEN
                                                          : GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                      nullptr, nullptr);
      gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
      // The response handler is a plain function without captures, so the sender travels as data
      // on the dialog and is deleted together with it.
      auto* sender = new rt::Sender<std::vector<std::filesystem::path>>(tx);
      g_object_set_data_full(G_OBJECT(dialog), "korvexa-answer", sender, [](gpointer p) {
        delete static_cast<rt::Sender<std::vector<std::filesystem::path>>*>(p);
      });
      g_signal_connect(
          dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer) {
            std::vector<std::filesystem::path> chosen;
            if (response == GTK_RESPONSE_ACCEPT) {
              // The list and each name in it belong to the caller, so the names are freed one by
              // one after copying, then the list.
              GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
              for (GSList* n = names; n != nullptr; n = n->next) {
                chosen.emplace_back(static_cast<char*>(n->data));
                g_free(n->data);
              }
              g_slist_free(names);
            }
            auto* answer = static_cast<rt::Sender<std::vector<std::filesystem::path>>*>(
                g_object_get_data(G_OBJECT(d), "korvexa-answer"));
            // Must come before the unref: dropping the last reference deletes the sender this
            // pointer leads to.
            answer->try_send(std::move(chosen));
            // Native dialogs are not owned by GTK, so the reference from creation keeps this one
            // alive until its answer and is given up here.
            g_object_unref(d);
          }),
          nullptr);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
    std::optional<std::vector<std::filesystem::path>> chosen = co_await rx.recv();
    if (!chosen) co_return fail("dialog: closed");
    co_return std::move(*chosen);
  }

  boost::asio::awaitable<Result<>> copy_text(std::string text) override {
    return copy_to_clipboard(std::move(text));
  }

  // The desktop's default application is chosen by URI, so the path is converted first; this also
  // escapes special characters.
  Result<> open(const std::string& path) override {
    GFile* file = g_file_new_for_path(path.c_str());
    gchar* uri = g_file_get_uri(file);
    g_object_unref(file);
    GError* error = nullptr;
    const bool ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_free(uri);
    if (!ok) return fail(take_error(error, "cannot open"));
    return {};
  }

  // Asks the desktop's file manager over the session bus to show the item within its folder. The
  // call is synchronous and holds the calling thread until the reply, for at most 5000 ms.
  Result<> reveal(const std::string& path) override {
    GFile* file = g_file_new_for_path(path.c_str());
    gchar* uri = g_file_get_uri(file);
    g_object_unref(file);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
      g_free(uri);
      return fail(take_error(error, "no session bus"));
    }
    // The array ends with a null pointer because the "^as" part of the format reads strings up to
    // it.
    const gchar* uris[] = {uri, nullptr};
    // The new variant is floating and is consumed by the call, so it is not freed here.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_free(uri);
    g_object_unref(bus);
    if (reply == nullptr) return fail(take_error(error, "cannot reveal"));
    g_variant_unref(reply);
    return {};
  }

  // The status is stored before the loop is told to stop, so that run finds it once the loop has
  // ended.
  void quit(int status) override {
    post_main([this, status] {
      exit_status_ = status;
      g_application_quit(G_APPLICATION(app_));
    });
  }

 private:
  // The main window "main", hidden, with its web view (not loaded yet).
  void create_main_window() {
    window_ = gtk_application_window_new(app_);
    gtk_window_set_title(GTK_WINDOW(window_), "KORVEXA");
    gtk_window_set_default_size(GTK_WINDOW(window_), 1200, 800);
    GdkGeometry geometry{};
    geometry.min_width = 380;
    geometry.min_height = 560;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_window_set_icon_name(GTK_WINDOW(window_), "network-transmit-receive");
    gtk_widget_set_name(window_, "main");
    // The view may call back before the engine exists; on_call answers such calls itself.
    view_ = std::make_unique<WebView>(
        [this](std::string cmd, json::Value args, WebView::Done done) {
          on_call(std::move(cmd), std::move(args), std::move(done));
        },
        automation_);
    if (automation_) allow_automation();
    gtk_container_add(GTK_CONTAINER(window_), view_->widget());
    gtk_widget_show(view_->widget());
    // GTK can destroy the window while posted work is still waiting. Clearing both members here is
    // what makes the null checks elsewhere hold.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* self = static_cast<Desktop*>(data);
                       self->window_ = nullptr;
                       self->view_.reset();
                     }),
                     this);
  }

  // A WebDriver session drives the main window's view: the only browsing
  // context the program has.
  void allow_automation() {
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data) {
    log::target("korvexa").info("automation: session started");
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "korvexa");
    webkit_automation_session_set_application_info(session, info);
    // The session keeps its own reference, so the one from creation is dropped.
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
  }

  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<Desktop*>(data);
    // After the window is destroyed there is no view to hand out, and null tells WebKit so.
    if (!self->view_) return nullptr;
    return WEBKIT_WEB_VIEW(self->view_->widget());
  }

  void on_call(std::string cmd, json::Value args, WebView::Done done) {
    // engine_ is empty until setup_app has started it, so an early call is rejected with
    // "not-ready" instead of reading an empty optional.
    if (!engine_) {
      done(false, "not-ready");
      return;
    }
    answer_call(*engine_, *this, std::move(cmd), std::move(args), std::move(done));
  }

  // The order matters: the engine comes first because the tray handler, the background tasks and
  // on_delete all use it, and the page is loaded last. An error is returned to on_startup, which
  // ends the application.
  Result<> setup_app() {
    EngineConfig config = KX_TRY(engine_config(system_config_sources()));
    // Blocks the main thread until the engine has started or failed, so the steps below can rely
    // on it.
    engine_ = KX_TRY(rt::block_on(start_engine_blocking(std::move(config))));
    const Settings settings = engine_->settings();

    tray_ = TrayIcon::create(
        tray_labels(settings.language), settings.auto_receive,
        [this](std::string_view item) { tray_menu_handler(*engine_, *this, item); });
    // A missing tray icon is no setup failure. It is remembered in tray_exists_, which later
    // affects closing and starting minimized.
    if (Result<> icon = tray_->show_icon(); icon) {
      tray_exists_ = true;
    } else {
      log::target("korvexa").warn("tray: {}", icon.error().code);
    }

    spawn_background_tasks(*this, *engine_);
    if (window_ == nullptr) return {};
    // Connected only now because on_delete reads the engine's settings.
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    view_->load();
    // Starting minimized is honoured only with a tray icon, which gives the user a way back to the
    // hidden window.
    if (!(tray_exists_ && settings.start_minimized)) gtk_widget_show(window_);
    return {};
  }

  // Wraps the plain Engine::start call in a coroutine, the form rt::block_on is given here.
  static boost::asio::awaitable<Result<Engine>> start_engine_blocking(EngineConfig config) {
    co_return Engine::start(std::move(config));
  }

  // Returning TRUE stops GTK from destroying the window, so the page stays loaded while hidden.
  // FALSE lets the destruction go ahead, and the "destroy" handler then clears the members.
  static gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer data) {
    auto* self = static_cast<Desktop*>(data);
    if (!close_hides(self->tray_exists_, self->engine_->settings())) return FALSE;
    gtk_widget_hide(window);
    return TRUE;
  }

  // GApplication emits startup in the first instance only, before its first activation, so the
  // window and engine are created once.
  static void on_startup(GApplication*, gpointer data) {
    auto* self = static_cast<Desktop*>(data);
    self->create_main_window();
    if (Result<> r = self->setup_app(); !r) {
      std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                   r.error().code.c_str());
      self->setup_failed_ = true;
      // The "destroy" handler runs within this call and resets window_ and view_.
      if (self->window_ != nullptr) gtk_widget_destroy(self->window_);
      g_application_quit(G_APPLICATION(self->app_));
    }
  }

  static void on_activate(GApplication*, gpointer data) {
    auto* self = static_cast<Desktop*>(data);
    // The first activation is this launch's own; later ones come from a
    // second launch, which hands over to this instance and ends.
    if (self->activations_++ == 0 || self->setup_failed_) return;
    self->show_main_window();
  }

  static void on_action_show(GSimpleAction*, GVariant*, gpointer data) {
    static_cast<Desktop*>(data)->show_main_window();
  }

  // The same as the window's close button.
  static void on_action_close(GSimpleAction*, GVariant*, gpointer data) {
    auto* self = static_cast<Desktop*>(data);
    // Sends a delete-event, so on_delete decides between hiding and closing here too.
    if (self->window_ != nullptr) gtk_window_close(GTK_WINDOW(self->window_));
  }

  static void on_action_quit(GSimpleAction*, GVariant*, gpointer data) {
    static_cast<Desktop*>(data)->quit(0);
  }

  GtkApplication* app_ = nullptr;
  // Not owned here: GTK holds the toplevel window. Null before startup and after the window is
  // destroyed.
  GtkWidget* window_ = nullptr;
  std::unique_ptr<WebView> view_;
  std::unique_ptr<TrayIcon> tray_;
  bool tray_exists_ = false;
  std::optional<Engine> engine_;
  XdgAutostart autostart_;
  bool automation_ = false;
  bool setup_failed_ = false;
  int activations_ = 0;
  // Empty unless quit was called; run then falls back to the status of GApplication.
  std::optional<int> exit_status_;
};

}  // namespace

int run_desktop(int argc, char** argv) {
  // Automation (a WebDriver session driving the window, for the end-to-end
  // tests) only when KORVEXA_AUTOMATION=1. Otherwise a start that asks for
  // it (the driver's inspector address, its flag) runs without: no remote
  // inspector listens and no session can drive the window.
  const char* wanted = g_getenv("KORVEXA_AUTOMATION");
  const bool automation = wanted != nullptr && std::strcmp(wanted, "1") == 0;
  bool asked = g_getenv("WEBKIT_INSPECTOR_SERVER") != nullptr ||
               g_getenv("WEBKIT_INSPECTOR_HTTP_SERVER") != nullptr;
  int kept = argc > 0 ? 1 : 0;
  // Removes the flag by moving the kept arguments down in place, with the program name staying
  // first. For example, {korvexa, --automation, x} becomes {korvexa, x} and argc goes from 3 to 2.
  for (int i = kept; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0)
      asked = true;
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  // Restores the null pointer that ends argv, now at the shorter length.
  argv[argc] = nullptr;
  // The variables must be gone before a web view is created, since WebKit reads them from the
  // environment.
  if (!automation && asked) {
    g_unsetenv("WEBKIT_INSPECTOR_SERVER");
    g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    std::fprintf(stderr, "KORVEXA: automation refused: KORVEXA_AUTOMATION is not 1\n");
  }
  // The checking variant returns false without a display, where gtk_init would end the process
  // itself, so the message and status stay under this program's control.
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "KORVEXA could not start: cannot open display\n");
    return 1;
  }
  // Lives until the process ends: the engine's detached tasks hold on to it.
  auto* desktop = new Desktop(automation);
  return desktop->run(argc, argv);
}

}  // namespace korvexa::shell::platform
