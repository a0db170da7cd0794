// Input through SendInput: the records are already laid out as INPUT, so they are copied
// into an INPUT array unchanged and sent with the 40-byte element size.
#include "platform/input.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include <windows.h>

#include "platform/windows/wide.h"

namespace quor::platform {
namespace {

// Passes mouse and keyboard records to the system, and reads or sets the cursor and the focused
// window. Both send paths share one template that treats a record as the raw bytes of an INPUT,
// which holds only while sizes and field offsets agree; these assertions stop the build otherwise.
// Callers share one device made on first use, or make their own.
static_assert(sizeof(INPUT) == kInputRecordSize);
static_assert(offsetof(INPUT, mi) == offsetof(MouseInput, Dx) && offsetof(INPUT, ki) == offsetof(KeyInput, Vk));
static_assert(offsetof(MOUSEINPUT, dwExtraInfo) + offsetof(INPUT, mi) == offsetof(MouseInput, ExtraInfo));
static_assert(offsetof(KEYBDINPUT, dwFlags) + offsetof(INPUT, ki) == offsetof(KeyInput, Flags));
static_assert(offsetof(KEYBDINPUT, dwExtraInfo) + offsetof(INPUT, ki) == offsetof(KeyInput, ExtraInfo));

template <class Record>
SendOutcome send(std::span<const Record> records) {
  if (records.empty()) return {};
  std::vector<INPUT> inputs(records.size());
  std::memcpy(inputs.data(), records.data(), records.size() * kInputRecordSize);
  UINT accepted = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), static_cast<int>(kInputRecordSize));
  SendOutcome out{accepted, std::nullopt};
  // The system may take only part of a batch: with 3 of 5 accepted, the outcome carries 3 and the
  // error. The error is read straight after the call, before another system call can replace it.
  if (accepted != inputs.size()) out.error = win::lastError("SendInput");
  return out;
}

class WindowsInput final : public InputDevice {
 public:
  SendOutcome sendMouse(std::span<const MouseInput> records) override { return send(records); }
  SendOutcome sendKeys(std::span<const KeyInput> records) override { return send(records); }

  Result<ScreenSize> screenSize() override {
    // Physical pixels once the process is DPI aware (set at start).
    return ScreenSize{GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  }

  Result<Point> cursorPos() override {
    POINT p{};
    if (!GetCursorPos(&p)) return fail(win::lastError("GetCursorPos"));
    return Point{p.x, p.y};
  }

  Result<void> setCursorPos(Point p) override {
    if (!SetCursorPos(p.x, p.y)) return fail(win::lastError("SetCursorPos"));
    return {};
  }

  // Gives 0 for a key without a scan code, as MapVirtualKeyW does.
  uint16_t scanCode(uint16_t vk) override { return static_cast<uint16_t>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC)); }

  intptr_t focusedWindow() override { return reinterpret_cast<intptr_t>(GetForegroundWindow()); }
  void focusWindow(intptr_t w) override {
    HWND h = reinterpret_cast<HWND>(w);
    // Zero and windows closed meanwhile are passed over; the system may also refuse the change,
    // and the caller is not told.
    if (h && IsWindow(h)) SetForegroundWindow(h);
  }
};

}  // namespace

std::unique_ptr<InputDevice> newSystemInput() { return std::make_unique<WindowsInput>(); }

InputDevice& systemInput() {
  static std::unique_ptr<InputDevice> device = newSystemInput();
  return *device;
}

}  // namespace quor::platform
