// The setup window of the Windows backend, for real under Wine on an X server, built
// from the same description setup uses: class and caption, client size, the fields with
// their limits and the upper-case code field, the boxes all ticked (the desktop-app boxes
// hidden with a local package), the default button, Enter in a field pressing it, a wake
// from another thread showing progress, refusing to close while busy and the timer that
// closes the window. With QUOR_SHOT_DIR set, screenshots go there as BMP files.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "host/onboard/windowspec.h"
#include "platform/setupwindow.h"
#include "platform/windows/wide.h"
#include "tests/windows/checks.h"
#include "tests/windows/screenshot.h"

using namespace quor;
using namespace std::chrono_literals;

namespace {

using wintest::failed;
using wintest::passed;

HWND waitWindow(std::chrono::milliseconds limit = 10s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    // Shown once every control is in place.
    HWND w = FindWindowW(L"HalvoranSetup", L"Halvoran Setup");
    if (w && IsWindowVisible(w)) return w;
    std::this_thread::sleep_for(20ms);
  }
  return nullptr;
}

std::string textOf(HWND w) {
  wchar_t buf[512] = {};
  GetWindowTextW(w, buf, 512);
  return platform::win::toUtf8(buf);
}

// A fresh window with Install pressed by Enter in the name field: the handler sees the
// typed texts, shows progress through a wake from another thread, refuses to close while
// busy, then finishes and closes itself by the timer.
void testInstallFlow() {
  onboard::WindowFacts facts;
  facts.hostName = "WINE-PC";
  platform::SetupWindowSpec spec = onboard::setupWindowSpec(facts);
  std::atomic<bool> busy{false}, done{false};
  std::string seenAddress, seenCode, seenName;
  std::vector<int> commands;
  std::thread worker;
  platform::SetupHandlers h;
  h.onCommand = [&](platform::SetupWindow& w, int id) {
    commands.push_back(id);
    if (id != platform::kSetupInstall || busy) return;
    seenAddress = w.text(platform::kSetupAddress);
    seenCode = w.text(platform::kSetupCode);
    seenName = w.text(platform::kSetupName);
    busy = true;
    w.setText(0, "Checking your setup code...");
    worker = std::thread([&w, &done] {
      std::this_thread::sleep_for(300ms);
      done = true;
      w.wake();
    });
  };
  h.onWake = [&](platform::SetupWindow& w) {
    if (!done) return;
    w.setText(0, "Installed. This computer now appears in your Halvoran list as WINE-PC.");
    w.setText(platform::kSetupCancel, "Close");
    busy = false;
    w.startCloseTimer(1500ms);
  };
  h.mayClose = [&] { return !busy.load(); };

  std::thread driver([&] {
    HWND w = waitWindow();
    CHECK(w != nullptr);
    if (!w) return;
    RECT client{};
    GetClientRect(w, &client);
    UINT dpi = 96;
    if (auto fn = platform::win::procAddress<UINT(WINAPI*)()>(GetModuleHandleW(L"user32.dll"), "GetDpiForSystem")) dpi = fn();
    CHECK_EQ(static_cast<int>(client.right), MulDiv(520, static_cast<int>(dpi), 96));
    CHECK_EQ(static_cast<int>(client.bottom), MulDiv(516, static_cast<int>(dpi), 96));
    LONG_PTR style = GetWindowLongPtrW(w, GWL_STYLE);
    CHECK((style & (WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX)) == (WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX));
    CHECK((style & (WS_MAXIMIZEBOX | WS_THICKFRAME)) == 0);
    HWND address = GetDlgItem(w, platform::kSetupAddress), code = GetDlgItem(w, platform::kSetupCode),
         name = GetDlgItem(w, platform::kSetupName);
    CHECK(address && code && name);
    CHECK_EQ(textOf(name), std::string("WINE-PC"));
    CHECK((GetWindowLongPtrW(code, GWL_STYLE) & ES_UPPERCASE) != 0);
    CHECK_EQ(static_cast<int>(SendMessageW(address, EM_GETLIMITTEXT, 0, 0)), 200);
    CHECK_EQ(static_cast<int>(SendMessageW(code, EM_GETLIMITTEXT, 0, 0)), 40);
    for (int box : {platform::kSetupBoxFiles, platform::kSetupBoxPower, platform::kSetupBoxIcon, platform::kSetupBoxOpen}) {
      HWND b = GetDlgItem(w, box);
      CHECK(b != nullptr && SendMessageW(b, BM_GETCHECK, 0, 0) == BST_CHECKED && IsWindowVisible(b));
    }
    CHECK_EQ(textOf(GetDlgItem(w, platform::kSetupBoxPower)),
             std::string("Keep this computer awake on mains power, so it can always be reached"));
    CHECK_EQ(textOf(GetDlgItem(w, platform::kSetupInstall)), std::string("Install"));
    CHECK((GetWindowLongPtrW(GetDlgItem(w, platform::kSetupInstall), GWL_STYLE) & 0x0F) == BS_DEFPUSHBUTTON);
    CHECK(GetDlgItem(w, platform::kSetupAddIcon) == nullptr);
    CHECK_EQ(LOWORD(SendMessageW(w, DM_GETDEFID, 0, 0)), platform::kSetupInstall);

    SetWindowTextW(address, L"acme");
    SendMessageW(code, WM_CHAR, L'a', 0);  // typed in lower case, kept as a capital
    SetWindowTextW(name, L"Front desk");
    wintest::screenshot("wine-setup-filled");
    // Enter in a field presses the default button, as in a dialog.
    PostMessageW(name, WM_KEYDOWN, VK_RETURN, 0);
    for (int i = 0; i < 300 && !busy; ++i) std::this_thread::sleep_for(10ms);
    CHECK(busy.load());
    PostMessageW(w, WM_CLOSE, 0, 0);  // refused while busy
    std::this_thread::sleep_for(100ms);
    CHECK(IsWindow(w));
    for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);
    CHECK_EQ(textOf(GetDlgItem(w, 200)), std::string("Installed. This computer now appears in your Halvoran list as WINE-PC."));
    CHECK_EQ(textOf(GetDlgItem(w, platform::kSetupCancel)), std::string("Close"));
    wintest::screenshot("wine-setup-done");
  });
  auto shown = platform::runSetupWindow(spec, h);
  CHECK(shown.has_value());
  driver.join();
  if (worker.joinable()) worker.join();
  CHECK_EQ(seenAddress, std::string("acme"));
  CHECK_EQ(seenCode, std::string("A"));
  CHECK_EQ(seenName, std::string("Front desk"));
  CHECK(FindWindowW(L"HalvoranSetup", L"Halvoran Setup") == nullptr);  // the timer closed it
}

// An existing agent: Add icon is the default; with a local package the two desktop-app
// boxes are hidden. Cancel closes the window when nothing runs.
void testExistingAndLocal() {
  onboard::WindowFacts facts;
  facts.existing = true;
  facts.existingAddress = "https://acme.halvoran.app";
  facts.existingName = "Till 2";
  platform::SetupWindowSpec spec = onboard::setupWindowSpec(facts);
  platform::SetupHandlers h;
  h.onCommand = [](platform::SetupWindow& w, int id) {
    if (id == platform::kSetupCancel) w.close();
  };
  std::thread driver([&] {
    HWND w = waitWindow();
    CHECK(w != nullptr);
    if (!w) return;
    CHECK_EQ(textOf(GetDlgItem(w, platform::kSetupAddress)), std::string("acme.halvoran.app"));
    CHECK_EQ(textOf(GetDlgItem(w, platform::kSetupAddIcon)), std::string("Add icon"));
    CHECK_EQ(textOf(GetDlgItem(w, platform::kSetupInstall)), std::string("Install again"));
    CHECK_EQ(LOWORD(SendMessageW(w, DM_GETDEFID, 0, 0)), platform::kSetupAddIcon);
    CHECK(textOf(GetDlgItem(w, 200)).starts_with("Halvoran is already installed on this computer, as Till 2. Add icon"));
    wintest::screenshot("wine-setup-existing");
    PostMessageW(w, WM_COMMAND, MAKEWPARAM(platform::kSetupCancel, BN_CLICKED), 0);
  });
  CHECK(platform::runSetupWindow(spec, h).has_value());
  driver.join();

  facts.local = true;
  spec = onboard::setupWindowSpec(facts);
  std::thread local([&] {
    HWND w = waitWindow();
    CHECK(w != nullptr);
    if (!w) return;
    CHECK(!IsWindowVisible(GetDlgItem(w, platform::kSetupBoxIcon)));
    CHECK(!IsWindowVisible(GetDlgItem(w, platform::kSetupBoxOpen)));
    CHECK(SendMessageW(GetDlgItem(w, platform::kSetupBoxIcon), BM_GETCHECK, 0, 0) == BST_UNCHECKED);
    CHECK(GetDlgItem(w, platform::kSetupAddIcon) == nullptr);
    CHECK_EQ(textOf(GetDlgItem(w, platform::kSetupInstall)), std::string("Install"));
    PostMessageW(w, WM_COMMAND, MAKEWPARAM(platform::kSetupCancel, BN_CLICKED), 0);
  });
  CHECK(platform::runSetupWindow(spec, h).has_value());
  local.join();
}

}  // namespace

int wmain() {
  testInstallFlow();
  testExistingAndLocal();
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
