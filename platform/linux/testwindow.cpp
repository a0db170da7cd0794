// The key check window on X: an override-redirect window (no window manager moves it or
// hides it), which takes the keyboard focus when clicked, as a window manager would give
// it. Key events become the messages a window procedure would see: the virtual-key code
// from the keysym, the extended bit for the keys that have it, the scan code from the
// keycode.
#include "platform/testwindow.h"

#include <thread>
#include <unordered_map>
#include <utility>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>


namespace quor::platform {
namespace {

// X numbers keys 8 above the kernel's codes.
constexpr int kKeycodeOffset = 8;

// The virtual-key code and extended bit reported for one keysym. The bit tells apart keys that
// share a code: Return and keypad Enter are both 13, but only the latter is extended.
struct vkOf {
  int vk;
  bool extended;
};

// The keys the phone's buttons send, and a few neighbours, by keysym.
const std::unordered_map<KeySym, vkOf>& keysyms() {
  static const std::unordered_map<KeySym, vkOf> m = {
      {XK_Tab, {9, false}},        {XK_Delete, {46, true}},    {XK_Home, {36, true}},       {XK_End, {35, true}},
      {XK_Prior, {33, true}},      {XK_Next, {34, true}},      {XK_Left, {37, true}},       {XK_Up, {38, true}},
      {XK_Down, {40, true}},       {XK_Right, {39, true}},     {XK_Return, {13, false}},    {XK_KP_Enter, {13, true}},
      {XK_BackSpace, {8, false}},  {XK_Print, {44, true}},     {XK_Menu, {93, true}},       {XK_Escape, {27, false}},
      {XK_Control_L, {17, false}}, {XK_Control_R, {17, true}}, {XK_Shift_L, {16, false}},   {XK_Shift_R, {16, false}},
      {XK_Alt_L, {18, false}},     {XK_Alt_R, {18, true}},     {XK_Insert, {45, true}},     {XK_KP_Delete, {46, false}},
      {XK_KP_Home, {36, false}},   {XK_KP_End, {35, false}},   {XK_KP_Prior, {33, false}},  {XK_KP_Next, {34, false}},
      {XK_KP_Left, {37, false}},   {XK_KP_Up, {38, false}},    {XK_KP_Down, {40, false}},   {XK_KP_Right, {39, false}},
      {XK_Super_L, {91, true}},    {XK_Super_R, {92, true}},   {XK_space, {32, false}},
  };
  return m;
}

// Owns both the X connection and the window. Events are read only inside pump, which turns key
// events into seen_ entries; take hands these over and leaves the list empty.
class xKeyWindow final : public KeyTestWindow {
 public:
  xKeyWindow(Display* d, Window w) : d_(d), w_(w) {}
  ~xKeyWindow() override {
    // The window goes first, since destroying it needs the open connection.
    XDestroyWindow(d_, w_);
    XCloseDisplay(d_);
  }
  // Makes at least one pass, even for a zero duration, then sleeps 5 ms between passes, so it can
  // return slightly after the deadline.
  void pump(std::chrono::milliseconds d) override {
    auto until = std::chrono::steady_clock::now() + d;
    do {
      // XNextEvent blocks on an empty queue, so XPending is checked before each call.
      while (XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        handle(e);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < until);
  }
  std::vector<KeySeen> take() override { return std::exchange(seen_, {}); }
  // Asks the server for the current focus instead of tracking focus events.
  bool focused() override {
    Window f;
    int revert;
    XGetInputFocus(d_, &f, &revert);
    return f == w_;
  }

 private:
  void handle(XEvent& e) {
    // Refreshes Xlib's cached key map after a layout change; without it XLookupKeysym would go on
    // using the old one.
    if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
    if (e.type == ButtonPress && e.xbutton.window == w_) {
      // Uses the click's own time, so the server ignores the request if the focus has changed more
      // recently. The sync then makes sure the server has handled it before pump goes on.
      XSetInputFocus(d_, w_, RevertToParent, e.xbutton.time);
      XSync(d_, False);
    }
    if ((e.type == KeyPress || e.type == KeyRelease) && e.xkey.window == w_) {
      // Index 0 is the unshifted keysym, so A with Shift held still arrives as XK_a and matches
      // the letter range below.
      KeySym sym = XLookupKeysym(&e.xkey, 0);
      KeySeen k;
      k.msg = e.type == KeyPress ? kWmKeyDown : kWmKeyUp;
      // Keycode 38, for example, gives scan code 30.
      k.scan = static_cast<int>(e.xkey.keycode) - kKeycodeOffset;
      if (auto it = keysyms().find(sym); it != keysyms().end()) {
        k.vk = it->second.vk;
        k.extended = it->second.extended;
      } else if (sym >= XK_F1 && sym <= XK_F24) {
        // Function keys are numbered in sequence on both sides: XK_F5 is 4 past XK_F1 and gives
        // 0x74.
        k.vk = 0x70 + static_cast<int>(sym - XK_F1);
      } else if (sym >= XK_a && sym <= XK_z) {
        // Letter codes are the capitals, so XK_c gives 'C', 67.
        k.vk = 'A' + static_cast<int>(sym - XK_a);
      }
      // A key that matches none of the cases, such as a digit, is still recorded with its message
      // and scan code; vk and extended keep their defaults.
      seen_.push_back(k);
    }
  }
  Display* d_;
  Window w_;
  std::vector<KeySeen> seen_;
};

}  // namespace

// Opens a connection of its own for each window. The returned object takes over both handles;
// until then, a failure has to close the connection here.
Result<std::unique_ptr<KeyTestWindow>> openKeyTestWindow(const std::string& title, int x, int y, int w, int h) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return fail("could not open the test window: no X display");
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = WhitePixel(d, DefaultScreen(d));
  a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | StructureNotifyMask | FocusChangeMask;
  Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                             CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
  if (!win) {
    XCloseDisplay(d);
    return fail("could not open the test window: XCreateWindow failed");
  }
  XStoreName(d, win, title.c_str());
  // XStoreName sets the older title property; _NET_WM_NAME carries the same bytes marked as UTF-8,
  // with the length in bytes.
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False), netName = XInternAtom(d, "_NET_WM_NAME", False);
  XChangeProperty(d, win, netName, utf8, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  XMapRaised(d, win);
  // Waits until the server has processed the requests, so the window is mapped when the caller
  // gets it.
  XSync(d, False);
  return std::unique_ptr<KeyTestWindow>(new xKeyWindow(d, win));
}

}  // namespace quor::platform
