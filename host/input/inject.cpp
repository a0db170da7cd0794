/*
 * Builds mouse and keyboard records from single operations and plays them through the platform
 * device. The record functions only compute; InputSender's inject methods call them and pass the
 * result to sendMouse or sendKeysN, which share send. Batches, cursor and focus calls reach the
 * device inside a job given to onDeskInputThread, while screenSize and scanCode are called
 * directly on the caller's thread. A job can outlast the wait for it, so it owns its data through
 * copies or shared_ptr; only the device is borrowed and must outlive every job.
 */
#include "host/input/inject.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "common/utf8.h"

namespace quor::input {
namespace {

using platform::KeyInput;
using platform::MouseInput;

constexpr int64_t kVkEnter = 13;

// Page Up .. Down, Print Screen, Insert, Delete, left and right Windows, Applications,
// keypad divide, Num Lock, right Ctrl, right Alt.
constexpr std::array<int64_t, 18> kExtendedKeys{33, 34, 35, 36, 37, 38, 39, 40, 44,
                                                45, 46, 91, 92, 93, 111, 144, 163, 165};

// x × 65535 rounded half away from zero, held to what a 32-bit field can carry.
int32_t absoluteCoord(double fraction) {
  double v = std::round(fraction * platform::kAbsoluteMax);
  // NaN has to be caught here: std::clamp lets it through, and casting it to an integer is
  // undefined.
  if (std::isnan(v)) return 0;
  v = std::clamp(v, static_cast<double>(std::numeric_limits<int32_t>::min()),
                 static_cast<double>(std::numeric_limits<int32_t>::max()));
  return static_cast<int32_t>(v);
}

MouseInput wheelRecord(uint32_t flags, int64_t amount) {
  MouseInput r;
  r.Flags = flags;
  // The sign survives as two's complement: an amount of -120 is stored as 0xFFFFFF88.
  r.MouseData = static_cast<uint32_t>(static_cast<int32_t>(amount));
  return r;
}

void addUnit(std::vector<KeyInput>& out, uint16_t unit) {
  KeyInput down;
  down.Scan = unit;
  down.Flags = platform::kKeyUnicode;
  KeyInput up = down;
  up.Flags = platform::kKeyUnicode | platform::kKeyUp;
  out.push_back(down);
  out.push_back(up);
}

}  // namespace

bool isExtendedKey(int64_t vk) {
  return std::find(kExtendedKeys.begin(), kExtendedKeys.end(), vk) != kExtendedKeys.end();
}

MouseInput moveRecord(double x, double y) {
  MouseInput r;
  r.Dx = absoluteCoord(x);
  r.Dy = absoluteCoord(y);
  r.Flags = platform::kMouseMove | platform::kMouseAbsolute;
  return r;
}

MouseInput buttonRecord(int64_t button, bool down) {
  static constexpr uint32_t kPress[] = {platform::kMouseLeftDown, platform::kMouseRightDown,
                                        platform::kMouseMiddleDown};
  static constexpr uint32_t kRelease[] = {platform::kMouseLeftUp, platform::kMouseRightUp, platform::kMouseMiddleUp};
  MouseInput r;
  // A button outside 0 to 2 leaves Flags untouched, and injectButton drops a record whose Flags
  // are zero.
  if (button >= 0 && button <= 2) r.Flags = down ? kPress[button] : kRelease[button];
  return r;
}

std::vector<MouseInput> wheelRecords(int64_t dx, int64_t dy) {
  std::vector<MouseInput> out;
  if (dy != 0) out.push_back(wheelRecord(platform::kMouseWheel, dy));
  if (dx != 0) out.push_back(wheelRecord(platform::kMouseHWheel, dx));
  return out;
}

KeyInput keyRecord(int64_t vk, uint16_t scan, bool down) {
  KeyInput r;
  r.Vk = static_cast<uint16_t>(vk);
  r.Scan = scan;
  if (!down) r.Flags |= platform::kKeyUp;
  if (isExtendedKey(vk)) r.Flags |= platform::kKeyExtended;
  return r;
}

std::vector<KeyInput> textRecords(std::string_view utf8, uint16_t enterScan) {
  std::vector<KeyInput> out;
  while (!utf8.empty()) {
    size_t len = 1;
    char32_t c = utf8Decode(utf8, len);
    utf8.remove_prefix(len);
    // Undecodable input is typed as the replacement character; the marker value itself must not
    // reach the unit split below.
    if (c == kUtf8Invalid) c = 0xFFFD;
    if (c == '\r' || c == '\n') {
      // CR and LF are each taken alone, so a CR LF pair types Enter twice.
      out.push_back(keyRecord(kVkEnter, enterScan, true));
      out.push_back(keyRecord(kVkEnter, enterScan, false));
    } else if (c > 0xFFFF) {
      // Above the 16-bit range a character goes out as a surrogate pair: U+1F600 gives v = 0xF600,
      // then the units 0xD83D and 0xDE00, so four records.
      char32_t v = c - 0x10000;
      addUnit(out, static_cast<uint16_t>(0xD800 + (v >> 10)));
      addUnit(out, static_cast<uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      addUnit(out, static_cast<uint16_t>(c));
    }
  }
  return out;
}

InputSender::InputSender(platform::InputDevice& device, Seams seams) : device_(device), seams_(std::move(seams)) {
  // The default runs the job in place and returns true, so results are complete when the call
  // returns.
  if (!seams_.onDeskInputThread) seams_.onDeskInputThread = [](const std::function<void()>& job) {
    job();
    return true;
  };
}

// Runs the batch as one job; nothing when the job was not run. The job may end after its
// caller stopped waiting, so it owns its records, its result and what it calls.
template <class Record>
std::optional<platform::SendOutcome> InputSender::send(std::span<const Record> records) {
  // Copied because the span borrows the caller's memory, such as the single record on injectMove's
  // stack, which may be gone when the job runs.
  auto owned = std::make_shared<std::vector<Record>>(records.begin(), records.end());
  auto out = std::make_shared<platform::SendOutcome>();
  bool ran = seams_.onDeskInputThread([device = &device_, note = seams_.notePromptInput, owned, out] {
    if constexpr (std::is_same_v<Record, MouseInput>) {
      *out = device->sendMouse(*owned);
    } else {
      *out = device->sendKeys(*owned);
    }
    // Reported from inside the job, so a batch that finishes after the caller gave up is still
    // noted.
    if (note) note(out->accepted, static_cast<uint32_t>(owned->size()), out->error);
  });
  // After a false return the job may still be writing *out, so it must not be read.
  if (!ran) return std::nullopt;
  return *out;
}

void InputSender::sendMouse(std::span<const MouseInput> records) {
  if (!records.empty()) send(records);
}

platform::SendOutcome InputSender::sendKeysN(std::span<const KeyInput> records) {
  if (records.empty()) return {};
  auto out = send(records);
  if (!out) return platform::SendOutcome{0, Error(std::string(kKeyNotDelivered))};
  return *out;
}

void InputSender::injectMove(double x, double y) {
  MouseInput r = moveRecord(x, y);
  sendMouse(std::span(&r, 1));
}

void InputSender::injectButton(int64_t button, bool down) {
  MouseInput r = buttonRecord(button, down);
  if (r.Flags != 0) sendMouse(std::span(&r, 1));
}

void InputSender::injectWheel(int64_t dx, int64_t dy) { sendMouse(wheelRecords(dx, dy)); }

KeyInput InputSender::keyEvent(int64_t vk, bool down) {
  return keyRecord(vk, device_.scanCode(static_cast<uint16_t>(vk)), down);
}

void InputSender::injectKey(int64_t vk, bool down) {
  KeyInput r = keyEvent(vk, down);
  sendKeysN(std::span(&r, 1));
}

void InputSender::injectText(std::string_view utf8) {
  // The whole text is one batch and so one job, with Enter's scan code looked up once beforehand.
  sendKeysN(textRecords(utf8, device_.scanCode(static_cast<uint16_t>(kVkEnter))));
}

platform::ScreenSize InputSender::screenSize() { return device_.screenSize().value_or(platform::ScreenSize{}); }

platform::Point InputSender::cursorPos() {
  auto p = std::make_shared<platform::Point>();
  if (!seams_.onDeskInputThread([device = &device_, p] { *p = device->cursorPos().value_or(platform::Point{}); })) {
    return {};  // the job may still be writing its own copy
  }
  return *p;
}

Result<void> InputSender::setCursorPos(platform::Point p) {
  // Starts as a failure, so a result the device did not write cannot read as success.
  auto out = std::make_shared<Result<void>>(fail("SetCursorPos: not run on the desk input thread"));
  if (!seams_.onDeskInputThread([device = &device_, out, p] { *out = device->setCursorPos(p); })) {
    return fail("SetCursorPos: not run on the desk input thread");
  }
  return *out;
}

intptr_t InputSender::focusedWindow() {
  auto w = std::make_shared<intptr_t>(0);
  // 0 stands both for no focused window and for a job that was not run.
  if (!seams_.onDeskInputThread([device = &device_, w] { *w = device->focusedWindow(); })) return 0;
  return *w;
}

void InputSender::focusWindow(intptr_t w) {
  (void)seams_.onDeskInputThread([device = &device_, w] { device->focusWindow(w); });
}

}  // namespace quor::input
