// Keyboard and mouse injection: the checked input becomes INPUT records (built here, byte
// for byte as the system lays them out) that the platform plays. Every batch runs as one
// job on the desk input thread, so that in system mode it reaches the desktop that has
// input; outside system mode that thread is the caller's own.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "host/input/seams.h"
#include "platform/input.h"

namespace quor::input {

// Whether a virtual-key code is sent with the extended-key flag: the navigation block,
// Print Screen, Insert, Delete, the Windows and menu keys, keypad divide, Num Lock,
// right Ctrl and right Alt.
bool isExtendedKey(int64_t vk);

// The records of one operation.
platform::MouseInput moveRecord(double x, double y);
platform::MouseInput buttonRecord(int64_t button, bool down);  // button 0 left, 1 right, 2 middle
std::vector<platform::MouseInput> wheelRecords(int64_t dx, int64_t dy);
platform::KeyInput keyRecord(int64_t vk, uint16_t scan, bool down);
// Text as key records: CR and LF each become an Enter press and release (with enterScan),
// every other character its UTF-16 units, each a Unicode press and release.
std::vector<platform::KeyInput> textRecords(std::string_view utf8, uint16_t enterScan);

// The keys the phone's buttons send, in the order the key check presses them.
struct PhoneKey {
  std::string_view name;
  int vk;
};
inline constexpr std::array<PhoneKey, 22> kPhoneKeys{{
    {"Tab", 9},   {"Del", 46},  {"Home", 36}, {"End", 35},  {"PgUp", 33},  {"PgDn", 34},
    {"Left", 37}, {"Up", 38},   {"Down", 40}, {"Right", 39}, {"Enter", 13}, {"Bksp", 8},
    {"F2", 113},  {"F4", 115},  {"F5", 116},  {"F11", 122}, {"PrtSc", 44}, {"Menu", 93},
    {"Esc", 27},  {"Ctrl", 17}, {"Shift", 16}, {"Alt", 18},
}};

// The error of a key batch that the desk input thread did not run.
inline constexpr std::string_view kKeyNotDelivered =
    "system mode did not deliver this key: the screen is not ours to touch";

class InputSender {
 public:
  struct Seams {
    OnDeskInputThread onDeskInputThread;  // default: run on the caller
    NotePromptInput notePromptInput;      // default: nothing
  };

  explicit InputSender(platform::InputDevice& device) : InputSender(device, Seams{}) {}
  InputSender(platform::InputDevice& device, Seams seams);

  // None of these reports failure; a failed batch is told to notePromptInput.
  void injectMove(double x, double y);
  void injectButton(int64_t button, bool down);
  void injectWheel(int64_t dx, int64_t dy);
  void injectKey(int64_t vk, bool down);
  void injectText(std::string_view utf8);

  // One key event with the scan code the keyboard layout gives the key.
  platform::KeyInput keyEvent(int64_t vk, bool down);
  // Sends the batch; a batch the desk input thread does not run is dropped.
  void sendMouse(std::span<const platform::MouseInput> records);
  // Sends the batch; how many the system accepted, and why not all.
  platform::SendOutcome sendKeysN(std::span<const platform::KeyInput> records);

  // The primary screen in pixels; 0 x 0 when it cannot be read.
  platform::ScreenSize screenSize();
  // The pointer in screen pixels, read on the desk input thread; (0, 0) when not read.
  platform::Point cursorPos();
  Result<void> setCursorPos(platform::Point p);
  // The window with the keyboard focus (0: none), and giving it back, on the desk input
  // thread.
  intptr_t focusedWindow();
  void focusWindow(intptr_t w);

 private:
  template <class Record>
  std::optional<platform::SendOutcome> send(std::span<const Record> records);

  platform::InputDevice& device_;
  Seams seams_;
};

}  // namespace quor::input
