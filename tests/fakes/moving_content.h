// Moving content on a test X server, as a window being dragged or a video playing would
// make: one rectangle of changing colour crosses the screen every frame (16 ms), and with
// `detail` a few hundred small ones scatter around it, which an encoder cannot squeeze
// into a small rate. Runs on its own thread and connection from construction to
// destruction. Header only, like x_test_window.h: include it after every other header.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <X11/Xlib.h>

namespace quor::testing {

class MovingContent {
 public:
  struct Shape {
    int screenWidth = 1280, screenHeight = 720;  // where the rectangle may go
    unsigned width = 280, height = 160;          // its size
    int detail = 0;                              // small rectangles added each frame
  };
  MovingContent(const std::string& display, Shape shape) : d_(XOpenDisplay(display.c_str())) {
    if (d_) thread_ = std::thread([this, shape] { paint(shape); });
  }
  ~MovingContent() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (d_) XCloseDisplay(d_);
  }
  MovingContent(const MovingContent&) = delete;
  MovingContent& operator=(const MovingContent&) = delete;
  bool ready() const { return d_ != nullptr; }

 private:
  void paint(Shape s) {
    GC gc = XCreateGC(d_, DefaultRootWindow(d_), 0, nullptr);
    int spanX = std::max(1, s.screenWidth - static_cast<int>(s.width));
    int spanY = std::max(1, s.screenHeight - static_cast<int>(s.height));
    unsigned long k = 0;
    for (unsigned long n = 0; !stop_; ++n) {
      XSetForeground(d_, gc, (n * 2654435761u) & 0xFFFFFF);
      XFillRectangle(d_, DefaultRootWindow(d_), gc, static_cast<int>(n * 37 % static_cast<unsigned long>(spanX)),
                     static_cast<int>(n * 53 % static_cast<unsigned long>(spanY)), s.width, s.height);
      for (int i = 0; i < s.detail; ++i, ++k) {
        XSetForeground(d_, gc, (k * 2246822519u) & 0xFFFFFF);
        XFillRectangle(d_, DefaultRootWindow(d_), gc, static_cast<int>(k * 37 % static_cast<unsigned long>(s.screenWidth)),
                       static_cast<int>(k * 53 % static_cast<unsigned long>(s.screenHeight)), static_cast<unsigned>(3 + k % 9),
                       static_cast<unsigned>(3 + k % 7));
      }
      XSync(d_, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    XFreeGC(d_, gc);
  }
  Display* d_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quor::testing
