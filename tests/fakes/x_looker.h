// Reads the windows of a test X server: top-level windows by title, their properties and
// geometry, and screen pixels. Header only; include it after every other header (Xlib's
// macros Bool, None and Status clash with names elsewhere).
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace quor::testing {

using namespace std::chrono_literals;

struct Found {
  Window w = 0;
  int x = 0, y = 0, width = 0, height = 0;
  bool mapped = false;
};

// Reads windows on the test's display.
class Looker {
 public:
  explicit Looker(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~Looker() {
    if (d_) XCloseDisplay(d_);
  }
  Display* d() const { return d_; }

  // Every top-level window titled so (its _NET_WM_NAME).
  std::vector<Found> titled(const std::string& title, bool mappedOnly = true) {
    std::vector<Found> out;
    Window root = DefaultRootWindow(d_), parent = 0, *kids = nullptr;
    unsigned n = 0;
    XSync(d_, False);
    if (!XQueryTree(d_, root, &root, &parent, &kids, &n)) return out;
    for (unsigned i = 0; i < n; ++i) {
      if (property(kids[i], "_NET_WM_NAME") != title) continue;
      XWindowAttributes a{};
      if (!XGetWindowAttributes(d_, kids[i], &a)) continue;
      Found f{kids[i], a.x, a.y, a.width, a.height, a.map_state == IsViewable};
      if (f.mapped || !mappedOnly) out.push_back(f);
    }
    if (kids) XFree(kids);
    return out;
  }

  std::vector<Found> waitTitled(const std::string& title, size_t count, std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto f = titled(title);
      if (f.size() == count || std::chrono::steady_clock::now() > until) return f;
      std::this_thread::sleep_for(20ms);
    }
  }

  std::string property(Window w, const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, name, False), 0, 4096, False, AnyPropertyType, &type, &format,
                           &items, &after, &data) == Success &&
        data) {
      out.assign(reinterpret_cast<char*>(data), items);
    }
    if (data) XFree(data);
    return out;
  }

  // The colour of a screen pixel as 0xRRGGBB.
  unsigned long pixel(int x, int y) {
    XImage* img = XGetImage(d_, DefaultRootWindow(d_), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return 0xFFFFFFFF;
    unsigned long p = XGetPixel(img, 0, 0);
    XDestroyImage(img);
    return p & 0xFFFFFF;
  }

 private:
  Display* d_;
};

}  // namespace quor::testing
