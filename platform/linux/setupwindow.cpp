// The setup window on Linux: a GTK 3 window with the same fields, boxes, texts and
// places as the Windows one (a fixed layout in 96-DPI units), Enter pressing the default
// button and Tab moving between the controls. Message boxes, the elevated relaunch
// (pkexec) and opening addresses (xdg-open).
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>

#include "common/gofmt.h"
#include "platform/setupwindow.h"

extern char** environ;

namespace quor::platform {
namespace {

// The body in 9 point and the heading in 14 point weight 600, as on Windows.
constexpr const char* kCss =
    "* { font-size: 9pt; }"
    "window, .setup { background-color: #ffffff; }"
    "label { color: rgb(32, 36, 48); }"
    ".setup-heading { font-size: 14pt; font-weight: 600; }";

// The static local runs gtk_init_check once per process and keeps its answer, so a first failure
// is final and later calls don't try again. Both runSetupWindow and setupMessage must pass through
// here before they create a widget.
bool gtkReady() {
  static const bool ok = gtk_init_check(nullptr, nullptr);
  return ok;
}

class GtkSetupWindow final : public SetupWindow {
 public:
  GtkSetupWindow(const SetupWindowSpec& spec, const SetupHandlers& handlers)
      : spec_(spec), handlers_(handlers), alive_(std::make_shared<std::atomic<bool>>(true)) {}
  // Callbacks queued by wake can outlive this object, for instance until gtk_dialog_run in
  // setupMessage runs a new main loop. Clearing the shared flag makes them skip the dead pointer.
  // The close timer holds a bare this with no such flag, so it has to be removed here.
  ~GtkSetupWindow() override {
    *alive_ = false;
    if (timer_) g_source_remove(timer_);
  }

  Result<void> build();
  void run() { gtk_main(); }

  // Looks the id up as a field first, then as the status line (0), then as a button. Check boxes
  // are GTK buttons too, so they give their label. An unknown id gives an empty string.
  std::string text(int id) override {
    if (auto* e = entry(id)) return gtk_entry_get_text(e);
    if (id == 0) return gtk_label_get_text(GTK_LABEL(status_));
    auto it = widgets_.find(id);
    if (it != widgets_.end() && GTK_IS_BUTTON(it->second)) return gtk_button_get_label(GTK_BUTTON(it->second));
    return "";
  }
  void setText(int id, const std::string& text) override {
    if (auto* e = entry(id)) return gtk_entry_set_text(e, text.c_str());
    if (id == 0) return gtk_label_set_text(GTK_LABEL(status_), text.c_str());
    auto it = widgets_.find(id);
    if (it != widgets_.end() && GTK_IS_BUTTON(it->second)) gtk_button_set_label(GTK_BUTTON(it->second), text.c_str());
  }
  // A plain push button is not a toggle button, so its id gives false, as an unknown id does.
  bool ticked(int box) override {
    auto it = widgets_.find(box);
    return it != widgets_.end() && GTK_IS_TOGGLE_BUTTON(it->second) &&
           gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(it->second));
  }
  void enable(int id, bool on) override {
    if (auto it = widgets_.find(id); it != widgets_.end()) gtk_widget_set_sensitive(it->second, on);
  }
  void focus(int id) override {
    if (auto it = widgets_.find(id); it != widgets_.end()) gtk_widget_grab_focus(it->second);
  }
  // A second call replaces the pending timer, so the delay counts from the latest call.
  void startCloseTimer(std::chrono::milliseconds after) override {
    if (timer_) g_source_remove(timer_);
    timer_ = g_timeout_add(static_cast<guint>(after.count()), &GtkSetupWindow::onTimer, this);
  }
  // Destroying the window emits "destroy", where onDestroy clears window_ and ends the main loop,
  // so a second close does nothing. This path does not emit "delete-event", so mayClose is not
  // asked.
  void close() override {
    if (window_) gtk_widget_destroy(window_);
  }
  // Queues onWake to run from the GTK main loop instead of calling it here. The token pairs the
  // window pointer with a share of the alive flag, which stays readable after the window is gone.
  // Each call queues its own callback; calls are not merged.
  void wake() override {
    auto* token = new std::pair<std::shared_ptr<std::atomic<bool>>, GtkSetupWindow*>(alive_, this);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* t = static_cast<std::pair<std::shared_ptr<std::atomic<bool>>, GtkSetupWindow*>*>(p);
          // The flag must be tested first: once it is false, t->second points to a destroyed
          // window.
          if (*t->first && t->second->handlers_.onWake) t->second->handlers_.onWake(*t->second);
          return G_SOURCE_REMOVE;
        },
        token, [](gpointer p) { delete static_cast<std::pair<std::shared_ptr<std::atomic<bool>>, GtkSetupWindow*>*>(p); });
  }

 private:
  GtkEntry* entry(int id) {
    auto it = widgets_.find(id);
    return it != widgets_.end() && GTK_IS_ENTRY(it->second) ? GTK_ENTRY(it->second) : nullptr;
  }
  // Places the label in fixed_ at the common left edge, so build must create fixed_ before the
  // first call.
  GtkWidget* label(const std::string& text, int top, int height, int width, bool wrap) {
    GtkWidget* l = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(l), 0);
    gtk_label_set_yalign(GTK_LABEL(l), 0);
    if (wrap) {
      gtk_label_set_line_wrap(GTK_LABEL(l), TRUE);
      // Without this limit, the natural width of a wrapped label follows its text and could exceed
      // the layout. With one character as the limit, the size request below decides the width.
      gtk_label_set_max_width_chars(GTK_LABEL(l), 1);
    }
    gtk_widget_set_size_request(l, width, height);
    gtk_fixed_put(GTK_FIXED(fixed_), l, spec_.left, top);
    return l;
  }
  static gboolean onTimer(gpointer self) {
    auto* w = static_cast<GtkSetupWindow*>(self);
    // Returning G_SOURCE_REMOVE ends this source, so its id must be forgotten first; otherwise the
    // destructor or startCloseTimer would remove a source that no longer exists.
    w->timer_ = 0;
    w->close();
    return G_SOURCE_REMOVE;
  }
  static void onButton(GtkButton* b, gpointer self) {
    auto* w = static_cast<GtkSetupWindow*>(self);
    int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(b), "setup-id"));
    if (w->handlers_.onCommand) w->handlers_.onCommand(*w, id);
  }
  // TRUE tells GTK the event is handled and keeps the window open; FALSE lets GTK destroy it,
  // which leads to onDestroy. With no mayClose handler the window may close.
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<GtkSetupWindow*>(self);
    return w->handlers_.mayClose && !w->handlers_.mayClose() ? TRUE : FALSE;
  }
  static void onDestroy(GtkWidget*, gpointer self) {
    static_cast<GtkSetupWindow*>(self)->window_ = nullptr;
    gtk_main_quit();
  }
  // The code field takes letters as capitals, as the Windows field does.
  static void onUpperInsert(GtkEditable* e, gchar* text, gint len, gint* pos, gpointer) {
    // The capitals can take a different number of bytes than the input, as when "ß" becomes "SS",
    // so the insert below passes -1 and lets GTK measure the new string.
    gchar* upper = g_utf8_strup(text, len);
    // The nested insert emits "insert-text" again; without the block this handler would call
    // itself without end.
    g_signal_handlers_block_by_func(e, reinterpret_cast<gpointer>(&onUpperInsert), nullptr);
    gtk_editable_insert_text(e, upper, -1, pos);
    g_signal_handlers_unblock_by_func(e, reinterpret_cast<gpointer>(&onUpperInsert), nullptr);
    // Stops the original insert, which would add the typed letters after the capitals: "ab" would
    // give "ABab". The nested insert has already moved pos past the new text.
    g_signal_stop_emission_by_name(e, "insert-text");
    g_free(upper);
  }

  // Spec and handlers are held by reference, so the caller must keep both alive as long as the
  // window object.
  const SetupWindowSpec& spec_;
  const SetupHandlers& handlers_;
  std::shared_ptr<std::atomic<bool>> alive_;
  // Null until build creates the window, and again once GTK has destroyed it.
  GtkWidget* window_ = nullptr;
  GtkWidget* fixed_ = nullptr;
  GtkWidget* status_ = nullptr;
  // Fields, boxes, buttons and the status line (0) share one id space; a repeated id would replace
  // the earlier widget here, though it would stay on screen.
  std::map<int, GtkWidget*> widgets_;
  // Zero means that no close timer is pending.
  guint timer_ = 0;
};

// Creates the widgets from the spec in order, and Tab order follows from that. The default button
// and the focus are set last, when every widget has its place in the window.
Result<void> GtkSetupWindow::build() {
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The screen keeps its own reference to the provider, so ours can go.
  g_object_unref(css);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window_) return fail("gtk_window_new failed");
  gtk_window_set_title(GTK_WINDOW(window_), spec_.caption.c_str());
  gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_window_set_default_size(GTK_WINDOW(window_), spec_.clientWidth, spec_.clientHeight);
  if (!spec_.icon.empty()) gtk_window_set_icon_from_file(GTK_WINDOW(window_), spec_.icon.c_str(), nullptr);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkSetupWindow::onDelete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkSetupWindow::onDestroy), this);

  fixed_ = gtk_fixed_new();
  gtk_widget_set_size_request(fixed_, spec_.clientWidth, spec_.clientHeight);
  gtk_container_add(GTK_CONTAINER(window_), fixed_);

  GtkWidget* heading = label(spec_.heading, spec_.headingTop, spec_.headingHeight, spec_.width, false);
  gtk_style_context_add_class(gtk_widget_get_style_context(heading), "setup-heading");
  label(spec_.intro, spec_.introTop, spec_.introHeight, spec_.width, true);
  for (const auto& f : spec_.fields) {
    label(f.label, f.labelTop, 18, f.width, false);
    GtkWidget* e = gtk_entry_new();
    gtk_entry_set_placeholder_text(GTK_ENTRY(e), f.cue.c_str());
    gtk_entry_set_text(GTK_ENTRY(e), f.text.c_str());
    // Zero or less leaves the length unlimited. GTK cuts a preset text that is longer than the
    // limit.
    if (f.maxChars > 0) gtk_entry_set_max_length(GTK_ENTRY(e), f.maxChars);
    gtk_entry_set_activates_default(GTK_ENTRY(e), TRUE);
    // Connected after the preset text is set, so f.text goes in as given and only later inserts
    // become capitals.
    if (f.upperCase) g_signal_connect(e, "insert-text", G_CALLBACK(&GtkSetupWindow::onUpperInsert), nullptr);
    gtk_widget_set_name(e, ("setup-field-" + std::to_string(f.id)).c_str());
    gtk_widget_set_size_request(e, f.width, f.height);
    gtk_fixed_put(GTK_FIXED(fixed_), e, spec_.left, f.top);
    widgets_[f.id] = e;
  }
  for (const auto& b : spec_.boxes) {
    GtkWidget* c = gtk_check_button_new_with_label(b.text.c_str());
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(c), b.ticked);
    // The child of a labelled check button is its label, which gets the same wrapping and width
    // limit as in label().
    GtkWidget* inner = gtk_bin_get_child(GTK_BIN(c));
    gtk_label_set_line_wrap(GTK_LABEL(inner), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(inner), 1);
    gtk_widget_set_size_request(c, spec_.width, b.height);
    gtk_fixed_put(GTK_FIXED(fixed_), c, spec_.left, b.top);
    // Keeps a hidden box out of gtk_widget_show_all below, which would otherwise show it.
    gtk_widget_set_no_show_all(c, !b.visible);
    widgets_[b.id] = c;
  }
  status_ = label(spec_.status, spec_.statusTop, spec_.statusHeight, spec_.width, true);
  gtk_widget_set_name(status_, "setup-status");
  // Lets enable and focus reach the status line through the map; text and setText handle 0 on
  // their own.
  widgets_[0] = status_;
  GtkWidget* defaultButton = nullptr;
  for (const auto& b : spec_.buttons) {
    GtkWidget* w = gtk_button_new_with_label(b.text.c_str());
    g_object_set_data(G_OBJECT(w), "setup-id", GINT_TO_POINTER(b.id));
    g_signal_connect(w, "clicked", G_CALLBACK(&GtkSetupWindow::onButton), this);
    gtk_widget_set_size_request(w, spec_.buttonWidth, spec_.buttonHeight);
    gtk_fixed_put(GTK_FIXED(fixed_), w, b.left, spec_.buttonTop);
    gtk_widget_set_can_default(w, TRUE);
    // If several buttons are marked as default, the last one wins.
    if (b.isDefault) defaultButton = w;
    widgets_[b.id] = w;
  }
  gtk_widget_show_all(window_);
  // Works only on a widget that can be the default and already sits in a window, hence after the
  // loop.
  if (defaultButton) gtk_widget_grab_default(defaultButton);
  if (!spec_.fields.empty()) gtk_widget_grab_focus(widgets_[spec_.fields.front().id]);
  return {};
}

// Starts argv[0], looked up in PATH, with this process's environment; argv must not be empty. With
// wait the result is the child's exit code, without it 0 as soon as the child has started.
Result<int> spawnWait(const std::vector<std::string>& argv, bool wait) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  // posix_spawnp returns its error code instead of setting errno, so rc is what gets reported.
  if (rc != 0) return fail(Error::fromErrno(rc, "start", argv[0]));
  if (!wait) {
    // A second child reaps nothing: the opener is left to run on its own.
    return 0;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return fail(Error::fromErrno(errno, "wait", argv[0]));
  // A child that exits with 3 gives 3; one killed by a signal has no exit code and gives 1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

// Blocks until the window is destroyed. The window object lives on this stack frame, so handlers
// must not keep the reference they are given.
Result<void> runSetupWindow(const SetupWindowSpec& spec, const SetupHandlers& handlers) {
  if (!gtkReady()) return fail("gtk_init: no display");
  GtkSetupWindow w(spec, handlers);
  if (auto ok = w.build(); !ok) return ok;
  w.run();
  return {};
}

// Goes to stderr first, so the text is not lost when there is no display.
void setupMessage(const std::string& text, bool error) {
  std::fprintf(stderr, "%s\n", text.c_str());
  if (!gtkReady()) return;
  // The text is passed as an argument to "%s", so a percent sign in it is not read as a format.
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_WARNING,
                                        GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(d), "Halvoran Setup");
  gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
}

// Waits for the program to end and gives its exit code; the optional is filled on every success.
Result<std::optional<int>> runElevated(const std::filesystem::path& program, const std::vector<std::string>& args) {
  // pkexec clears the environment: the display and its key go along as arguments of env.
  std::vector<std::string> argv = {"pkexec", "env"};
  // Unset variables are left out. With only DISPLAY set to :0 the command becomes pkexec env
  // DISPLAY=:0, then the program and its arguments.
  for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"}) {
    if (const char* v = std::getenv(name)) argv.push_back(std::string(name) + "=" + v);
  }
  argv.push_back(program.string());
  argv.insert(argv.end(), args.begin(), args.end());
  auto rc = spawnWait(argv, true);
  if (!rc) return fail(rc.error());
  // pkexec: 126 the person refused, 127 not authorised.
  if (*rc == 126 || *rc == 127) return fail(gofmt("pkexec refused (%d)", *rc));
  return std::optional<int>(*rc);
}

// Success means that xdg-open was started, not that the address was opened.
Result<void> openWithShell(const std::string& address) {
  if (auto r = startDetached("xdg-open", {address}); !r) return r;
  return {};
}

Result<void> startDetached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto rc = spawnWait(argv, false);
  if (!rc) return fail(rc.error());
  return {};
}

std::string appPath(const std::string&) { return ""; }
std::string currentUserSid() { return ""; }
std::filesystem::path programFilesDir() { return "/opt"; }

}  // namespace quor::platform
