/*
 * Opens a short-lived X connection to read the default screen's size in pixels; the unique_ptr
 * closes it on each return path.
 */
#include "platform/screen.h"

#include <memory>

#include <X11/Xlib.h>

namespace quor::platform {

Result<ScreenSize> primaryScreenSize() {
  std::unique_ptr<Display, int (*)(Display*)> d(XOpenDisplay(nullptr), XCloseDisplay);
  if (!d) return fail("XOpenDisplay: cannot open the display");
  int screen = DefaultScreen(d.get());
  return ScreenSize{DisplayWidth(d.get(), screen), DisplayHeight(d.get(), screen)};
}

}  // namespace quor::platform
