// The consent question and the access-code box on Windows: system message boxes that
// close by themselves (MessageBoxTimeoutW, looked up at run time: it is not in the
// import libraries). The code box runs on a thread of its own; a new code closes the box
// of the one before.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <thread>
#include <future>
#include <memory>

#include "common/sync.h"
#include "platform/notice.h"
#include "platform/windows/wide.h"

namespace quor::platform {
namespace {

using MessageBoxTimeoutFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT, WORD, DWORD);

// Yes and No with No the default, question icon, system-modal, foreground, topmost.
constexpr UINT kConsentStyle = 0x51124;
// OK, question icon, system-modal, foreground, topmost.
constexpr UINT kCodeStyle = 0x51020;
constexpr int kTimedOut = 32000;

MessageBoxTimeoutFn messageBoxTimeout() {
  static auto fn = reinterpret_cast<MessageBoxTimeoutFn>(
      reinterpret_cast<void*>(GetProcAddress(LoadLibraryW(L"user32.dll"), "MessageBoxTimeoutW")));
  return fn;
}

// The thread that shows the current code box (0: none), and the number of the newest code.
std::atomic<DWORD> codeThread{0};
std::atomic<uint64_t> codeGeneration{0};
// A box the system's own time-out missed (some builds ignore it) is closed this much later.
constexpr auto kTimeoutGrace = std::chrono::seconds(1);

// Presses the button given as lp on the thread's box.
BOOL CALLBACK pressButton(HWND w, LPARAM lp) {
  PostMessageW(w, WM_COMMAND, static_cast<WPARAM>(lp), 0);
  return TRUE;
}

}  // namespace

ConsentAnswer askConsent(const std::string& name, bool view, int seconds) {
  MessageBoxTimeoutFn box = messageBoxTimeout();
  if (!box) return {false, kCannotAsk};
  std::wstring text = win::toWide(consentText(name, view, seconds)), caption = win::toWide(kConsentCaption);
  // On a thread of its own, so that the box's window and messages belong to it alone.
  std::atomic<DWORD> thread{0};
  auto answer = std::async(std::launch::async, [&] {
    thread = GetCurrentThreadId();
    return box(nullptr, text.c_str(), caption.c_str(), kConsentStyle, 0, static_cast<DWORD>(seconds) * 1000);
  });
  bool late = false;
  if (answer.wait_for(std::chrono::seconds(seconds) + kTimeoutGrace) != std::future_status::ready) {
    late = true;
    EnumThreadWindows(thread.load(), pressButton, IDNO);
  }
  int got = answer.get();
  if (got == kTimedOut || late) return {false, kNoAnswerAtPC};
  if (got == IDYES) return {true, kAllowedAtPC};
  return {false, kDeclinedAtPC};
}

bool showCodeAtThePC(const std::string& code, const std::string& peer, int seconds) {
  MessageBoxTimeoutFn box = messageBoxTimeout();
  if (!box) return false;
  uint64_t gen = ++codeGeneration;
  if (DWORD old = codeThread.exchange(0)) EnumThreadWindows(old, pressButton, IDOK);
  auto started = std::make_shared<std::promise<void>>();
  auto up = started->get_future();
  detachedThread("code box", [=] {
    DWORD self = GetCurrentThreadId();
    codeThread = self;
    started->set_value();
    std::wstring text = win::toWide(codeText(code, peer, seconds)), caption = win::toWide(kCodeCaption);
    // Closed after its time even where the system's own time-out is missed.
    detachedThread("code box timer", [self, seconds, gen] {
      std::this_thread::sleep_for(std::chrono::seconds(seconds) + kTimeoutGrace);
      if (codeGeneration.load() == gen && codeThread.load() == self) EnumThreadWindows(self, pressButton, IDOK);
    });
    box(nullptr, text.c_str(), caption.c_str(), kCodeStyle, 0, static_cast<DWORD>(seconds) * 1000);
    DWORD mine = self;
    codeThread.compare_exchange_strong(mine, 0);
  });
  up.wait();
  return true;
}

}  // namespace quor::platform
