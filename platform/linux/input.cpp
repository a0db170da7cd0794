// Input through XTest into the X display named by DISPLAY. One connection, opened on first
// use and kept; one lock serialises every use of it. Absolute moves are scaled from
// 0..65535 to the root window, wheel units become button 4/5 (6/7 sideways) clicks of 120
// units each, virtual-key codes become keysyms, and typed characters go through spare
// keycodes (ones the keyboard map leaves empty) that are mapped to the character for the
// press and emptied again shortly after the batch.
#include "platform/input.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/gofmt.h"
#include "common/sync.h"

// Xlib's macros (Bool, None, Status) would clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/XF86keysym.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace quor::platform {
namespace {

// A temporary mapping stays this long after the batch that made it, so that clients that
// read the keyboard map lazily (on the MappingNotify they get) still find the character.
constexpr auto kRestoreDelay = std::chrono::milliseconds(300);
// A spare keycode is mapped to another character only once its previous mapping is this
// old, so that clients have read the earlier key press with the earlier mapping. Texts
// with more distinct characters than there are spare keycodes slow down by this much
// each time the spares run out.
constexpr auto kReuseGap = std::chrono::milliseconds(40);
// X buttons for the wheel: up, down, left, right.
constexpr unsigned kWheelUp = 4, kWheelDown = 5, kWheelLeft = 6, kWheelRight = 7;

// Virtual-key codes and the keysyms that play them on X.
struct VkSym {
  uint16_t vk;
  KeySym sym;
};
constexpr VkSym kVkSyms[] = {
    {0x08, XK_BackSpace}, {0x09, XK_Tab}, {0x0C, XK_Clear}, {0x0D, XK_Return}, {0x10, XK_Shift_L},
    {0x11, XK_Control_L}, {0x12, XK_Alt_L}, {0x13, XK_Pause}, {0x14, XK_Caps_Lock}, {0x1B, XK_Escape},
    {0x20, XK_space}, {0x21, XK_Prior}, {0x22, XK_Next}, {0x23, XK_End}, {0x24, XK_Home}, {0x25, XK_Left},
    {0x26, XK_Up}, {0x27, XK_Right}, {0x28, XK_Down}, {0x29, XK_Select}, {0x2A, XK_Print}, {0x2B, XK_Execute},
    {0x2C, XK_Print}, {0x2D, XK_Insert}, {0x2E, XK_Delete}, {0x2F, XK_Help}, {0x5B, XK_Super_L},
    {0x5C, XK_Super_R}, {0x5D, XK_Menu}, {0x5F, XF86XK_Sleep}, {0x6A, XK_KP_Multiply}, {0x6B, XK_KP_Add},
    {0x6C, XK_KP_Separator}, {0x6D, XK_KP_Subtract}, {0x6E, XK_KP_Decimal}, {0x6F, XK_KP_Divide},
    {0x90, XK_Num_Lock}, {0x91, XK_Scroll_Lock}, {0xA0, XK_Shift_L}, {0xA1, XK_Shift_R}, {0xA2, XK_Control_L},
    {0xA3, XK_Control_R}, {0xA4, XK_Alt_L}, {0xA5, XK_Alt_R}, {0xA6, XF86XK_Back}, {0xA7, XF86XK_Forward},
    {0xA8, XF86XK_Refresh}, {0xA9, XF86XK_Stop}, {0xAA, XF86XK_Search}, {0xAB, XF86XK_Favorites},
    {0xAC, XF86XK_HomePage}, {0xAD, XF86XK_AudioMute}, {0xAE, XF86XK_AudioLowerVolume},
    {0xAF, XF86XK_AudioRaiseVolume}, {0xB0, XF86XK_AudioNext}, {0xB1, XF86XK_AudioPrev},
    {0xB2, XF86XK_AudioStop}, {0xB3, XF86XK_AudioPlay}, {0xB4, XF86XK_Mail}, {0xBA, XK_semicolon},
    {0xBB, XK_equal}, {0xBC, XK_comma}, {0xBD, XK_minus}, {0xBE, XK_period}, {0xBF, XK_slash},
    {0xC0, XK_grave}, {0xDB, XK_bracketleft}, {0xDC, XK_backslash}, {0xDD, XK_bracketright},
    {0xDE, XK_apostrophe}, {0xE2, XK_less},
};

KeySym keysymForVk(uint16_t vk, bool extended) {
  if (vk == 0x0D && extended) return XK_KP_Enter;
  if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
  if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
  if (vk >= 0x60 && vk <= 0x69) return XK_KP_0 + (vk - 0x60);
  if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);
  for (const auto& e : kVkSyms) {
    if (e.vk == vk) return e.sym;
  }
  return NoSymbol;
}

// Set-1 scan codes of a US keyboard for the keys that have one.
struct VkScan {
  uint16_t vk;
  uint16_t scan;
};
constexpr VkScan kVkScans[] = {
    {0x08, 0x0E}, {0x09, 0x0F}, {0x0D, 0x1C}, {0x10, 0x2A}, {0x11, 0x1D}, {0x12, 0x38}, {0x14, 0x3A},
    {0x1B, 0x01}, {0x20, 0x39}, {0x21, 0x49}, {0x22, 0x51}, {0x23, 0x4F}, {0x24, 0x47}, {0x25, 0x4B},
    {0x26, 0x48}, {0x27, 0x4D}, {0x28, 0x50}, {0x2C, 0x54}, {0x2D, 0x52}, {0x2E, 0x53}, {0x30, 0x0B},
    {0x31, 0x02}, {0x32, 0x03}, {0x33, 0x04}, {0x34, 0x05}, {0x35, 0x06}, {0x36, 0x07}, {0x37, 0x08},
    {0x38, 0x09}, {0x39, 0x0A}, {0x41, 0x1E}, {0x42, 0x30}, {0x43, 0x2E}, {0x44, 0x20}, {0x45, 0x12},
    {0x46, 0x21}, {0x47, 0x22}, {0x48, 0x23}, {0x49, 0x17}, {0x4A, 0x24}, {0x4B, 0x25}, {0x4C, 0x26},
    {0x4D, 0x32}, {0x4E, 0x31}, {0x4F, 0x18}, {0x50, 0x19}, {0x51, 0x10}, {0x52, 0x13}, {0x53, 0x1F},
    {0x54, 0x14}, {0x55, 0x16}, {0x56, 0x2F}, {0x57, 0x11}, {0x58, 0x2D}, {0x59, 0x15}, {0x5A, 0x2C},
    {0x5B, 0x5B}, {0x5C, 0x5C}, {0x5D, 0x5D}, {0x60, 0x52}, {0x61, 0x4F}, {0x62, 0x50}, {0x63, 0x51},
    {0x64, 0x4B}, {0x65, 0x4C}, {0x66, 0x4D}, {0x67, 0x47}, {0x68, 0x48}, {0x69, 0x49}, {0x6A, 0x37},
    {0x6B, 0x4E}, {0x6D, 0x4A}, {0x6E, 0x53}, {0x6F, 0x35}, {0x70, 0x3B}, {0x71, 0x3C}, {0x72, 0x3D},
    {0x73, 0x3E}, {0x74, 0x3F}, {0x75, 0x40}, {0x76, 0x41}, {0x77, 0x42}, {0x78, 0x43}, {0x79, 0x44},
    {0x7A, 0x57}, {0x7B, 0x58}, {0x90, 0x45}, {0x91, 0x46}, {0xA0, 0x2A}, {0xA1, 0x36}, {0xA2, 0x1D},
    {0xA3, 0x1D}, {0xA4, 0x38}, {0xA5, 0x38}, {0xBA, 0x27}, {0xBB, 0x0D}, {0xBC, 0x33}, {0xBD, 0x0C},
    {0xBE, 0x34}, {0xBF, 0x35}, {0xC0, 0x29}, {0xDB, 0x1A}, {0xDC, 0x2B}, {0xDD, 0x1B}, {0xDE, 0x28},
    {0xE2, 0x56},
};

// The keysym of a typed character: Latin-1 keysyms are the code point itself, the
// control characters that have keys use those, every other character its Unicode keysym.
KeySym keysymForChar(char32_t c) {
  switch (c) {
    case 0x08: return XK_BackSpace;
    case 0x09: return XK_Tab;
    case 0x0A:
    case 0x0D: return XK_Return;
    case 0x1B: return XK_Escape;
    case 0x7F: return XK_Delete;
    default: break;
  }
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  if (c < 0x100 || c > 0x10FFFF) return NoSymbol;
  return 0x01000000 | c;
}

bool isHighSurrogate(uint16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(uint16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// X errors of our connection are remembered instead of ending the process; errors of
// other connections go to the handler that was there before.
std::atomic<Display*> ourDisplay{nullptr};
std::atomic<int> lastXError{0};
XErrorHandler previousHandler = nullptr;

int onXError(Display* d, XErrorEvent* e) {
  if (d == ourDisplay.load()) {
    lastXError = e->error_code;
    return 0;
  }
  return previousHandler ? previousHandler(d, e) : 0;
}

// A lost connection to the X server (the server ended) must not end the agent, which is
// what Xlib does by default: the connection is marked lost and opened again on next use.
std::atomic<bool> connectionLost{false};
XIOErrorHandler previousIOHandler = nullptr;
void onConnectionLost(Display*, void*) { connectionLost = true; }
// Xlib's own handler ends the process before the per-connection handler is asked.
int onIOError(Display* d) {
  if (d == ourDisplay.load()) return 0;
  return previousIOHandler ? previousIOHandler(d) : 0;
}

void installErrorHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    previousHandler = XSetErrorHandler(onXError);
    previousIOHandler = XSetIOErrorHandler(onIOError);
  });
}

int32_t scaleAbsolute(int32_t v, int size) {
  if (size <= 1) return 0;
  double px = std::round(static_cast<double>(v) * (size - 1) / kAbsoluteMax);
  return static_cast<int32_t>(std::clamp(px, 0.0, static_cast<double>(size - 1)));
}

class XTestInput final : public InputDevice {
 public:
  XTestInput()
      : restorer_([this](std::stop_token st) {
          nameThisThread("input restore");
          restoreLoop(st);
        }) {}
  ~XTestInput() override {
    restorer_.request_stop();
    restorer_.join();
    std::lock_guard lock(mu_);
    if (display_) {
      restoreSpares(true);
      XSync(display_.get(), False);
      ourDisplay = nullptr;
    }
  }

  SendOutcome sendMouse(std::span<const MouseInput> records) override;
  SendOutcome sendKeys(std::span<const KeyInput> records) override;
  Result<ScreenSize> screenSize() override;
  Result<Point> cursorPos() override;
  Result<void> setCursorPos(Point p) override;
  intptr_t focusedWindow() override;
  void focusWindow(intptr_t w) override;
  uint16_t scanCode(uint16_t vk) override {
    for (const auto& e : kVkScans) {
      if (e.vk == vk) return e.scan;
    }
    return 0;
  }

 private:
  struct Spare {
    KeyCode code = 0;
    KeySym sym = NoSymbol;  // what it is mapped to now
    bool held = false;      // pressed and not yet released
    std::chrono::steady_clock::time_point mappedAt;
  };

  Result<Display*> open();
  void readKeyboardMap(Display* d);
  void playMouse(Display* d, const MouseInput& r, int width, int height);
  void wheel(Display* d, int32_t& acc, int32_t units, unsigned positive, unsigned negative);
  Result<void> playKey(Display* d, const KeyInput& r);
  Result<void> playUnicode(Display* d, const KeyInput& r);
  Result<KeyCode> keycodeFor(Display* d, KeySym sym, bool levelZero);
  SendOutcome finish(Display* d, uint32_t accepted, std::optional<Error> error);
  void setSpareHeld(KeyCode code, bool held);
  void restoreSpares(bool all);
  void restoreLoop(std::stop_token st);

  std::mutex mu_;
  std::condition_variable_any restoreCv_;
  std::unique_ptr<Display, int (*)(Display*)> display_{nullptr, XCloseDisplay};
  std::unordered_map<KeySym, KeyCode> anyLevel_;   // keysym -> first keycode that has it
  std::unordered_map<KeySym, KeyCode> levelZero_;  // keysym -> first keycode that has it unshifted
  std::vector<Spare> spares_;
  size_t nextSpare_ = 0;
  bool restorePending_ = false;
  std::chrono::steady_clock::time_point restoreAt_;
  std::map<uint16_t, KeyCode> heldVk_;  // virtual-key code -> keycode pressed for it
  KeyCode unicodeDown_ = 0;             // keycode of the last typed character pressed
  uint16_t pendingHigh_ = 0;            // first half of a surrogate pair
  int32_t wheelY_ = 0, wheelX_ = 0;     // wheel units not yet a whole notch
  std::jthread restorer_;               // last, so it starts after the fields it uses
};

Result<Display*> XTestInput::open() {
  if (display_ && connectionLost.exchange(false)) {
    ourDisplay = nullptr;
    display_.reset();  // Xlib knows the connection is dead and only frees it
    anyLevel_.clear();
    levelZero_.clear();
    spares_.clear();
    heldVk_.clear();
  }
  if (display_) return display_.get();
  const char* name = std::getenv("DISPLAY");
  std::string shown = name ? name : "";
  installErrorHandler();
  display_.reset(XOpenDisplay(nullptr));
  if (!display_) return failf("XOpenDisplay: cannot open the display %q", shown);
  XSetIOErrorExitHandler(display_.get(), onConnectionLost, nullptr);
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display_.get(), &ev, &err, &major, &minor)) {
    display_.reset();
    return failf("XTestQueryExtension: the display %q has no XTEST extension", shown);
  }
  ourDisplay = display_.get();
  readKeyboardMap(display_.get());
  return display_.get();
}

// Reads the keyboard map once: where each keysym is, and which keycodes are empty. Our own
// later changes to spare keycodes are tracked here, not read back.
void XTestInput::readKeyboardMap(Display* d) {
  int minCode = 0, maxCode = 0, perCode = 0;
  XDisplayKeycodes(d, &minCode, &maxCode);
  int count = maxCode - minCode + 1;
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(minCode), count, &perCode);
  if (!map) return;
  for (int i = 0; i < count; i++) {
    auto code = static_cast<KeyCode>(minCode + i);
    bool empty = true;
    for (int j = 0; j < perCode; j++) {
      KeySym s = map[i * perCode + j];
      if (s == NoSymbol) continue;
      empty = false;
      anyLevel_.try_emplace(s, code);
      if (j == 0) levelZero_.try_emplace(s, code);
    }
    // Keycodes below 9 cannot be pressed on some servers; leave them alone.
    if (empty && code > 8) spares_.push_back(Spare{code, NoSymbol, false, {}});
  }
  XFree(map);
}

void XTestInput::wheel(Display* d, int32_t& acc, int32_t units, unsigned positive, unsigned negative) {
  acc += units;
  int32_t notches = acc / kWheelDelta;
  acc -= notches * kWheelDelta;
  unsigned button = notches > 0 ? positive : negative;
  for (int32_t i = 0; i < std::abs(notches); i++) {
    XTestFakeButtonEvent(d, button, True, CurrentTime);
    XTestFakeButtonEvent(d, button, False, CurrentTime);
  }
}

void XTestInput::playMouse(Display* d, const MouseInput& r, int width, int height) {
  if (r.Flags & kMouseMove) {
    if (r.Flags & kMouseAbsolute) {
      XTestFakeMotionEvent(d, DefaultScreen(d), scaleAbsolute(r.Dx, width), scaleAbsolute(r.Dy, height),
                           CurrentTime);
    } else {
      XTestFakeRelativeMotionEvent(d, r.Dx, r.Dy, CurrentTime);
    }
  }
  struct ButtonFlag {
    uint32_t flag;
    unsigned button;
    bool down;
  };
  static constexpr ButtonFlag kButtons[] = {
      {kMouseLeftDown, 1, true},   {kMouseLeftUp, 1, false},   {kMouseRightDown, 3, true},
      {kMouseRightUp, 3, false},   {kMouseMiddleDown, 2, true}, {kMouseMiddleUp, 2, false},
  };
  for (const auto& b : kButtons) {
    if (r.Flags & b.flag) XTestFakeButtonEvent(d, b.button, b.down ? True : False, CurrentTime);
  }
  auto units = static_cast<int32_t>(r.MouseData);
  if (r.Flags & kMouseWheel) wheel(d, wheelY_, units, kWheelUp, kWheelDown);
  if (r.Flags & kMouseHWheel) wheel(d, wheelX_, units, kWheelRight, kWheelLeft);
}

SendOutcome XTestInput::finish(Display* d, uint32_t accepted, std::optional<Error> error) {
  lastXError = 0;
  XSync(d, False);
  if (int code = lastXError.exchange(0); code != 0 && !error) error = errorf("XTest: X error %d", code);
  return SendOutcome{accepted, std::move(error)};
}

SendOutcome XTestInput::sendMouse(std::span<const MouseInput> records) {
  if (records.empty()) return {};
  std::lock_guard lock(mu_);
  auto d = open();
  if (!d) return SendOutcome{0, d.error()};
  int screen = DefaultScreen(*d);
  int width = DisplayWidth(*d, screen), height = DisplayHeight(*d, screen);
  for (const auto& r : records) playMouse(*d, r, width, height);
  return finish(*d, static_cast<uint32_t>(records.size()), std::nullopt);
}

void XTestInput::setSpareHeld(KeyCode code, bool held) {
  for (auto& s : spares_) {
    if (s.code == code) s.held = held;
  }
}

// The keycode that plays sym: one the keyboard map has (unshifted when levelZero), else a
// spare keycode mapped to it for now.
Result<KeyCode> XTestInput::keycodeFor(Display* d, KeySym sym, bool levelZero) {
  const auto& table = levelZero ? levelZero_ : anyLevel_;
  if (auto it = table.find(sym); it != table.end()) return it->second;
  for (const auto& s : spares_) {
    if (s.sym == sym) return s.code;
  }
  for (size_t i = 0; i < spares_.size(); i++) {
    Spare& s = spares_[(nextSpare_ + i) % spares_.size()];
    if (s.held) continue;
    nextSpare_ = (nextSpare_ + i + 1) % spares_.size();
    if (s.sym != NoSymbol) {
      XSync(d, False);
      std::this_thread::sleep_until(s.mappedAt + kReuseGap);
    }
    // The same keysym on both levels: a lone upper-case letter would otherwise read as
    // lower case without Shift.
    KeySym both[2] = {sym, sym};
    XChangeKeyboardMapping(d, s.code, 2, both, 1);
    s.sym = sym;
    s.mappedAt = std::chrono::steady_clock::now();
    restorePending_ = true;
    return s.code;
  }
  return failf("no free keycode to type keysym %#x", static_cast<uint64_t>(sym));
}

Result<void> XTestInput::playUnicode(Display* d, const KeyInput& r) {
  bool up = (r.Flags & kKeyUp) != 0;
  uint16_t unit = r.Scan;
  if (isHighSurrogate(unit)) {
    if (!up) pendingHigh_ = unit;
    return {};
  }
  if (up) {
    if (unicodeDown_ == 0) return {};
    XTestFakeKeyEvent(d, unicodeDown_, False, CurrentTime);
    setSpareHeld(unicodeDown_, false);
    unicodeDown_ = 0;
    return {};
  }
  char32_t c = unit;
  if (isLowSurrogate(unit)) {
    c = pendingHigh_ ? 0x10000 + ((pendingHigh_ - 0xD800) << 10) + (unit - 0xDC00) : 0xFFFD;
  }
  pendingHigh_ = 0;
  KeySym sym = keysymForChar(c);
  if (sym == NoSymbol) return failf("no X key for the character U+%04X", static_cast<uint32_t>(c));
  auto code = keycodeFor(d, sym, true);
  if (!code) return fail(code.error());
  if (unicodeDown_ != 0) {  // a press without its release: finish it first
    XTestFakeKeyEvent(d, unicodeDown_, False, CurrentTime);
    setSpareHeld(unicodeDown_, false);
  }
  XTestFakeKeyEvent(d, *code, True, CurrentTime);
  unicodeDown_ = *code;
  setSpareHeld(*code, true);
  return {};
}

Result<void> XTestInput::playKey(Display* d, const KeyInput& r) {
  if (r.Flags & kKeyUnicode) return playUnicode(d, r);
  bool up = (r.Flags & kKeyUp) != 0;
  if (up) {
    if (auto it = heldVk_.find(r.Vk); it != heldVk_.end()) {
      XTestFakeKeyEvent(d, it->second, False, CurrentTime);
      setSpareHeld(it->second, false);
      heldVk_.erase(it);
      return {};
    }
  }
  KeySym sym = keysymForVk(r.Vk, (r.Flags & kKeyExtended) != 0);
  if (sym == NoSymbol) return failf("no X key for virtual-key code %d", r.Vk);
  auto code = keycodeFor(d, sym, false);
  if (!code) return fail(code.error());
  XTestFakeKeyEvent(d, *code, up ? False : True, CurrentTime);
  if (!up) {
    heldVk_[r.Vk] = *code;
    setSpareHeld(*code, true);
  }
  return {};
}

SendOutcome XTestInput::sendKeys(std::span<const KeyInput> records) {
  if (records.empty()) return {};
  std::lock_guard lock(mu_);
  auto d = open();
  if (!d) return SendOutcome{0, d.error()};
  uint32_t accepted = 0;
  std::optional<Error> firstError;
  for (const auto& r : records) {
    if (auto played = playKey(*d, r); played) {
      accepted++;
    } else if (!firstError) {
      firstError = played.error();
    }
  }
  if (restorePending_) {
    restoreAt_ = std::chrono::steady_clock::now() + kRestoreDelay;
    restoreCv_.notify_all();
  }
  return finish(*d, accepted, std::move(firstError));
}

// Empties the spare keycodes that are mapped and not held (all of them when all is set).
void XTestInput::restoreSpares(bool all) {
  bool changed = false;
  for (auto& s : spares_) {
    if (s.sym == NoSymbol || (s.held && !all)) continue;
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(display_.get(), s.code, 2, none, 1);
    s.sym = NoSymbol;
    changed = true;
  }
  if (changed) XFlush(display_.get());
  restorePending_ = std::any_of(spares_.begin(), spares_.end(), [](const Spare& s) { return s.sym != NoSymbol; });
}

void XTestInput::restoreLoop(std::stop_token st) {
  std::unique_lock lock(mu_);
  while (!st.stop_requested()) {
    if (!restorePending_) {
      restoreCv_.wait(lock, st, [this] { return restorePending_; });
      continue;
    }
    auto at = restoreAt_;
    if (restoreCv_.wait_until(lock, st, at, [this, at] { return restoreAt_ != at; })) continue;
    if (st.stop_requested()) break;
    if (display_ && std::chrono::steady_clock::now() >= restoreAt_) restoreSpares(false);
    // A spare still held is retried after another delay.
    if (restorePending_) restoreAt_ = std::chrono::steady_clock::now() + kRestoreDelay;
  }
}

Result<ScreenSize> XTestInput::screenSize() {
  std::lock_guard lock(mu_);
  auto d = open();
  if (!d) return fail(d.error());
  int screen = DefaultScreen(*d);
  return ScreenSize{DisplayWidth(*d, screen), DisplayHeight(*d, screen)};
}

Result<Point> XTestInput::cursorPos() {
  std::lock_guard lock(mu_);
  auto d = open();
  if (!d) return fail(d.error());
  Window root = 0, child = 0;
  int rootX = 0, rootY = 0, winX = 0, winY = 0;
  unsigned mask = 0;
  if (!XQueryPointer(*d, DefaultRootWindow(*d), &root, &child, &rootX, &rootY, &winX, &winY, &mask)) {
    return fail("XQueryPointer: the pointer is on another screen");
  }
  return Point{rootX, rootY};
}

Result<void> XTestInput::setCursorPos(Point p) {
  std::lock_guard lock(mu_);
  auto d = open();
  if (!d) return fail(d.error());
  XTestFakeMotionEvent(*d, DefaultScreen(*d), p.x, p.y, CurrentTime);
  if (auto out = finish(*d, 1, std::nullopt); out.error) return fail(*out.error);
  return {};
}

intptr_t XTestInput::focusedWindow() {
  std::lock_guard lock(mu_);
  auto d = open();
  if (!d) return 0;
  Window w = 0;
  int revert = 0;
  XGetInputFocus(*d, &w, &revert);
  return w == None || w == PointerRoot ? 0 : static_cast<intptr_t>(w);
}

void XTestInput::focusWindow(intptr_t w) {
  if (w == 0) return;
  std::lock_guard lock(mu_);
  auto d = open();
  if (!d) return;
  // A window that has gone or is no longer shown gives an X error, which is only noted.
  XSetInputFocus(*d, static_cast<Window>(w), RevertToParent, CurrentTime);
  XSync(*d, False);
}

}  // namespace

std::unique_ptr<InputDevice> newSystemInput() { return std::make_unique<XTestInput>(); }

InputDevice& systemInput() {
  static std::unique_ptr<InputDevice> device = newSystemInput();
  return *device;
}

}  // namespace quor::platform
