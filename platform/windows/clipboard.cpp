// The Win32 clipboard, Unicode text only (CF_UNICODETEXT). The clipboard is shared with
// every program on the PC, so opening it is retried briefly; it is always closed again
// on the way out.
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/gofmt.h"
#include "platform/clipboard.h"
#include "platform/windows/wide.h"

namespace quor::platform {
namespace {

// Another program may hold the clipboard open for a moment: 12 tries 20 ms apart, about
// a quarter of a second in all.
constexpr int kOpenAttempts = 12;
constexpr auto kOpenRetry = std::chrono::milliseconds(20);

std::string lastErrorText() { return win::systemMessage(GetLastError()); }

// Closes the clipboard when it goes.
struct ClipboardOpen {
  ~ClipboardOpen() { CloseClipboard(); }
};

Result<void> openClipboard() {
  for (int i = 1;; ++i) {
    if (OpenClipboard(nullptr)) return {};
    if (i == kOpenAttempts) return failf("clipboard busy: %v", lastErrorText());
    std::this_thread::sleep_for(kOpenRetry);
  }
}

Result<std::string> readClipboardText() {
  if (!IsClipboardFormatAvailable(kUnicodeTextFormat)) return std::string();
  if (auto o = openClipboard(); !o) return fail(o.error());
  ClipboardOpen open;
  HANDLE h = GetClipboardData(kUnicodeTextFormat);
  if (!h) return failf("GetClipboardData: %v", lastErrorText());
  SIZE_T size = GlobalSize(h);
  if (size == 0) return std::string();
  if (size > kClipboardReadLimit) return fail("clipboard text too large");
  auto* p = static_cast<const char16_t*>(GlobalLock(h));
  if (!p) return failf("GlobalLock: %v", lastErrorText());
  std::u16string units(p, size / 2);
  GlobalUnlock(h);
  return clipTextFromUtf16(units.data(), units.size());
}

Result<void> writeClipboardText(std::string_view text) {
  auto units = clipTextToUtf16(text);
  if (!units) return fail(units.error());
  size_t bytes = units->size() * sizeof(char16_t);
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (!mem) return failf("GlobalAlloc: %v", lastErrorText());
  void* p = GlobalLock(mem);
  if (!p) {
    auto e = lastErrorText();
    GlobalFree(mem);
    return failf("GlobalLock: %v", e);
  }
  std::memcpy(p, units->data(), bytes);
  GlobalUnlock(mem);
  if (auto o = openClipboard(); !o) {
    GlobalFree(mem);
    return o;
  }
  ClipboardOpen open;
  EmptyClipboard();
  if (!SetClipboardData(kUnicodeTextFormat, mem)) {
    auto e = lastErrorText();
    GlobalFree(mem);
    return failf("SetClipboardData: %v", e);
  }
  return {};  // the clipboard owns the memory now
}

class WinClipboard final : public Clipboard {
 public:
  uint32_t sequence() override { return GetClipboardSequenceNumber(); }
  Result<std::string> readText() override {
    std::lock_guard lk(mu_);
    return readClipboardText();
  }
  Result<void> writeText(std::string_view text) override {
    std::lock_guard lk(mu_);
    return writeClipboardText(text);
  }

 private:
  std::mutex mu_;
};

}  // namespace

Result<std::unique_ptr<Clipboard>> newClipboard() { return std::unique_ptr<Clipboard>(new WinClipboard()); }

Result<std::shared_ptr<Clipboard>> systemClipboard() {
  static std::shared_ptr<Clipboard> one = std::make_shared<WinClipboard>();
  return one;
}

}  // namespace quor::platform
