/*
 * Checks the key test, which sends keys to a window of its own and reports which ones arrived. The
 * first test hands recorded key messages straight to the verdict. The second runs the whole check
 * against Desk, a device in memory whose sendKeys puts records into the list of the window that is
 * open, from where take() hands them on. Window and Desk point at each other: a window registers
 * itself when built and clears that entry when destroyed, so a Desk must outlive its window.
 */
#include "host/input/keytest.h"

#include <gtest/gtest.h>

namespace quor::input {
namespace {

using platform::KeySeen;
using platform::SendOutcome;

TEST(KeyVerdict, WhatArrivedAgainstWhatWasSent) {
  // A count of accepted records and an error, if there was one.
  const SendOutcome sent{1, std::nullopt};
  const SendOutcome refused{0, Error("Access is denied.")};
  const uint32_t down = platform::kWmKeyDown, up = platform::kWmKeyUp, sysDown = platform::kWmSysKeyDown,
                 sysUp = platform::kWmSysKeyUp;
  // The key's last up message decides, since Print Screen gives no down; a down alone is not
  // enough. The extended flag must then suit the key: true for Delete (46), false for Backspace
  // (8). The list of what was seen is sorted as text, which puts "vk 65" before "vk 9". A refusal
  // names the errors of the down and the up in that order, with <nil> for the half that went
  // through.
  struct Case {
    const char* name;
    int vk;
    std::vector<KeySeen> seen;
    SendOutcome down, up;
    std::string want;
  } cases[] = {
      {"down and up", 9, {{down, 9, false, 15}, {up, 9, false, 15}}, sent, sent, "ok"},
      {"Alt as system keys", 18, {{sysDown, 18, false, 56}, {sysUp, 18, false, 56}}, sent, sent, "ok"},
      {"Print Screen gives only an up", 44, {{up, 44, true, 55}}, sent, sent, "ok"},
      {"Delete must be extended", 46, {{down, 46, false, 83}, {up, 46, false, 83}}, sent, sent,
       "arrived with extended=false, want true"},
      {"Backspace must not be", 8, {{down, 8, true, 14}, {up, 8, true, 14}}, sent, sent, "arrived with extended=true, want false"},
      {"the last up decides", 46, {{down, 46, true, 83}, {up, 46, false, 83}, {up, 46, true, 83}}, sent, sent, "ok"},
      {"nothing", 9, {}, sent, sent, "NOT RECEIVED (saw nothing)"},
      {"only a down, listed sorted", 9, {{down, 9, false, 15}, {down, 65, false, 30}}, sent, sent,
       "NOT RECEIVED (saw 0x100 vk 65 ext false, 0x100 vk 9 ext false)"},
      {"refused", 9, {}, refused, sent, "SendInput refused (Access is denied. / <nil>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(keyVerdict(c.vk, c.seen, c.down, c.up), c.want) << c.name;
}

// A device whose key records land in a window of its own, unless that window lost the
// focus to another.
class Desk : public platform::InputDevice {
 public:
  struct Window : platform::KeyTestWindow {
    Desk* desk;
    explicit Window(Desk* d) : desk(d) { d->open = this; }
    ~Window() override { desk->open = nullptr; }
    void pump(std::chrono::milliseconds) override {}
    // Hands over the records and leaves the list empty, so that one key's messages are not counted
    // for the next.
    std::vector<KeySeen> take() override { return std::exchange(seen, {}); }
    bool focused() override { return desk->focusHere; }
    std::vector<KeySeen> seen;
  };
  bool focusHere = true;
  Window* open = nullptr;
  platform::Point cursor{5, 6};
  std::vector<platform::Point> restored;

  SendOutcome sendMouse(std::span<const platform::MouseInput> r) override { return {static_cast<uint32_t>(r.size()), {}}; }
  // Reports all records as accepted even when no window gets them. That is how lost focus looks to
  // the sender, and why the verdict is "NOT RECEIVED" and not a refusal.
  SendOutcome sendKeys(std::span<const platform::KeyInput> r) override {
    for (const auto& k : r) {
      if (open && focusHere) {
        open->seen.push_back({(k.Flags & platform::kKeyUp) ? platform::kWmKeyUp : platform::kWmKeyDown, k.Vk,
                              (k.Flags & platform::kKeyExtended) != 0, k.Scan});
      }
    }
    return {static_cast<uint32_t>(r.size()), {}};
  }
  Result<platform::ScreenSize> screenSize() override { return platform::ScreenSize{1280, 800}; }
  Result<platform::Point> cursorPos() override { return cursor; }
  Result<void> setCursorPos(platform::Point p) override {
    restored.push_back(p);
    return {};
  }
  uint16_t scanCode(uint16_t) override { return 1; }
  // The answer changes once the test window is open, so the check has to ask before it opens one
  // to learn the earlier window, 4242.
  intptr_t focusedWindow() override { return open ? 777 : focusedBefore; }
  void focusWindow(intptr_t w) override { focusGivenTo.push_back({w, open != nullptr}); }
  intptr_t focusedBefore = 4242;
  std::vector<std::pair<intptr_t, bool>> focusGivenTo;  // the window, and whether the test window was still open
};

TEST(KeyEffectCheck, EveryPhoneKeyOrNoneWhenTheFocusIsElsewhere) {
  for (bool focus : {true, false}) {
    // A new Desk for each pass, so the recorded pointer and focus calls belong to one check.
    Desk desk;
    desk.focusHere = focus;
    InputSender sender(desk);
    std::string title;
    int x = 0, y = 0;
    auto check = keyEffectCheck(sender, [&](const std::string& t, int wx, int wy, int, int) {
      title = t;
      x = wx;
      y = wy;
      return Result<std::unique_ptr<platform::KeyTestWindow>>(std::make_unique<Desk::Window>(&desk));
    });
    EXPECT_EQ(title, "Halvoran key check - closes by itself");
    // 640 is half of the width 1280, and 266 is a third of the height 800, rounded down.
    EXPECT_EQ(x, 640 - 130);
    EXPECT_EQ(y, 266 - 80);
    EXPECT_EQ(check.passed, focus);
    if (focus) {
      EXPECT_TRUE(check.report.starts_with("key check: 22/22 keys arrived as sent; test window focused by a click: true\n"))
          << check.report;
      // Delete passes just when its extended flag was sent, because Desk copies that flag from the
      // record.
      EXPECT_NE(check.report.find("  Del    vk  46: ok\n"), std::string::npos) << check.report;
    } else {
      EXPECT_TRUE(check.report.starts_with("key check: 0/22 keys arrived as sent; test window focused by a click: false\n"))
          << check.report;
      EXPECT_NE(check.report.find("  Tab    vk   9: NOT RECEIVED (saw nothing)\n"), std::string::npos) << check.report;
    }
    EXPECT_TRUE(check.report.ends_with("  Alt    vk  18: " + std::string(focus ? "ok" : "NOT RECEIVED (saw nothing)") + "\n"));
    // ASSERT, because the next line reads the first element.
    ASSERT_EQ(desk.restored.size(), 1u) << "the pointer goes back";
    EXPECT_EQ(desk.restored[0].x, 5);
    EXPECT_EQ(desk.open, nullptr) << "the window is closed";
    EXPECT_EQ(desk.focusGivenTo, (std::vector<std::pair<intptr_t, bool>>{{4242, false}}))
        << "the foreground goes back to the window that had it, once the test window is gone";
  }
}

}  // namespace
}  // namespace quor::input
