// The key check window on Windows: a topmost pop-up whose window procedure records
// WM_KEYDOWN, WM_KEYUP, WM_SYSKEYDOWN and WM_SYSKEYUP (the system ones answered with 0,
// so Alt opens no menu). The caller's thread owns it and pumps its messages.
#include "platform/testwindow.h"

#include <mutex>
#include <utility>

#include "platform/windows/testwin.h"

namespace quor::platform {
namespace {

constexpr wchar_t kClass[] = L"quorKeyEffect";

std::mutex seenMu;
std::vector<KeySeen>* seenList = nullptr;  // the open window's list, under seenMu

LRESULT CALLBACK keyProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP: {
      std::lock_guard lk(seenMu);
      if (seenList) {
        seenList->push_back(KeySeen{msg, static_cast<int>(wp), ((lp >> 24) & 1) != 0, static_cast<int>((lp >> 16) & 0xFF)});
      }
      if (msg == WM_SYSKEYDOWN || msg == WM_SYSKEYUP) return 0;
      break;
    }
    default:
      break;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

class winKeyWindow final : public KeyTestWindow {
 public:
  winKeyWindow(HWND w, HINSTANCE inst) : w_(w), inst_(inst) {
    std::lock_guard lk(seenMu);
    seenList = &seen_;
  }
  ~winKeyWindow() override {
    {
      std::lock_guard lk(seenMu);
      seenList = nullptr;
    }
    DestroyWindow(w_);
    UnregisterClassW(kClass, inst_);
  }
  void pump(std::chrono::milliseconds d) override { win::pumpMessagesFor(d); }
  std::vector<KeySeen> take() override {
    std::lock_guard lk(seenMu);
    return std::exchange(seen_, {});
  }
  bool focused() override { return GetForegroundWindow() == w_; }

 private:
  HWND w_;
  HINSTANCE inst_;
  std::vector<KeySeen> seen_;
};

}  // namespace

Result<std::unique_ptr<KeyTestWindow>> openKeyTestWindow(const std::string& title, int x, int y, int w, int h) {
  auto opened =
      win::openTestWindow(kClass, keyProc, title, WS_EX_TOPMOST, x, y, w, h, reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1));
  if (!opened) return fail(opened.error());
  return std::unique_ptr<KeyTestWindow>(new winKeyWindow(*opened, GetModuleHandleW(nullptr)));
}

}  // namespace quor::platform
