// The touch check's window and the latency check's window on X. Both are
// override-redirect windows (no window manager moves or hides them), raised on top.
//
// The touch window reads pointer events through XInput2 where the server has it (2.2 or
// later): touch begin, update and end are touch presses, moves and lifts; a button press
// is a press of a pointer that is not a touch contact (and a left one a click as well).
// Without XInput2 only core button presses arrive, so every press counts as a mouse one.
#include "platform/testwindow.h"

#include <array>
#include <random>
#include <thread>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>

namespace quor::platform {
namespace {

// Touch events came with XInput 2.2.
constexpr int kXiMajor = 2, kXiMinor = 2;
constexpr unsigned kLeftButton = 1;

Result<Window> overrideWindow(Display* d, int x, int y, int w, int h, unsigned long background, long events,
                              const std::string& title) {
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = background;
  a.event_mask = events;
  Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                             CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask,
                             &a);
  if (!win) return fail("could not open the test window: XCreateWindow failed");
  XStoreName(d, win, title.c_str());
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False), netName = XInternAtom(d, "_NET_WM_NAME", False);
  XChangeProperty(d, win, netName, utf8, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  return win;
}

// Runs handle on every pending event until d has passed (at least once), 5 ms apart.
template <class F>
void pumpFor(Display* d, std::chrono::milliseconds span, F handle) {
  auto until = std::chrono::steady_clock::now() + span;
  do {
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      handle(e);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < until);
}

class xTouchWindow final : public TouchTestWindow {
 public:
  xTouchWindow(Display* d, Window w, int xiOpcode) : d_(d), w_(w), xiOpcode_(xiOpcode) {}
  ~xTouchWindow() override {
    XDestroyWindow(d_, w_);
    XCloseDisplay(d_);
  }
  void pump(std::chrono::milliseconds span) override {
    pumpFor(d_, span, [this](XEvent& e) { handle(e); });
  }
  TouchCounts counts() override { return c_; }
  void reset() override { c_ = {}; }

 private:
  void press(unsigned button) {
    c_.nonTouchPresses++;
    if (button == kLeftButton) c_.clicks++;
  }
  void handle(XEvent& e) {
    if (e.type == ButtonPress && e.xbutton.window == w_) return press(e.xbutton.button);
    if (xiOpcode_ < 0 || e.type != GenericEvent || e.xcookie.extension != xiOpcode_) return;
    if (!XGetEventData(d_, &e.xcookie)) return;
    const auto* ev = static_cast<const XIDeviceEvent*>(e.xcookie.data);
    if (ev->event == w_) {
      switch (e.xcookie.evtype) {
        case XI_ButtonPress:
          // A press the server made up from a touch is not the pointer's own.
          if (!(ev->flags & XIPointerEmulated)) press(static_cast<unsigned>(ev->detail));
          break;
        case XI_TouchBegin: c_.touchPresses++; break;
        case XI_TouchUpdate: c_.touchMoves++; break;
        case XI_TouchEnd: c_.touchLifts++; break;
        default: break;
      }
    }
    XFreeEventData(d_, &e.xcookie);
  }
  Display* d_;
  Window w_;
  int xiOpcode_;  // -1: no XInput2 touch on this server
  TouchCounts c_;
};

// The XInput extension's opcode when the server speaks 2.2 or later, else -1.
int xi22(Display* d) {
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) return -1;
  int major = kXiMajor, minor = kXiMinor;
  if (XIQueryVersion(d, &major, &minor) != Success) return -1;
  if (major < kXiMajor || (major == kXiMajor && minor < kXiMinor)) return -1;
  return opcode;
}

class xNoiseWindow final : public NoiseWindow {
 public:
  xNoiseWindow(Display* d, Window w, int width, int height, int block)
      : d_(d), win_(w), gc_(XCreateGC(d, w, 0, nullptr)), x_((width - block) / 2), y_((height - block) / 2), block_(block),
        pixels_(static_cast<size_t>(block) * static_cast<size_t>(block)), rng_(std::random_device{}()) {
    img_ = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), static_cast<unsigned>(DefaultDepth(d, DefaultScreen(d))),
                        ZPixmap, 0, reinterpret_cast<char*>(pixels_.data()), static_cast<unsigned>(block),
                        static_cast<unsigned>(block), 32, 0);
  }
  ~xNoiseWindow() override {
    if (img_) {
      img_->data = nullptr;  // the pixels are ours
      XDestroyImage(img_);
    }
    XFreeGC(d_, gc_);
    XDestroyWindow(d_, win_);
    XCloseDisplay(d_);
  }
  bool ready() const { return img_ != nullptr; }
  Result<void> repaint() override {
    for (auto& p : pixels_) p = rng_() & 0xFFFFFF;
    draw();
    XSync(d_, False);
    return {};
  }
  void pump(std::chrono::milliseconds span) override {
    pumpFor(d_, span, [this](XEvent& e) {
      if (e.type == Expose && e.xexpose.count == 0) draw();
    });
  }

 private:
  void draw() {
    XPutImage(d_, win_, gc_, img_, 0, 0, x_, y_, static_cast<unsigned>(block_), static_cast<unsigned>(block_));
    XFlush(d_);
  }
  Display* d_;
  Window win_;
  GC gc_;
  int x_, y_, block_;
  std::vector<uint32_t> pixels_;
  std::mt19937 rng_;
  XImage* img_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<TouchTestWindow>> openTouchTestWindow(const std::string& title, int x, int y, int w, int h) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return fail("could not open the test window: no X display");
  auto win = overrideWindow(d, x, y, w, h, WhitePixel(d, DefaultScreen(d)), StructureNotifyMask, title);
  if (!win) {
    XCloseDisplay(d);
    return fail(win.error());
  }
  int opcode = xi22(d);
  if (opcode >= 0) {
    // XInput2 replaces the core button events for this window.
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
    XISetMask(bits.data(), XI_ButtonPress);
    XISetMask(bits.data(), XI_TouchBegin);
    XISetMask(bits.data(), XI_TouchUpdate);
    XISetMask(bits.data(), XI_TouchEnd);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
    if (XISelectEvents(d, *win, &mask, 1) != Success) opcode = -1;
  }
  // Without XInput2 the core presses are all there is (and with it they would be twice).
  if (opcode < 0) XSelectInput(d, *win, ButtonPressMask | StructureNotifyMask);
  XMapRaised(d, *win);
  XSync(d, False);
  return std::unique_ptr<TouchTestWindow>(new xTouchWindow(d, *win, opcode));
}

Result<std::unique_ptr<NoiseWindow>> openNoiseWindow(int x, int y, int w, int h, int block) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return fail("could not open the latency window: no X display");
  auto win = overrideWindow(d, x, y, w, h, BlackPixel(d, DefaultScreen(d)), ExposureMask | StructureNotifyMask,
                            "quorLatencySquare");
  if (!win) {
    XCloseDisplay(d);
    return fail(win.error());
  }
  XMapRaised(d, *win);
  XSync(d, False);
  auto nw = std::make_unique<xNoiseWindow>(d, *win, w, h, block);
  if (!nw->ready()) return fail("could not open the latency window: XCreateImage failed");
  return std::unique_ptr<NoiseWindow>(std::move(nw));
}

}  // namespace quor::platform
