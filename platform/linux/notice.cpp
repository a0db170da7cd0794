// The session notice on X11: four amber edge windows whose input shape is empty (clicks
// pass through), and the dark tab with the End button. All are override-redirect, so no
// window manager moves them or gives them the focus. One notice thread owns its own
// connection to the display and every window; show and hide queue a command and wake it.
// When the display goes away the thread ends; the next show starts a new one.
#include "common/log.h"
#include "common/sync.h"

#include <poll.h>
#include <unistd.h>

#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <utility>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/shape.h>

#include "platform/linux/xshared.h"
#include "platform/notice.h"

namespace quor::platform {
namespace {

using x11::Conn;

enum class Cmd { Place, Hide };

// The windows and drawing state; only the notice thread touches them.
struct Windows {
  explicit Windows(const Conn& conn) : c(conn) {}
  ~Windows() {
    if (!c || c.lost()) return;
    auto lk = x11::xftLock();
    if (draw) XftDrawDestroy(draw);
    for (Window w : edges)
      if (w) XDestroyWindow(c.d(), w);
    if (tab) XDestroyWindow(c.d(), tab);
    for (XftColor* col : {&bg, &endFill, &name, &endText}) x11::freeXftColour(c.d(), *col);
  }
  const Conn& c;
  Window tab = 0;
  Window edges[4] = {};
  XftDraw* draw = nullptr;
  std::unique_ptr<x11::Font> font;
  XftColor bg{}, endFill{}, name{}, endText{};
  std::string text;
  int width = 0, height = 0, endWidth = 0;
};

class XNotice final : public Notice {
 public:
  void show(const std::string& name, bool view, std::function<void()> endAction) override {
    // A hide called while the thread starts waits for this show, not the other way round.
    std::lock_guard order(orderMu_);
    if (!start()) return;
    {
      std::lock_guard lk(mu_);
      name_ = name;
      view_ = view;
      end_ = std::move(endAction);
      cmds_.push_back(Cmd::Place);
    }
    wake();
  }

  void hide() override {
    std::lock_guard order(orderMu_);
    bool running;
    {
      std::lock_guard lk(mu_);
      end_ = nullptr;
      shown_ = false;
      rect_ = {};
      running = running_;
      if (running) cmds_.push_back(Cmd::Hide);
    }
    if (running) wake();
  }

  std::optional<NoticeRect> tab() override {
    std::lock_guard lk(mu_);
    if (!shown_) return std::nullopt;
    return rect_;
  }

 private:
  // Starts the notice thread when none runs; false when the notice cannot be made. A
  // display that went away may be back: every show tries again, but logs the failure once.
  bool start() {
    std::lock_guard startLk(startMu_);
    {
      std::lock_guard lk(mu_);
      if (running_) return true;
    }
    if (wakeFd_[0] < 0 && pipe(wakeFd_) != 0) wakeFd_[0] = wakeFd_[1] = -1;
    auto made = std::make_shared<std::promise<bool>>();
    std::future<bool> outcome = made->get_future();
    detachedThread("notice", [this, made] { run(*made); });
    bool ok = outcome.get();
    std::lock_guard lk(mu_);
    if (!ok && !std::exchange(failed_, true)) {
      logPrintf("notice: could not create the session notice; sessions work without it");
    }
    return ok;
  }

  void wake() {
    if (wakeFd_[1] >= 0) (void)!write(wakeFd_[1], "x", 1);
  }

  void run(std::promise<bool>& made) {
    Conn c;
    if (!c || wakeFd_[0] < 0) return made.set_value(false);
    Windows w(c);
    if (!create(w)) return made.set_value(false);
    {
      std::lock_guard lk(mu_);
      running_ = true;
      cmds_.clear();
    }
    made.set_value(true);
    loop(w);
    std::lock_guard lk(mu_);
    running_ = false;
    shown_ = false;
    rect_ = {};
  }

  static Window makeWindow(const Conn& c, Rgb colour, const char* cls) {
    Display* d = c.d();
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = x11::pixelOf(d, colour);
    // The press too: a window manager selects presses on the root window, and a press that
    // goes up to it takes the release with it (the button acts on the release).
    a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask;
    Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
    x11::setTitle(c, w, kNoticeTitle, cls);
    // Blending, where a compositor does it: the same alpha everywhere.
    unsigned long opacity = static_cast<unsigned long>(kNoticeAlpha) * 0xFFFFFFFFul / 255;
    XChangeProperty(d, w, c.atom("_NET_WM_WINDOW_OPACITY"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&opacity), 1);
    return w;
  }

  static bool create(Windows& w) {
    const Conn& c = w.c;
    Display* d = c.d();
    int ev = 0, err = 0;
    if (!XShapeQueryExtension(d, &ev, &err)) return false;  // clicks must pass the frame
    w.tab = makeWindow(c, kTabColour, kTabClass);
    XDefineCursor(d, w.tab, XCreateFontCursor(d, XC_hand2));
    for (Window& e : w.edges) {
      e = makeWindow(c, kEdgeColour, kEdgeClass);
      XShapeCombineRectangles(d, e, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    }
    int scr = DefaultScreen(d);
    auto lk = x11::xftLock();
    w.draw = XftDrawCreate(d, w.tab, DefaultVisual(d, scr), DefaultColormap(d, scr));
    w.bg = x11::xftColour(d, kTabColour);
    w.endFill = x11::xftColour(d, kEndColour);
    w.name = x11::xftColour(d, kNameColour);
    w.endText = x11::xftColour(d, kEndTextColour);
    XSync(d, False);
    return w.tab && w.edges[0] && w.draw && !c.lost();
  }

  void loop(Windows& w) {
    Display* d = w.c.d();
    for (;;) {
      while (!w.c.lost() && XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        onEvent(w, e);
      }
      if (w.c.lost()) return;
      std::deque<Cmd> cmds;
      {
        std::lock_guard lk(mu_);
        cmds.swap(cmds_);
      }
      for (Cmd cmd : cmds) cmd == Cmd::Place ? place(w) : hideAll(w);
      XFlush(d);
      if (w.c.lost()) return;
      if (XEventsQueued(d, QueuedAlready) > 0) continue;  // read meanwhile: no wait for them
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents & POLLIN) {
        char buf[64];
        (void)!read(wakeFd_[0], buf, sizeof buf);
      }
      if (fds[0].revents & (POLLHUP | POLLERR)) XNoOp(d), XFlush(d);  // lets Xlib notice the loss
    }
  }

  void onEvent(Windows& w, const XEvent& e) {
    if (e.xany.window != w.tab) return;
    if (e.type == Expose && e.xexpose.count == 0) paint(w);
    if (e.type != ButtonRelease || e.xbutton.button != Button1) return;
    if (e.xbutton.x < w.width - w.endWidth) return;
    std::function<void()> action;
    {
      std::lock_guard lk(mu_);
      action = end_;
    }
    if (!action) return;
    logPrintf("notice: End pressed at this PC");
    detachedThread("notice end", std::move(action));
  }

  void place(Windows& w) {
    Display* d = w.c.d();
    int scr = DefaultScreen(d);
    NoticeRect monitor{0, 0, DisplayWidth(d, scr), DisplayHeight(d, scr)};
    if (monitor.width() <= 0 || monitor.height() <= 0) return;
    std::string name;
    bool view;
    {
      std::lock_guard lk(mu_);
      name = name_;
      view = view_;
    }
    int dpi = x11::displayDpi(d);
    w.text = noticeText(name, view);
    NoticeLayout probe = noticeLayout(monitor, dpi, 0);
    w.font = std::make_unique<x11::Font>(d, probe.fontPx, true);
    NoticeLayout l = noticeLayout(monitor, dpi, *w.font ? w.font->width(w.text) : -1);
    for (int i = 0; i < 4; ++i) {
      const NoticeRect& r = l.edges[i];
      XMoveResizeWindow(d, w.edges[i], r.left, r.top, std::max(1, r.width()), std::max(1, r.height()));
      XMapRaised(d, w.edges[i]);
    }
    w.width = l.tab.width();
    w.height = l.tab.height();
    w.endWidth = l.endWidth;
    XMoveResizeWindow(d, w.tab, l.tab.left, l.tab.top, w.width, w.height);
    XMapRaised(d, w.tab);
    paint(w);
    std::lock_guard lk(mu_);
    rect_ = l.tab;
    shown_ = true;
  }

  static void hideAll(Windows& w) {
    XUnmapWindow(w.c.d(), w.tab);
    for (Window e : w.edges) XUnmapWindow(w.c.d(), e);
  }

  static void paint(Windows& w) {
    if (!w.draw || w.width <= 0) return;
    auto lk = x11::xftLock();
    int e = w.endWidth;
    XftDrawRect(w.draw, &w.bg, 0, 0, w.width, w.height);
    XftDrawRect(w.draw, &w.endFill, w.width - e, 0, e, w.height);
    if (!w.font || !*w.font) return;
    const x11::Font& f = *w.font;
    int baseline = (w.height + f.ascent() - f.descent()) / 2;
    int left = e / 6, right = w.width - e - e / 8;
    std::string shown = x11::ellipsize(f, w.text, right - left);
    XftDrawStringUtf8(w.draw, &w.name, f.get(), left, baseline, reinterpret_cast<const FcChar8*>(shown.data()),
                      static_cast<int>(shown.size()));
    const std::string end = "End";
    int endX = w.width - e + (e - f.width(end)) / 2;
    XftDrawStringUtf8(w.draw, &w.endText, f.get(), endX, baseline, reinterpret_cast<const FcChar8*>(end.data()),
                      static_cast<int>(end.size()));
  }

  std::mutex startMu_;  // one start at a time
  std::mutex orderMu_;  // each show and hide whole, in the order they were called
  int wakeFd_[2] = {-1, -1};
  std::mutex mu_;
  bool running_ = false;
  bool failed_ = false;  // the failure was logged
  std::string name_;
  bool view_ = false;
  std::function<void()> end_;
  bool shown_ = false;
  NoticeRect rect_;
  std::deque<Cmd> cmds_;
};

}  // namespace

Notice& systemNotice() {
  // Lives as long as the process: its thread may still run while statics go.
  static XNotice* n = new XNotice;
  return *n;
}

}  // namespace quor::platform
