/*
 * Each key goes out as its own press and release, the test window is pumped, and the messages it
 * took are reduced to a verdict string. That string is both the report text and the pass mark: a
 * key counts only when it equals "ok", and the check passes only when every key does. Pointer and
 * focus are recorded before the window opens, since opening and clicking it disturb both.
 */
#include "host/input/keytest.h"

#include <algorithm>
#include <optional>

#include "common/gofmt.h"

namespace quor::input {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 260, kHeight = 160;
// Print Screen gives only a key-up.
constexpr int kVkPrintScreen = 44;

bool isDown(uint32_t m) { return m == platform::kWmKeyDown || m == platform::kWmSysKeyDown; }
bool isUp(uint32_t m) { return m == platform::kWmKeyUp || m == platform::kWmSysKeyUp; }

std::string errText(const platform::SendOutcome& o) { return o.error ? o.error->text() : std::string("<nil>"); }

}  // namespace

std::string keyVerdict(int vk, const std::vector<platform::KeySeen>& seen, const platform::SendOutcome& down,
                       const platform::SendOutcome& up) {
  // A refused send is reported first, because the received messages say nothing useful about a key
  // that was not sent.
  if (down.accepted == 0 || up.accepted == 0) return gofmt("SendInput refused (%v / %v)", errText(down), errText(up));
  std::optional<platform::KeySeen> firstDown, lastUp;
  for (const auto& k : seen) {
    if (isDown(k.msg) && !firstDown) firstDown = k;
    if (isUp(k.msg)) lastUp = k;
  }
  // Print Screen passes on its key-up alone; any other key needs a down as well.
  if (lastUp && (firstDown || vk == kVkPrintScreen)) {
    bool want = isExtendedKey(vk);
    // The extended flag is judged on the last key-up, the one message that every key is expected
    // to give.
    if (lastUp->extended != want) return gofmt("arrived with extended=%v, want %v", lastUp->extended, want);
    return "ok";
  }
  std::vector<std::string> saw;
  for (const auto& k : seen) saw.push_back(gofmt("%#x vk %d ext %v", k.msg, k.vk, k.extended));
  // Sorted by text, so the list does not depend on arrival order; repeats are kept.
  std::sort(saw.begin(), saw.end());
  std::string list;
  for (const auto& s : saw) list += (list.empty() ? "" : ", ") + s;
  return gofmt("NOT RECEIVED (saw %s)", list.empty() ? std::string("nothing") : list);
}

KeyCheck keyEffectCheck(InputSender& sender, const OpenKeyWindow& open) {
  KeyCheck out;
  platform::ScreenSize screen = sender.screenSize();
  platform::Point pointer = sender.cursorPos();
  intptr_t hadFocus = sender.focusedWindow();
  // Centred across and a third of the way down: 1920x1080 gives x = 960 - 130 = 830 and y = 360 -
  // 80 = 280.
  int x = static_cast<int>(screen.width) / 2 - kWidth / 2, y = static_cast<int>(screen.height) / 3 - kHeight / 2;
  auto win = open(kKeyTestTitle, x, y, kWidth, kHeight);
  if (!win) {
    out.report = win.error().text() + "\n";
    // Nothing has been clicked or moved yet, so there is nothing to restore.
    return out;
  }
  (*win)->pump(200ms);
  // A click into the window gives it the focus.
  sender.injectMove(static_cast<double>(x + kWidth / 2) / static_cast<double>(screen.width - 1),
                    static_cast<double>(y + kHeight / 2) / static_cast<double>(screen.height - 1));
  (*win)->pump(40ms);
  sender.injectButton(0, true);
  (*win)->pump(30ms);
  sender.injectButton(0, false);
  (*win)->pump(150ms);
  // Focus is only reported; it does not enter into passed.
  bool focused = (*win)->focused();

  std::vector<std::string> lines;
  int ok = 0;
  for (const auto& key : kPhoneKeys) {
    (void)(*win)->take();
    platform::KeyInput press = sender.keyEvent(key.vk, true), release = sender.keyEvent(key.vk, false);
    platform::SendOutcome down = sender.sendKeysN(std::span(&press, 1));
    platform::SendOutcome up = sender.sendKeysN(std::span(&release, 1));
    (*win)->pump(80ms);
    std::string v = keyVerdict(key.vk, (*win)->take(), down, up);
    if (v == "ok") ++ok;
    lines.push_back(gofmt("  %-6s vk %3d: %s", key.name, key.vk, v));
  }
  out.report = gofmt("key check: %d/%d keys arrived as sent; test window focused by a click: %v\n", ok, kPhoneKeys.size(), focused);
  for (size_t i = 0; i < lines.size(); ++i) out.report += lines[i] + (i + 1 < lines.size() ? "\n" : "");
  out.report += "\n";
  out.passed = ok == static_cast<int>(kPhoneKeys.size());
  // The test window is destroyed before the focus is handed back to the earlier one.
  win->reset();
  sender.focusWindow(hadFocus);
  (void)sender.setCursorPos(pointer);
  return out;
}

}  // namespace quor::input
