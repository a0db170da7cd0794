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

// What the touch test window counted since it opened (or since reset).
struct TouchCounts {
  int64_t touchPresses = 0;     // a pointer went down, and it was a touch contact
  int64_t nonTouchPresses = 0;  // a pointer went down that was not a touch contact
  int64_t clicks = 0;           // left-button presses
  int64_t touchMoves = 0;
  int64_t touchLifts = 0;
};

// A small window for the touch check: it sits on top, and counts the pointer messages it
// gets by the kind of pointer that sent them (where the system tells touch from mouse:
// pointer messages on Windows, XInput2 touch events on X).
class TouchTestWindow {
 public:
  virtual ~TouchTestWindow() = default;
  virtual void pump(std::chrono::milliseconds d) = 0;
  virtual TouchCounts counts() = 0;
  virtual void reset() = 0;
};

// Opens the window (a tool pop-up at x, y, w x h pixels, topmost) and brings it to the
// foreground. Errors as openKeyTestWindow's.
Result<std::unique_ptr<TouchTestWindow>> openTouchTestWindow(const std::string& title, int x, int y, int w, int h);

// The latency check's window: black, with a square block of random colour noise in the
// middle that repaint() replaces with new noise.
class NoiseWindow {
 public:
  virtual ~NoiseWindow() = default;
  // New noise in the block; it has reached the screen when this returns.
  virtual Result<void> repaint() = 0;
  virtual void pump(std::chrono::milliseconds d) = 0;
};

// Opens the window at x, y of the primary screen, w x h pixels, on top of everything,
// with a block of block x block pixels.
Result<std::unique_ptr<NoiseWindow>> openNoiseWindow(int x, int y, int w, int h, int block);

}  // namespace quor::platform
