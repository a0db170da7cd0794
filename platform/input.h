// Synthetic pointer and keyboard input. The records are the 64-bit Windows INPUT structure,
// byte for byte, so portable code builds them and tests can check them on any system;
// the Windows backend hands them to SendInput unchanged, the Linux backend plays them
// through XTest into the X display named by DISPLAY.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/error.h"
#include "platform/screen.h"

namespace quor::platform {

inline constexpr uint32_t kInputMouse = 0;
inline constexpr uint32_t kInputKeyboard = 1;
// The element size SendInput is told: both variants of the record on 64-bit Windows.
inline constexpr size_t kInputRecordSize = 40;

// Mouse record flags.
inline constexpr uint32_t kMouseMove = 0x0001;
inline constexpr uint32_t kMouseLeftDown = 0x0002;
inline constexpr uint32_t kMouseLeftUp = 0x0004;
inline constexpr uint32_t kMouseRightDown = 0x0008;
inline constexpr uint32_t kMouseRightUp = 0x0010;
inline constexpr uint32_t kMouseMiddleDown = 0x0020;
inline constexpr uint32_t kMouseMiddleUp = 0x0040;
inline constexpr uint32_t kMouseWheel = 0x0800;
inline constexpr uint32_t kMouseHWheel = 0x1000;
inline constexpr uint32_t kMouseAbsolute = 0x8000;
// Absolute moves span 0..65535 across the primary screen.
inline constexpr int32_t kAbsoluteMax = 65535;
// One wheel notch in wheel units.
inline constexpr int32_t kWheelDelta = 120;

// Keyboard record flags.
inline constexpr uint32_t kKeyExtended = 0x0001;
inline constexpr uint32_t kKeyUp = 0x0002;
inline constexpr uint32_t kKeyUnicode = 0x0004;

// The mouse variant: type, 4 bytes of padding, then MOUSEINPUT at offset 8.
struct MouseInput {
  uint32_t Type = kInputMouse;
  uint32_t pad0 = 0;
  int32_t Dx = 0;
  int32_t Dy = 0;
  uint32_t MouseData = 0;
  uint32_t Flags = 0;
  uint32_t Time = 0;
  uint32_t pad1 = 0;
  uint64_t ExtraInfo = 0;
};

// The keyboard variant: type, 4 bytes of padding, KEYBDINPUT at offset 8, and the rest of
// the union (the mouse variant is the larger member) as padding.
struct KeyInput {
  uint32_t Type = kInputKeyboard;
  uint32_t pad0 = 0;
  uint16_t Vk = 0;
  uint16_t Scan = 0;
  uint32_t Flags = 0;
  uint32_t Time = 0;
  uint32_t pad1 = 0;
  uint64_t ExtraInfo = 0;
  uint64_t pad2 = 0;
};

static_assert(sizeof(MouseInput) == kInputRecordSize && offsetof(MouseInput, Dx) == 8 &&
              offsetof(MouseInput, ExtraInfo) == 32);
static_assert(sizeof(KeyInput) == kInputRecordSize && offsetof(KeyInput, Vk) == 8 &&
              offsetof(KeyInput, Flags) == 12 && offsetof(KeyInput, ExtraInfo) == 24);

// What the system made of a batch: how many records it accepted, and why not all.
struct SendOutcome {
  uint32_t accepted = 0;
  std::optional<Error> error;
};

struct Point {
  int x = 0;
  int y = 0;
};

// The input facility. Every method is safe to call from any thread.
class InputDevice {
 public:
  virtual ~InputDevice() = default;
  // Plays the records in order, as one batch.
  virtual SendOutcome sendMouse(std::span<const MouseInput> records) = 0;
  virtual SendOutcome sendKeys(std::span<const KeyInput> records) = 0;
  // The primary screen in pixels.
  virtual Result<ScreenSize> screenSize() = 0;
  // The pointer in screen pixels.
  virtual Result<Point> cursorPos() = 0;
  virtual Result<void> setCursorPos(Point p) = 0;
  // The scan code the keyboard layout gives a virtual-key code; 0 when it has none.
  virtual uint16_t scanCode(uint16_t vk) = 0;
  // The window that has the keyboard focus (the foreground) now; 0 when none has it.
  virtual intptr_t focusedWindow() { return 0; }
  // Gives the focus back to a window that had it; nothing for 0 or a window gone since.
  virtual void focusWindow(intptr_t) {}
};

// The system's own input, opened on first use and kept for the life of the process.
InputDevice& systemInput();
// A device of its own (tests that bring their own display).
std::unique_ptr<InputDevice> newSystemInput();

}  // namespace quor::platform
