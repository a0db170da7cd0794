// Halvoran on Linux: one GTK window with a WebKit web view onto the company's web
// application, or the built-in start page when no address is known.
//
// Threads: everything runs on the GTK main thread (the web view's callbacks, the
// instance socket's watch and the signal handlers arrive through its main loop), so the
// app's state needs no locks.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <glib-unix.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/account.h"
#include "app/core/applog.h"
#include "app/core/controller.h"
#include "app/core/icon.h"
#include "app/core/placement.h"
#include "app/core/startpage.h"

namespace quor::app {
namespace {

namespace fs = std::filesystem;

// The setup program and its package, beside this program when the app may set the
// computer up.
constexpr const char* kSetupProgram = "HalvoranSetup";
// The name of the page's message channel (window.webkit.messageHandlers.<name>).
constexpr const char* kChannel = "halvoran";
// The company's cookies, in the app data folder.
constexpr const char* kCookieFile = "cookies.sqlite";
// What a second start sends the first over the instance socket.
constexpr char kRaise[] = "raise\n";
// Menu command ids, as the window's menu numbers them.
enum Command { kChangeAddress = 16, kSetUp = 32 };

struct App {
  std::optional<fs::path> appData;
  fs::path programFolder;
  bool setupBeside = false;
  AppLog log{std::nullopt};

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::unique_ptr<Controller> controller;
  bool fullscreen = false;
  bool maximized = false;
  Placement normal{};  // the last unmaximised, not-full-screen place
  int instanceFd = -1;
};

App app;

std::optional<fs::path> appDataFolder() {
  fs::path base;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    base = fs::path(h) / ".local/share";
  } else {
    return std::nullopt;
  }
  fs::path dir = base / "Halvoran";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir)) return std::nullopt;
  fs::permissions(dir, fs::perms::owner_all, ec);
  return dir;
}

void box(const std::string& text) {
  GtkWidget* d = gtk_message_dialog_new(app.window ? GTK_WINDOW(app.window) : nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                        GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(d), "Halvoran");
  gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
}

// Starts a program with its arguments, each its own; an error's text, or empty.
std::string spawn(const char* folder, std::vector<std::string> args, GSpawnFlags flags) {
  std::vector<gchar*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  GError* err = nullptr;
  if (g_spawn_async(folder, argv.data(), nullptr, flags, nullptr, nullptr, nullptr, &err)) return "";
  std::string why = err->message;
  g_error_free(err);
  return why;
}

// The desktop around the app: xdg-open for addresses, the setup program beside it.
class GtkShell final : public Shell {
 public:
  std::string open(const std::string& address) override {
    return spawn(nullptr, {"xdg-open", address},
                 static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL));
  }
  std::string startSetup() override {
    return spawn(app.programFolder.c_str(), {(app.programFolder / kSetupProgram).string()}, G_SPAWN_DEFAULT);
  }
  void box(const std::string& text) override { quor::app::box(text); }
};

// The WebKit view's calls.
class GtkView final : public WebView {
 public:
  void navigate(const std::string& address) override { webkit_web_view_load_uri(app.view, address.c_str()); }
  void showPage(const std::string& html) override { webkit_web_view_load_html(app.view, html.c_str(), "about:blank"); }
  void runScript(const std::string& script) override {
    webkit_web_view_evaluate_javascript(app.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  uint64_t addDocumentScript(const std::string& source) override {
    WebKitUserScript* s = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(app.content, s);
    scripts_[++last_] = s;
    return last_;
  }
  void removeDocumentScript(uint64_t id) override {
    auto it = scripts_.find(id);
    if (it == scripts_.end()) return;
    webkit_user_content_manager_remove_script(app.content, it->second);
    webkit_user_script_unref(it->second);
    scripts_.erase(it);
  }

 private:
  std::map<uint64_t, WebKitUserScript*> scripts_;
  uint64_t last_ = 0;
};

// A message from a page, with the address of the view's document (the start page's is
// about:blank).
void onMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* v = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(v)) return;
  gchar* raw = jsc_value_to_string(v);
  std::string text = raw;
  g_free(raw);
  const gchar* uri = webkit_web_view_get_uri(app.view);
  app.controller->onMessage(text, uri ? uri : "");
}

// Navigations of the view and its frames, and new windows: the controller decides; a new
// window is never opened.
gboolean onDecide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    app.controller->onNewWindow(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  bool followedLink = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (app.controller->allowNavigation(Navigation{uri, followedLink})) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  app.controller->onNewWindow(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  return nullptr;
}

// The view's own document begins to change (a followed navigation, the back button, a
// dropped link).
void onLoad(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_STARTED) return;
  const gchar* uri = webkit_web_view_get_uri(view);
  app.controller->pageChanging(uri ? uri : "");
}

// Clipboard reading is asked of the app for the view's document; other requests keep
// WebKit's own answer.
gboolean onPermission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  if (!WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return FALSE;
  const gchar* uri = webkit_web_view_get_uri(view);
  if (app.controller->onPermission(PermissionKind::kClipboardRead, uri ? uri : "") == PermissionAnswer::kAllow) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

// The normal place follows the window while it is neither maximised nor full screen, so
// that closing from either keeps the place from before.
void notePlace() {
  if (app.fullscreen || app.maximized || !app.window) return;
  gint x, y, width, height;
  gtk_window_get_position(GTK_WINDOW(app.window), &x, &y);
  gtk_window_get_size(GTK_WINDOW(app.window), &width, &height);
  app.normal = Placement{x, y, width, height, false};
}

gboolean onConfigure(GtkWidget*, GdkEvent*, gpointer) {
  notePlace();
  return FALSE;
}

void savePlacement() {
  if (!app.appData) return;
  notePlace();
  Placement p = app.normal;
  p.Max = app.maximized;
  if (p.W >= kMinWidth && p.H >= kMinHeight) (void)writePlacement(*app.appData, p);
}

gboolean onWindowState(GtkWidget*, GdkEventWindowState* e, gpointer) {
  app.fullscreen = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  app.maximized = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

void quit() {
  savePlacement();
  gtk_main_quit();
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer) {
  quit();
  return TRUE;
}

gboolean onTerminate(gpointer) {
  quit();
  return G_SOURCE_REMOVE;
}

void present() {
  if (!app.window) return;
  gtk_window_deiconify(GTK_WINDOW(app.window));
  gtk_window_present(GTK_WINDOW(app.window));
}

gboolean onInstance(gint fd, GIOCondition, gpointer) {
  int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return G_SOURCE_CONTINUE;
  // The other start writes its line right after connecting; wait for it a moment.
  timeval wait{1, 0};
  ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char buf[16] = {};
  ssize_t n = ::recv(c, buf, sizeof buf - 1, MSG_WAITALL);
  ::close(c);
  if (n > 0 && std::string_view(buf, static_cast<size_t>(n)) == kRaise) {
    app.log.line("another start: showing this window");
    present();
  }
  return G_SOURCE_CONTINUE;
}

// One app per user: a lock on "instance.lock" in the app data folder, held for the life of
// the process, and the instance socket beside it. true: this process is the first and
// listens; false: another runs and has been asked to show its window.
bool firstInstance() {
  if (!app.appData) return true;
  std::string path = (*app.appData / "instance.sock").string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return true;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  int lock = ::open((*app.appData / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock);
    // The first one may still be opening its socket: ask for a few moments.
    for (int i = 0; i < 50; ++i) {
      int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      bool sent = c >= 0 && ::connect(c, sa, sizeof addr) == 0 && ::send(c, kRaise, sizeof kRaise - 1, MSG_NOSIGNAL) > 0;
      if (c >= 0) ::close(c);
      if (sent) break;
      g_usleep(100 * 1000);
    }
    return false;
  }
  // This process holds the lock (kept open until exit); a socket file left by an app that
  // ended abruptly is replaced.
  ::unlink(path.c_str());
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l < 0 || ::bind(l, sa, sizeof addr) != 0 || ::listen(l, 4) != 0) {
    if (l >= 0) ::close(l);
    return true;
  }
  app.instanceFd = l;
  g_unix_fd_add(l, G_IO_IN, onInstance, nullptr);
  return true;
}

void setIcon() {
  if (!app.appData) return;
  constexpr int kSize = 64;
  auto px = iconRGBA(kSize);
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(px.data(), GDK_COLORSPACE_RGB, TRUE, 8, kSize, kSize, kSize * 4, nullptr, nullptr);
  std::string file = (*app.appData / "Halvoran.png").string();
  bool written = gdk_pixbuf_save(pb, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
  if (!written) return;
  std::error_code ec;
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, ec);
  gtk_window_set_icon_from_file(GTK_WINDOW(app.window), file.c_str(), nullptr);
}

void onMenu(GtkMenuItem*, gpointer command) {
  if (GPOINTER_TO_INT(command) == kChangeAddress) app.controller->showStart();
  if (GPOINTER_TO_INT(command) == kSetUp) app.controller->runSetup();
}

// The window's menu: "Change company address..." and, with setup beside,
// "Set up this computer...", behind a button in the title bar.
void addMenu() {
  GtkWidget* bar = gtk_header_bar_new();
  gtk_header_bar_set_title(GTK_HEADER_BAR(bar), "Halvoran");
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
  GtkWidget* menu = gtk_menu_new();
  auto item = [&](const char* label, Command c) {
    GtkWidget* i = gtk_menu_item_new_with_label(label);
    g_signal_connect(i, "activate", G_CALLBACK(onMenu), GINT_TO_POINTER(c));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), i);
  };
  item("Change company address...", kChangeAddress);
  if (app.setupBeside) item("Set up this computer...", kSetUp);
  gtk_widget_show_all(menu);
  GtkWidget* button = gtk_menu_button_new();
  gtk_menu_button_set_popup(GTK_MENU_BUTTON(button), menu);
  gtk_header_bar_pack_end(GTK_HEADER_BAR(bar), button);
  gtk_window_set_titlebar(GTK_WINDOW(app.window), bar);
}

// The monitors' rectangles, the first one first.
std::vector<Rect> monitors() {
  std::vector<Rect> out;
  GdkDisplay* d = gdk_display_get_default();
  for (int i = 0, n = d ? gdk_display_get_n_monitors(d) : 0; i < n; ++i) {
    GdkRectangle r{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(d, i), &r);
    out.push_back(Rect{r.x, r.y, r.width, r.height});
  }
  return out;
}

void restorePlacement() {
  gtk_window_set_default_size(GTK_WINDOW(app.window), kDefaultWidth, kDefaultHeight);
  auto p = app.appData ? rememberedPlace(*app.appData, monitors(), app.log) : std::nullopt;
  if (!p) return;
  gtk_window_move(GTK_WINDOW(app.window), p->X, p->Y);
  gtk_window_set_default_size(GTK_WINDOW(app.window), p->W, p->H);
  app.normal = *p;
  if (p->Max) gtk_window_maximize(GTK_WINDOW(app.window));
}

// Cookies are kept in the app data folder (owner only), so that a person's login to the
// company lasts from one start to the next; without the folder they live for this run.
void keepCookies(WebKitWebContext* ctx) {
  if (!app.appData) return;
  fs::path file = *app.appData / kCookieFile;
  // Made owner-only before the web view's own process opens it.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  }
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(ctx), file.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
}

WebKitWebView* makeView() {
  app.content = webkit_user_content_manager_new();
  g_signal_connect(app.content, (std::string("script-message-received::") + kChannel).c_str(), G_CALLBACK(onMessage), nullptr);
  webkit_user_content_manager_register_script_message_handler(app.content, kChannel);
  WebKitWebsiteDataManager* data = nullptr;
  if (app.appData) {
    std::string dir = (*app.appData / "webdata").string(), cache = (*app.appData / "webcache").string();
    data = webkit_website_data_manager_new("base-data-directory", dir.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  keepCookies(ctx);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", app.content, nullptr));
  WebKitSettings* s = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(s, FALSE);
  // Clipboard reading is a permission the controller gives the company's origin alone.
  webkit_settings_set_javascript_can_access_clipboard(s, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(s, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecide), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(onCreate), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoad), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(onPermission), nullptr);
  return view;
}

int run() {
  app.appData = appDataFolder();
  app.log = AppLog(app.appData);
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    box("Halvoran could not find itself: " + ec.message());
    return 1;
  }
  app.programFolder = self.parent_path();
  app.setupBeside = setupBeside(app.programFolder, kSetupProgram);
  std::string address = chooseAccount(app.appData, app.programFolder, app.log);
  if (!firstInstance()) return 0;

  app.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!app.window) {
    box("Halvoran could not open its window.");
    return 1;
  }
  gtk_window_set_title(GTK_WINDOW(app.window), "Halvoran");
  GdkGeometry g{};
  g.min_width = kMinWidth;
  g.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(app.window), nullptr, &g, GDK_HINT_MIN_SIZE);
  setIcon();
  addMenu();
  restorePlacement();
  g_signal_connect(app.window, "delete-event", G_CALLBACK(onDelete), nullptr);
  g_signal_connect(app.window, "configure-event", G_CALLBACK(onConfigure), nullptr);
  g_signal_connect(app.window, "window-state-event", G_CALLBACK(onWindowState), nullptr);
  g_unix_signal_add(SIGTERM, onTerminate, nullptr);
  g_unix_signal_add(SIGINT, onTerminate, nullptr);

  app.view = makeView();
  gtk_container_add(GTK_CONTAINER(app.window), GTK_WIDGET(app.view));
  gtk_widget_show_all(app.window);
  GtkView view;
  GtkShell shell;
  app.controller = std::make_unique<Controller>(
      ControllerSettings{app.appData, app.setupBeside, address,
                         "function (t) { window.webkit.messageHandlers.halvoran.postMessage(t); }"},
      app.log, view, shell);
  app.controller->start();
  gtk_main();
  app.controller.reset();
  if (app.instanceFd >= 0 && app.appData) ::unlink((*app.appData / "instance.sock").c_str());
  return 0;
}

}  // namespace
}  // namespace quor::app

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  return quor::app::run();
}
