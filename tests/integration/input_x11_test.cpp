// Input played into a real X server: a private Xvfb, a small test window made with Xlib,
// and the agent's own input path (records, sender, injector, the XTest backend). Checks
// where absolute moves land, that clicks, wheel notches, keys and typed text (also
// characters the keyboard map lacks) reach the window as the right buttons and keysyms,
// and that releasing everything lets go of held keys and buttons. Skipped when Xvfb is
// not installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <csignal>
#include <poll.h>
#include <unistd.h>

#include "host/input/inject.h"
#include "host/input/input.h"
#include "platform/input.h"
#include "tests/fakes/subprocess.h"
#include "tests/fakes/xvfb.h"

// Xlib's macros (Bool, None, Status) would clash with names in the headers above.
#include "tests/fakes/x_test_window.h"

namespace quor::input {
namespace {

using quor::testing::TestWindow;

using namespace std::chrono_literals;
using quor::testing::findProgram;
using quor::testing::Xvfb;

constexpr int kScreenW = 1024, kScreenH = 768;
constexpr int kWinX = 100, kWinY = 120, kWinW = 300, kWinH = 200;
// How long an event that was sent may take to arrive.
constexpr auto kEventWait = 5s;



class InputX11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto program = findProgram("Xvfb");
    if (!program) return;
    xvfb = new Xvfb(*program, kScreenW, kScreenH);
    if (xvfb->display().empty()) return;
    ::setenv("DISPLAY", xvfb->display().c_str(), 1);
    window = new TestWindow(xvfb->display(), kWinX, kWinY, kWinW, kWinH);
    device = platform::newSystemInput().release();
  }
  static void TearDownTestSuite() {
    delete device;  // before the server goes
    delete window;
    delete xvfb;
    device = nullptr, window = nullptr, xvfb = nullptr;
  }
  void SetUp() override {
    if (!xvfb) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_FALSE(xvfb->display().empty()) << "Xvfb did not start: " << xvfb->output();
    ASSERT_TRUE(window->ready()) << "the test window did not appear";
    sender.emplace(*device);
    window->drain();
  }

  // The window-relative point a fraction of the screen lands on.
  static int pixel(double f, int size) { return static_cast<int>(std::trunc(f * (size - 1) + 0.5)); }
  void moveIntoWindow() {
    sender->injectMove((kWinX + kWinW / 2.0) / (kScreenW - 1), (kWinY + kWinH / 2.0) / (kScreenH - 1));
  }
  // The keysyms of the key presses that arrive until count of them have.
  std::vector<KeySym> pressedKeysyms(size_t count) {
    std::vector<KeySym> out;
    while (out.size() < count) {
      auto e = window->next(KeyPress);
      if (!e) break;
      out.push_back(XLookupKeysym(&e->xkey, 0));
    }
    return out;
  }

  static Xvfb* xvfb;
  static TestWindow* window;
  static platform::InputDevice* device;
  std::optional<InputSender> sender;
};

Xvfb* InputX11Test::xvfb = nullptr;
TestWindow* InputX11Test::window = nullptr;
platform::InputDevice* InputX11Test::device = nullptr;

TEST_F(InputX11Test, AbsoluteMovesLandWithinAPixel) {
  const std::pair<double, double> points[] = {{0, 0}, {1, 1}, {0.5, 0.5}, {0.25, 0.9}, {0.123, 0.777}, {0.999, 0.001}};
  for (auto [x, y] : points) {
    sender->injectMove(x, y);
    auto at = window->pointer();
    EXPECT_NEAR(at.x, pixel(x, kScreenW), 1) << x;
    EXPECT_NEAR(at.y, pixel(y, kScreenH), 1) << y;
    auto read = sender->cursorPos();
    EXPECT_EQ(read.x, at.x);
    EXPECT_EQ(read.y, at.y);
  }
  EXPECT_EQ(sender->screenSize().width, kScreenW);
  EXPECT_EQ(sender->screenSize().height, kScreenH);
}

TEST_F(InputX11Test, ClicksReachTheWindowWhereThePointerIs) {
  const std::pair<int64_t, unsigned> buttons[] = {{0, Button1}, {1, Button3}, {2, Button2}};
  moveIntoWindow();
  for (auto [b, xButton] : buttons) {
    sender->injectButton(b, true);
    sender->injectButton(b, false);
    auto press = window->next(ButtonPress);
    ASSERT_TRUE(press) << "button " << b;
    EXPECT_EQ(press->xbutton.button, xButton);
    EXPECT_NEAR(press->xbutton.x, kWinW / 2, 1);
    EXPECT_NEAR(press->xbutton.y, kWinH / 2, 1);
    auto release = window->next(ButtonRelease);
    ASSERT_TRUE(release) << "button " << b;
    EXPECT_EQ(release->xbutton.button, xButton);
  }
}

TEST_F(InputX11Test, WheelUnitsBecomeWholeNotches) {
  struct Case {
    int64_t dx, dy;
    std::vector<unsigned> buttons;  // pressed, in order
  } cases[] = {
      {0, 240, {4, 4}}, {0, -120, {5}}, {120, 0, {7}}, {-120, 120, {4, 6}},
      {0, 60, {}}, {0, 60, {4}},  // half a notch waits for the other half
  };
  moveIntoWindow();
  for (const auto& c : cases) {
    sender->injectWheel(c.dx, c.dy);
    std::vector<unsigned> got;
    while (auto e = window->next(ButtonPress, c.buttons.size() > got.size() ? kEventWait : 200ms)) {
      got.push_back(e->xbutton.button);
    }
    EXPECT_EQ(got, c.buttons) << c.dx << "," << c.dy;
  }
}

TEST_F(InputX11Test, ThePhonesKeysArriveAsTheirKeysyms) {
  const std::pair<int, KeySym> want[] = {
      {9, XK_Tab},    {46, XK_Delete}, {36, XK_Home},   {35, XK_End},      {33, XK_Prior},    {34, XK_Next},
      {37, XK_Left},  {38, XK_Up},     {40, XK_Down},   {39, XK_Right},    {13, XK_Return},   {8, XK_BackSpace},
      {113, XK_F2},   {115, XK_F4},    {116, XK_F5},    {122, XK_F11},     {44, XK_Print},    {93, XK_Menu},
      {27, XK_Escape}, {17, XK_Control_L}, {16, XK_Shift_L}, {18, XK_Alt_L}, {'A', XK_a}, {'7', XK_7},
  };
  for (auto [vk, sym] : want) {
    sender->injectKey(vk, true);
    sender->injectKey(vk, false);
    auto press = window->next(KeyPress);
    ASSERT_TRUE(press) << "vk " << vk;
    EXPECT_EQ(XLookupKeysym(&press->xkey, 0), sym) << "vk " << vk;
    auto release = window->next(KeyRelease);
    ASSERT_TRUE(release) << "vk " << vk;
    EXPECT_EQ(release->xkey.keycode, press->xkey.keycode) << "vk " << vk;
  }
}

TEST_F(InputX11Test, TypedTextArrivesAsItsCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<KeySym> want;
  } cases[] = {
      {"ascii", "Hi 5!", {'H', 'i', ' ', '5', '!'}},
      {"latin_cyrillic_emoji", "\xC3\xA9\xD0\xB6\xF0\x9F\x98\x80", {0xE9, 0x1000436, 0x101F600}},
      {"lines", "a\r\nb", {'a', XK_Return, XK_Return, 'b'}},
      {"same_character_twice", "\xD0\xB6\xD0\xB6", {0x1000436, 0x1000436}},
  };
  for (const auto& c : cases) {
    sender->injectText(c.text);
    EXPECT_EQ(pressedKeysyms(c.want.size()), c.want) << c.name;
  }
}

TEST_F(InputX11Test, ATextWithMoreCharactersThanSpareKeysStillArrives) {
  std::string text;
  std::vector<KeySym> want;
  for (char32_t c = 0x3041; c < 0x3041 + 80; c++) {  // 80 different hiragana
    text += static_cast<char>(0xE0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
    want.push_back(0x1000000 | c);
  }
  // Read while typing, as a client on the desktop does: the spare keys are mapped again
  // while the text is still being typed.
  std::thread typist([&] { sender->injectText(text); });
  auto got = pressedKeysyms(want.size());
  typist.join();
  EXPECT_EQ(got, want);
}

TEST_F(InputX11Test, ReleaseAllLetsGoOfHeldKeysAndButtons) {
  Injector injector(false, *sender);
  moveIntoWindow();
  for (const char* m : {R"({"t":"k","vk":16,"d":1})", R"({"t":"k","vk":17,"d":1})", R"({"t":"b","b":0,"d":1})"}) {
    auto parsed = parseInput(m);
    ASSERT_TRUE(parsed);
    injector.Apply(*parsed);
  }
  auto held = window->pointer();
  EXPECT_TRUE(held.mask & Button1Mask);
  EXPECT_TRUE(held.mask & ShiftMask);
  EXPECT_TRUE(held.mask & ControlMask);
  EXPECT_TRUE(window->keyDown(XK_Shift_L));
  injector.ReleaseAll();
  auto after = window->pointer();
  EXPECT_FALSE(after.mask & (Button1Mask | ShiftMask | ControlMask)) << std::hex << after.mask;
  EXPECT_FALSE(window->keyDown(XK_Shift_L));
  EXPECT_FALSE(window->keyDown(XK_Control_L));
}

}  // namespace
}  // namespace quor::input
