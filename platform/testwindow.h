// A small window for the key check: it sits on top of the screen, and counts the key
// messages it receives (in the shape the system's window procedure sees them: key down or
// up, system or not, the virtual-key code, the extended bit and the scan code).
//
// Threads: one thread opens, pumps and closes the window; nothing else touches it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace quor::platform {

inline constexpr uint32_t kWmKeyDown = 0x100, kWmKeyUp = 0x101, kWmSysKeyDown = 0x104, kWmSysKeyUp = 0x105;

// One keyboard message the window received.
struct KeySeen {
  uint32_t msg = 0;
  int vk = 0;
  bool extended = false;
  int scan = 0;
};

class KeyTestWindow {
 public:
  virtual ~KeyTestWindow() = default;
  // Handles the window's messages for this long (at least once).
  virtual void pump(std::chrono::milliseconds d) = 0;
  // The key messages received since the last call.
  virtual std::vector<KeySeen> take() = 0;
  // The window has the keyboard focus.
  virtual bool focused() = 0;
};

// Opens the window (a pop-up at x, y of the primary screen, w x h pixels, always on top)
// and shows it. Errors: "could not register the test window: ..." or "could not open the
// test window: ...".
Result<std::unique_ptr<KeyTestWindow>> openKeyTestWindow(const std::string& title, int x, int y, int w, int h);

}  // namespace quor::platform
