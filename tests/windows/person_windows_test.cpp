// The notice, the boxes and touch of the Windows backend, for real under Wine on an X
// server: the notice's windows with their classes, styles and alpha, its placement and
// the End button's hit area, the hide; the consent question answered Yes and No and left
// to time out; the code box with one code at a time; the touch engines a machine without
// a digitizer refuses. With QUOR_SHOT_DIR set, screenshots of the notice, the question
// and the code box go there as BMP files.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/notice.h"
#include "platform/touch.h"
#include "platform/windows/wide.h"
#include "tests/windows/checks.h"
#include "tests/windows/screenshot.h"

using namespace quor;
using namespace std::chrono_literals;

namespace {

using wintest::failed;
using wintest::passed;

// Waits for a top-level window of the class (or any class) and title.
HWND waitWindow(const wchar_t* cls, const wchar_t* title, std::chrono::milliseconds limit = 10s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (HWND w = FindWindowW(cls, title)) return w;
    std::this_thread::sleep_for(20ms);
  }
  return nullptr;
}

int countWindows(const wchar_t* cls, bool visibleOnly) {
  struct Ask {
    const wchar_t* cls;
    bool visible;
    int n = 0;
  } ask{cls, visibleOnly};
  EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* a = reinterpret_cast<Ask*>(p);
        wchar_t name[64] = {};
        GetClassNameW(w, name, 64);
        if (std::wstring(name) == a->cls && (!a->visible || IsWindowVisible(w))) ++a->n;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&ask));
  return ask.n;
}

void testNotice() {
  platform::Notice& n = platform::systemNotice();
  std::atomic<int> ended{0};
  n.show("Ann's phone", false, [&] { ++ended; });
  HWND tab = waitWindow(L"QuorRemoteTab", L"Halvoran session");
  CHECK(tab != nullptr);
  if (!tab) return;
  std::optional<platform::NoticeRect> r;
  for (int i = 0; i < 200 && !r; ++i) r = n.tab(), std::this_thread::sleep_for(10ms);
  CHECK(r.has_value());
  if (!r) return;
  CHECK_EQ(countWindows(L"QuorRemoteEdge", true), 4);
  LONG_PTR ex = GetWindowLongPtrW(tab, GWL_EXSTYLE);
  LONG_PTR want = WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TOPMOST;
  CHECK_EQ(ex & want, want);
  CHECK((ex & WS_EX_TRANSPARENT) == 0);
  HWND edge = FindWindowW(L"QuorRemoteEdge", L"Halvoran session");
  CHECK((GetWindowLongPtrW(edge, GWL_EXSTYLE) & (want | WS_EX_TRANSPARENT)) == (want | WS_EX_TRANSPARENT));
  BYTE alpha = 0;
  DWORD flags = 0;
  CHECK(GetLayeredWindowAttributes(tab, nullptr, &alpha, &flags));
  CHECK_EQ(static_cast<int>(alpha), 245);
  RECT wr{};
  GetWindowRect(tab, &wr);
  CHECK_EQ(wr.left, r->left);
  CHECK_EQ(wr.top, r->top);
  CHECK_EQ(wr.right, r->right);
  CHECK_EQ(wr.bottom, r->bottom);
  int w = r->width(), mid = r->height() / 2;
  CHECK_EQ(r->left + r->right, GetSystemMetrics(SM_CXSCREEN) - (GetSystemMetrics(SM_CXSCREEN) - w) % 2);
  wintest::screenshot("wine-notice");
  // Beside the button nothing happens; on it the End action runs on its own thread.
  SendMessageW(tab, WM_LBUTTONUP, 0, MAKELPARAM(5, mid));
  std::this_thread::sleep_for(200ms);
  CHECK_EQ(ended.load(), 0);
  SendMessageW(tab, WM_LBUTTONUP, 0, MAKELPARAM(w - 5, mid));
  for (int i = 0; i < 200 && ended == 0; ++i) std::this_thread::sleep_for(10ms);
  CHECK_EQ(ended.load(), 1);
  n.hide();
  CHECK(!n.tab().has_value());
  for (int i = 0; i < 200 && (IsWindowVisible(tab) || countWindows(L"QuorRemoteEdge", true) > 0); ++i)
    std::this_thread::sleep_for(10ms);
  CHECK(!IsWindowVisible(tab));
  CHECK_EQ(countWindows(L"QuorRemoteEdge", true), 0);
}

void testQuestion() {
  struct Case {
    WPARAM button;
    bool allowed;
    const char* text;
  };
  for (Case c : {Case{IDYES, true, platform::kAllowedAtPC}, Case{IDNO, false, platform::kDeclinedAtPC}}) {
    auto answer = std::async(std::launch::async, [] { return platform::askConsent("Ann", false, 30); });
    HWND box = waitWindow(nullptr, L"Halvoran");
    CHECK(box != nullptr);
    if (c.button == IDYES) wintest::screenshot("wine-question");
    if (box) PostMessageW(box, WM_COMMAND, c.button, 0);
    auto a = answer.get();
    CHECK_EQ(a.allowed, c.allowed);
    CHECK_EQ(a.text, std::string(c.text));
  }
  auto start = std::chrono::steady_clock::now();
  auto a = platform::askConsent("", true, 1);
  CHECK(!a.allowed);
  CHECK_EQ(a.text, std::string(platform::kNoAnswerAtPC));
  CHECK(std::chrono::steady_clock::now() - start < 10s);
}

std::string boxText(HWND box) {
  wchar_t buf[1024] = {};
  GetDlgItemTextW(box, 0xFFFF, buf, 1024);
  return platform::win::toUtf8(buf);
}

void testCodeBox() {
  CHECK(platform::showCodeAtThePC("ACD-EFG-HJK", "Ann", 120));
  HWND first = waitWindow(nullptr, L"Halvoran: code to connect");
  CHECK(first != nullptr);
  CHECK(boxText(first).find("        ACD-EFG-HJK") != std::string::npos);
  wintest::screenshot("wine-code");
  CHECK(platform::showCodeAtThePC("MNP-QRT-UVW", "Ann", 120));
  for (int i = 0; i < 300 && IsWindow(first); ++i) std::this_thread::sleep_for(10ms);
  CHECK(!IsWindow(first));
  HWND second = waitWindow(nullptr, L"Halvoran: code to connect");
  CHECK(second != nullptr);
  CHECK(boxText(second).find("MNP-QRT-UVW") != std::string::npos);
  if (second) PostMessageW(second, WM_COMMAND, IDOK, 0);
}

void testTouch() {
  platform::TouchDevice& t = platform::systemTouch();
  auto init = t.initTouchHere(platform::kTouchFeedbackIndirect);
  if (!init) {
    std::string e = init.error().text();
    CHECK(e == platform::kNoDigitizer || e == platform::kNoTouchInjection || e.rfind("InitializeTouchInjection: ", 0) == 0);
    std::printf("touch here: %s\n", e.c_str());
  }
  std::printf("synthetic pointer device: %s\n", t.hasSynthetic() ? "present" : "absent");
  auto made = t.createSynthDevice();
  if (!t.hasSynthetic()) CHECK(!made && made.error().text() == platform::kNoSynthetic);
  t.destroySynthDevice();
  platform::PointerTypeInfo one{};
  auto r = t.injectSynth({&one, 1});
  CHECK(!r && r.error().text() == platform::kNoSynthDevice);
}

}  // namespace

int wmain() {
  testNotice();
  testQuestion();
  testCodeBox();
  testTouch();
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
