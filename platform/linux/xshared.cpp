#include "platform/linux/xshared.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>

#include <pthread.h>
#include <signal.h>

#include <X11/Xatom.h>


namespace quor::platform::x11 {
namespace {

// The families tried for every text, the system's own first.
constexpr char kFamilies[] = "Segoe UI,DejaVu Sans,sans-serif";
constexpr int kSemiBold = 180;   // fontconfig's demibold, weight 600
constexpr int kRegular = 80;

// Xlib's handlers are process-wide; errors of our connections are kept from the handler
// that was there before (which may end the process), everything else goes to it.
std::mutex handlersMu;
std::set<Display*> ours;
XErrorHandler previousError = nullptr;
XIOErrorHandler previousIO = nullptr;
// Xft's and fontconfig's process state.
std::recursive_mutex xftMu;

bool isOurs(Display* d) {
  std::lock_guard lk(handlersMu);
  return ours.count(d) > 0;
}
int onError(Display* d, XErrorEvent* e) {
  if (isOurs(d)) return 0;
  return previousError ? previousError(d, e) : 0;
}
int onIOError(Display* d) {
  if (isOurs(d)) return 0;
  return previousIO ? previousIO(d) : 0;
}
void onLost(Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

void installHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    previousError = XSetErrorHandler(onError);
    previousIO = XSetIOErrorHandler(onIOError);
  });
}

}  // namespace

Conn::Conn() {
  installHandlers();
  // Xlib writes to the server's socket even after the server has gone; in this thread that
  // gives EPIPE, and so Xlib's I/O error path, instead of a SIGPIPE that ends the agent.
  // The thread that opens a connection is the one that uses it.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  d_ = XOpenDisplay(nullptr);
  if (!d_) return;
  {
    std::lock_guard lk(handlersMu);
    ours.insert(d_);
  }
  XSetIOErrorExitHandler(d_, onLost, &lost_);
}

Conn::~Conn() {
  if (!d_) return;
  XCloseDisplay(d_);
  std::lock_guard lk(handlersMu);
  ours.erase(d_);
}

int displayDpi(Display* d) {
  double dpi = 0;
  if (const char* rm = XResourceManagerString(d)) {
    std::string_view s(rm);
    auto at = s.find("Xft.dpi:");
    if (at != std::string_view::npos) dpi = std::atof(std::string(s.substr(at + 8, 16)).c_str());
  }
  if (dpi <= 0) {
    int scr = DefaultScreen(d);
    int mm = DisplayWidthMM(d, scr);
    if (mm > 0) dpi = DisplayWidth(d, scr) * 25.4 / mm;
  }
  return std::max(kBaseDpi, static_cast<int>(std::lround(dpi)));
}

std::unique_lock<std::recursive_mutex> xftLock() { return std::unique_lock(xftMu); }

Font::Font(Display* d, int pixels, bool bold) : d_(d) {
  auto lk = xftLock();
  f_ = XftFontOpen(d, DefaultScreen(d), XFT_FAMILY, XftTypeString, kFamilies, XFT_PIXEL_SIZE, XftTypeDouble,
                   static_cast<double>(pixels), XFT_WEIGHT, XftTypeInteger, bold ? kSemiBold : kRegular, XFT_ANTIALIAS,
                   XftTypeBool, True, nullptr);
}

Font::~Font() {
  if (!f_) return;
  auto lk = xftLock();
  XftFontClose(d_, f_);
}

int Font::width(std::string_view utf8) const {
  if (!f_ || utf8.empty()) return 0;
  auto lk = xftLock();
  XGlyphInfo g{};
  XftTextExtentsUtf8(d_, f_, reinterpret_cast<const FcChar8*>(utf8.data()), static_cast<int>(utf8.size()), &g);
  return g.xOff;
}

std::string ellipsize(const Font& f, const std::string& text, int width) {
  if (f.width(text) <= width) return text;
  std::string cut = text;
  while (!cut.empty()) {
    // Drop one whole UTF-8 character from the end.
    while (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0x80) cut.pop_back();
    if (!cut.empty()) cut.pop_back();
    std::string tried = cut + "\u2026";
    if (f.width(tried) <= width) return tried;
  }
  return "\u2026";
}

unsigned long pixelOf(Display* d, Rgb c) {
  XColor x{};
  x.red = static_cast<unsigned short>(c.r * 257);
  x.green = static_cast<unsigned short>(c.g * 257);
  x.blue = static_cast<unsigned short>(c.b * 257);
  x.flags = DoRed | DoGreen | DoBlue;
  if (!XAllocColor(d, DefaultColormap(d, DefaultScreen(d)), &x)) return BlackPixel(d, DefaultScreen(d));
  return x.pixel;
}

XftColor xftColour(Display* d, Rgb c) {
  auto lk = xftLock();
  XRenderColor rc{static_cast<unsigned short>(c.r * 257), static_cast<unsigned short>(c.g * 257),
                  static_cast<unsigned short>(c.b * 257), 0xFFFF};
  XftColor out{};
  int scr = DefaultScreen(d);
  XftColorAllocValue(d, DefaultVisual(d, scr), DefaultColormap(d, scr), &rc, &out);
  return out;
}

void freeXftColour(Display* d, XftColor& c) {
  auto lk = xftLock();
  int scr = DefaultScreen(d);
  XftColorFree(d, DefaultVisual(d, scr), DefaultColormap(d, scr), &c);
}

void setTitle(const Conn& c, Window w, const std::string& title, const char* cls) {
  XStoreName(c.d(), w, title.c_str());
  XChangeProperty(c.d(), w, c.atom("_NET_WM_NAME"), c.atom("UTF8_STRING"), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  std::string name = cls;
  XClassHint hint{name.data(), name.data()};
  XSetClassHint(c.d(), w, &hint);
}

}  // namespace quor::platform::x11
