// Halvoran on Linux: one GTK window with a WebKit web view onto the company's web
// application, or the built-in start page when no address is known.
//
// Threads: everything runs on the GTK main thread (the web view's callbacks, the
// instance socket's watch and the signal handlers arrive through its main loop), so the
// app's state needs no locks.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <glib-unix.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "app/core/account.h"
#include "app/core/applog.h"
#include "app/core/icon.h"
#include "app/core/links.h"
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
// What a second start sends the first over the instance socket.
constexpr char kRaise[] = "raise\n";
// Menu command ids, as the window's menu numbers them.
enum Command { kChangeAddress = 16, kSetUp = 32 };

struct App {
  std::optional<fs::path> appData;
  fs::path programFolder;
  bool setupBeside = false;
  AppLog log{std::nullopt};
  std::string address;

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool startPage = false;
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

bool setupBeside(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / kSetupProgram, ec) && fs::is_regular_file(folder / "package" / "agent.json", ec);
}

void box(const std::string& text) {
  GtkWidget* d = gtk_message_dialog_new(app.window ? GTK_WINDOW(app.window) : nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                        GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(d), "Halvoran");
  gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
}

// Hands an address the checks accepted to the desktop's default handler; the address
// travels as its own argument.
void shellOpen(const std::string& address) {
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(address.c_str()), nullptr};
  GError* err = nullptr;
  if (!g_spawn_async(nullptr, argv, nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                     nullptr, nullptr, nullptr, &err)) {
    app.log.logf("could not open %s: %v", address, std::string(err->message));
    g_error_free(err);
  }
}

void runSetup() {
  if (!app.setupBeside) return;
  std::string program = (app.programFolder / kSetupProgram).string();
  gchar* argv[] = {const_cast<gchar*>(program.c_str()), nullptr};
  GError* err = nullptr;
  if (!g_spawn_async(app.programFolder.c_str(), argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &err)) {
    std::string why = err->message;
    g_error_free(err);
    app.log.logf("setup did not start: %v", why);
    box("Halvoran Setup did not start: " + why);
  }
}

void addScript(const std::string& source) {
  if (source.empty()) return;
  WebKitUserScript* s = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(app.content, s);
  webkit_user_script_unref(s);
}

void showStart() {
  if (!app.view) return;
  app.startPage = true;
  webkit_web_view_load_html(app.view, startPageHtml(app.setupBeside).c_str(), "about:blank");
}

void sayOnPage(const std::string& text) {
  std::string js = "if (window.__halvoranSay) window.__halvoranSay(" + jsString(text) + ");";
  webkit_web_view_evaluate_javascript(app.view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void onStartRequest(const StartRequest& r) {
  if (r.kind == StartRequest::Kind::Setup) {
    runSetup();
    return;
  }
  auto choice = takeStartPageAddress(app.appData, r.text, app.log);
  if (!choice) {
    sayOnPage(choice.error().text());
    return;
  }
  app.address = choice->keep;
  addScript(computerScript(pageOrigin(choice->keep), computerName()));
  app.startPage = false;
  webkit_web_view_load_uri(app.view, choice->open.c_str());
}

// A message from a page: an address to open elsewhere, or (only from the start page while
// it shows) one of the start page's requests. Everything else is ignored.
void onMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* v = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(v)) return;
  gchar* raw = jsc_value_to_string(v);
  std::string text = raw;
  g_free(raw);
  if (auto open = openRequest(text)) {
    shellOpen(*open);
    return;
  }
  const gchar* uri = webkit_web_view_get_uri(app.view);
  if (!app.startPage || !uri || std::strcmp(uri, "about:blank") != 0) return;
  if (auto r = startRequest(text)) onStartRequest(*r);
}

// Navigations: a new window or a followed link to another origin goes to the default
// handler (the link script catches most before they get here); file:, javascript: and
// other schemes are never followed.
gboolean onDecide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  bool followedLink = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  bool leaves = !app.address.empty() && pageOrigin(uri) != pageOrigin(app.address);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || (followedLink && leaves) || !navigationAllowed(uri)) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || followedLink) {
      if (auto open = externalOK(uri)) shellOpen(*open);
    }
    if (!navigationAllowed(uri)) app.log.logf("did not follow %s", uri.substr(0, uri.find(':')) + ":...");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  if (auto open = externalOK(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)))) shellOpen(*open);
  return nullptr;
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
  if (GPOINTER_TO_INT(command) == kChangeAddress) showStart();
  if (GPOINTER_TO_INT(command) == kSetUp) runSetup();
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

void restorePlacement() {
  gtk_window_set_default_size(GTK_WINDOW(app.window), kDefaultWidth, kDefaultHeight);
  auto p = app.appData ? readPlacement(*app.appData) : std::nullopt;
  if (!p) return;
  gtk_window_move(GTK_WINDOW(app.window), p->X, p->Y);
  gtk_window_set_default_size(GTK_WINDOW(app.window), p->W, p->H);
  app.normal = *p;
  if (p->Max) gtk_window_maximize(GTK_WINDOW(app.window));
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
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", app.content, nullptr));
  WebKitSettings* s = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(s, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(s, TRUE);
  webkit_settings_set_enable_back_forward_navigation_gestures(s, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecide), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(onCreate), nullptr);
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
  app.setupBeside = setupBeside(app.programFolder);
  app.address = chooseAccount(app.appData, app.programFolder);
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
  addScript(linkScript("function (t) { window.webkit.messageHandlers.halvoran.postMessage(t); }"));
  addScript(computerScript(pageOrigin(app.address), computerName()));
  gtk_widget_show_all(app.window);

  if (!app.address.empty()) {
    app.startPage = false;
    webkit_web_view_load_uri(app.view, app.address.c_str());
    app.log.logf("started on %s", app.address);
  } else {
    showStart();
    app.log.logf("started on the start page (no company address yet; setup beside: %v)", app.setupBeside);
  }
  gtk_main();
  if (app.instanceFd >= 0 && app.appData) ::unlink((*app.appData / "instance.sock").c_str());
  return 0;
}

}  // namespace
}  // namespace quor::app

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  return quor::app::run();
}
