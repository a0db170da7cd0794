// A window on a test X server for input tests: mapped, with the keyboard focus, and a
// connection of its own to read what arrives. Header only, so that only the tests that
// need Xlib see it; include it after every other header (Xlib's macros Bool, None and
// Status clash with names elsewhere).
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace quor::testing {

// A mapped window with the keyboard focus, and a connection of its own to read events.
class TestWindow {
 public:
  TestWindow(const std::string& display, int x, int y, int width, int height)
      : d_(XOpenDisplay(display.c_str()), XCloseDisplay) {
    if (!d_) return;
    Display* d = d_.get();
    XSetWindowAttributes attrs{};
    attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
    attrs.override_redirect = True;
    w_ = XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                       CopyFromParent, CWEventMask | CWOverrideRedirect, &attrs);
    XMapRaised(d, w_);
    mapped_ = next([](const XEvent& e) { return e.type == MapNotify; }).has_value();
    XSetInputFocus(d, w_, RevertToParent, CurrentTime);
    XKeysymToKeycode(d, XK_a);  // reads the keyboard map now, as a client does at start
    XSync(d, False);
  }
  bool ready() const { return d_ && mapped_; }
  Display* display() const { return d_.get(); }

  // The next event that matches, within the wait; keyboard map changes are taken in on
  // the way, as every client must.
  std::optional<XEvent> next(const std::function<bool(const XEvent&)>& match, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    Display* d = d_.get();
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      while (XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
        if (match(e)) return e;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) return std::nullopt;
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
  }
  std::optional<XEvent> next(int type, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    return next([type](const XEvent& e) { return e.type == type; }, wait);
  }
  // Drops whatever has arrived so far.
  void drain() {
    XSync(d_.get(), False);
    while (next([](const XEvent&) { return false; }, std::chrono::milliseconds(0))) {
    }
  }

  struct PointerState {
    int x = 0, y = 0;
    unsigned mask = 0;
  };
  PointerState pointer() const {
    Window root = 0, child = 0;
    int wx = 0, wy = 0;
    PointerState s;
    XQueryPointer(d_.get(), DefaultRootWindow(d_.get()), &root, &child, &s.x, &s.y, &wx, &wy, &s.mask);
    return s;
  }
  bool keyDown(KeySym sym) const {
    char keys[32];
    XQueryKeymap(d_.get(), keys);
    KeyCode code = XKeysymToKeycode(d_.get(), sym);
    return code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0;
  }

 private:
  std::unique_ptr<Display, int (*)(Display*)> d_;
  Window w_ = 0;
  bool mapped_ = false;
};

}  // namespace quor::testing
