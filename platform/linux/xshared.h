// What the notice and the boxes share on X11: a connection of their own whose loss or
// protocol errors never end the agent, fonts through Xft, colours, titles and the DPI.
// Each connection is used by the one thread that made it.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>

#include "platform/notice.h"

namespace quor::platform::x11 {

class Conn {
 public:
  Conn();  // opens the display named by DISPLAY
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  Display* d() const { return d_; }
  explicit operator bool() const { return d_ != nullptr; }
  // The server went away (the connection is unusable from then on).
  bool lost() const { return lost_.load(); }
  Atom atom(const char* name) const { return XInternAtom(d_, name, False); }

 private:
  Display* d_ = nullptr;
  std::atomic<bool> lost_{false};
};

// The display's DPI: Xft.dpi from the server's resources, else from the screen's size in
// millimetres; never below 96.
int displayDpi(Display* d);

// An Xft font of the given pixel height; the families fall back in order.
class Font {
 public:
  Font(Display* d, int pixels, bool bold);
  ~Font();
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;
  XftFont* get() const { return f_; }
  explicit operator bool() const { return f_ != nullptr; }
  int width(std::string_view utf8) const;
  int ascent() const { return f_ ? f_->ascent : 0; }
  int descent() const { return f_ ? f_->descent : 0; }

 private:
  Display* d_;
  XftFont* f_ = nullptr;
};

// Xft keeps process-wide state per display (fonts, the display list), so every Xft call of
// the notice and the boxes holds this lock.
std::unique_lock<std::recursive_mutex> xftLock();

// Cuts the text and adds "…" until it fits the width (whole characters only).
std::string ellipsize(const Font& f, const std::string& text, int width);

unsigned long pixelOf(Display* d, Rgb c);
XftColor xftColour(Display* d, Rgb c);
void freeXftColour(Display* d, XftColor& c);

// WM_NAME, _NET_WM_NAME and WM_CLASS.
void setTitle(const Conn& c, Window w, const std::string& title, const char* cls);

}  // namespace quor::platform::x11
