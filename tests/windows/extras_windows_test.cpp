// Exercises the clipboard and sound backends for Windows for real (under Wine in CI):
// text set and read back through the system's clipboard, a change made by another
// process seen through the sequence number, lone surrogates, the size limit, a clipboard
// held open by someone else, and the loopback capture opening (or failing with a
// table's text) on whatever playback device the system has. A plain program that ends
// with "N passed, N failed".
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include <windows.h>

#include "common/gofmt.h"
#include "platform/audio.h"
#include "platform/clipboard.h"
#include "platform/system.h"
#include "platform/windows/wide.h"
#include "tests/windows/checks.h"

using namespace quor;
using namespace std::chrono_literals;

namespace {

using wintest::check;
using wintest::failed;
using wintest::passed;

// Another program's way of putting UTF-16 units on the clipboard, unchecked.
bool putUnits(const std::u16string& units) {
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, units.size() * 2);
  if (!mem) return false;
  std::memcpy(GlobalLock(mem), units.data(), units.size() * 2);
  GlobalUnlock(mem);
  if (!OpenClipboard(nullptr)) {
    GlobalFree(mem);
    return false;
  }
  EmptyClipboard();
  bool ok = SetClipboardData(CF_UNICODETEXT, mem) != nullptr;
  if (!ok) GlobalFree(mem);
  CloseClipboard();
  return ok;
}

// Runs this program with one argument and waits for it; its exit status, -1 on failure.
int runSelf(const std::wstring& arg) {
  auto self = platform::ownExecutable();
  if (!self) return -1;
  std::wstring cmd = L"\"" + self->native() + L"\" " + arg;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(self->c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
  DWORD code = 1;
  if (WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

void testRoundTrip() {
  auto c = platform::newClipboard();
  CHECK(c.has_value());
  if (!c) return;
  auto& clip = **c;
  for (std::string text : {std::string("hello from the phone"), std::string("gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93 \xF0\x9F\x8E\xB5"),
                           std::string("line 1\r\nline 2"), std::string()}) {
    uint32_t before = clip.sequence();
    auto w = clip.writeText(text);
    CHECK(w.has_value());
    if (!w) std::printf("  write: %s\n", w.error().text().c_str());
    CHECK(clip.sequence() != before);
    auto r = clip.readText();
    CHECK(r.has_value());
    CHECK_EQ(r.value_or("?"), text);
  }
  auto nul = clip.writeText(std::string("a\0b", 3));
  CHECK(!nul.has_value());
  if (!nul) CHECK_EQ(nul.error().text(), std::string("text contains a NUL character"));
}

// Another process copies: the sequence number moves and the text is read.
void testChangeFromAnotherProcess() {
  auto c = platform::newClipboard();
  if (!c) return;
  auto& clip = **c;
  uint32_t before = clip.sequence();
  CHECK_EQ(runSelf(L"child-copy"), 0);
  CHECK(clip.sequence() != before);
  CHECK_EQ(clip.readText().value_or("?"), std::string("copied by another program"));
}

void testOddContent() {
  auto c = platform::newClipboard();
  if (!c) return;
  auto& clip = **c;
  CHECK(putUnits(std::u16string{u'a', char16_t(0xD800), u'b', char16_t(0xDC00), u'\0'}));
  CHECK_EQ(clip.readText().value_or("?"), std::string("a\xEF\xBF\xBD" "b\xEF\xBF\xBD"));
  CHECK(putUnits(std::u16string{u'x', u'\0', u'y', u'\0'}));
  CHECK_EQ(clip.readText().value_or("?"), std::string("x"));
  // 131 073 units with the NUL: 262 146 bytes, over the limit.
  std::u16string big(131072, u'z');
  big.push_back(u'\0');
  CHECK(putUnits(big));
  auto over = clip.readText();
  CHECK(!over.has_value());
  if (!over) CHECK_EQ(over.error().text(), std::string("clipboard text too large"));
  big.erase(big.size() - 2, 1);  // 262 144 bytes: read
  CHECK(putUnits(big));
  CHECK_EQ(clip.readText().value_or("?").size(), size_t{131071});
}

// A clipboard held open by another program for longer than the retries last.
constexpr wchar_t kHeldEvent[] = L"Local\\quor-extras-test-clipboard-held";

int childHold() {
  HANDLE held = OpenEventW(EVENT_MODIFY_STATE, FALSE, kHeldEvent);
  // Held with a window of its own, as a program with a user interface does.
  HWND w = CreateWindowExW(0, L"STATIC", L"holder", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  if (!held || !w || !OpenClipboard(w)) return 3;
  SetEvent(held);
  std::this_thread::sleep_for(1500ms);
  CloseClipboard();
  DestroyWindow(w);
  CloseHandle(held);
  return 0;
}

void testHeldOpen() {
  auto c = platform::newClipboard();
  if (!c) return;
  HANDLE held = CreateEventW(nullptr, TRUE, FALSE, kHeldEvent);
  int holderStatus = -1;
  std::thread holder([&] { holderStatus = runSelf(L"child-hold"); });
  CHECK_EQ(WaitForSingleObject(held, 20000), DWORD{WAIT_OBJECT_0});
  auto t0 = std::chrono::steady_clock::now();
  auto w = (*c)->writeText("not now");
  auto took = std::chrono::steady_clock::now() - t0;
  holder.join();
  CloseHandle(held);
  CHECK_EQ(holderStatus, 0);
  CHECK(!w.has_value());
  if (!w) {
    std::printf("held open: %s\n", w.error().text().c_str());
    CHECK(w.error().text().rfind("clipboard busy: ", 0) == 0);
  }
  CHECK(took >= 200ms);
  CHECK(took < 1s);
  CHECK((*c)->writeText("now").has_value());
}

// The capture opens on the system's default playback device, or fails with a COM text.
void testLoopback() {
  std::string planned = "(not asked)";
  std::thread t([&] {
    auto s = platform::openLoopback([&](const platform::WaveFormatExt* mix) -> Result<void> {
      planned = mix ? gofmt("tag 0x%04X %dch %dHz %dbit cbSize %d", mix->FormatTag, mix->Channels, mix->SamplesPerSec,
                            mix->BitsPerSample, mix->Size)
                    : "none";
      return {};
    });
    if (!s) {
      std::printf("loopback: %s (mix %s)\n", s.error().text().c_str(), planned.c_str());
      const std::string& e = s.error().text();
      CHECK(e.find("HRESULT 0x") != std::string::npos || e.rfind("CoInitializeEx: ", 0) == 0);
      return;
    }
    std::printf("loopback: opened, mix %s, event-driven=%d\n", planned.c_str(), (*s)->eventDriven() ? 1 : 0);
    CHECK((*s)->startCapture().has_value());
    auto n = (*s)->nextPacketSize();
    CHECK(n.has_value());
    (*s)->waitPacket();
    (*s)->stopCapture();
  });
  t.join();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 2) {
    std::wstring_view role = argv[1];
    if (role == L"child-copy") {
      auto c = platform::newClipboard();
      return c && (*c)->writeText("copied by another program") ? 0 : 3;
    }
    if (role == L"child-hold") return childHold();
    std::fprintf(stderr, "unknown arguments\n");
    return 2;
  }
  testRoundTrip();
  testChangeFromAnotherProcess();
  testOddContent();
  testHeldOpen();
  testLoopback();
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
