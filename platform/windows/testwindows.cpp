// The touch check's window and the latency check's window on Windows. The touch window's
// procedure counts a left-button press as a click and asks the system for the type of the
// pointer behind each pointer message: a touch pointer's down, update and up are touch
// presses, moves and lifts; a down of any other pointer is a non-touch press. The latency
// window paints itself black with a block of colour noise in the middle.
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "platform/testwindow.h"
#include "platform/windows/testwin.h"
#include "platform/windows/wide.h"

namespace quor::platform {
namespace {

// A class name can be registered once per module, so a second window of the same kind cannot open
// while the first lives. The file-wide counters and picture pointer rely on that.
constexpr wchar_t kTouchClass[] = L"quorTouchEffect";
constexpr wchar_t kNoiseClass[] = L"quorLatencySquare";

// The one open touch window's counters (its procedure is a plain function).
std::atomic<int64_t> touchPresses{0}, nonTouchPresses{0}, clicks{0}, touchMoves{0}, touchLifts{0};

// If the system cannot tell the type, the answer is false, so a failed lookup on a down counts as
// a non-touch press.
bool touchPointer(WPARAM wp) {
  POINTER_INPUT_TYPE type = PT_POINTER;
  return GetPointerType(GET_POINTERID_WPARAM(wp), &type) && type == PT_TOUCH;
}

// Counted messages still go to DefWindowProcW. Its default handling of pointer messages is what
// produces mouse messages from them, so one tap can raise both touchPresses and clicks.
LRESULT CALLBACK touchProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_LBUTTONDOWN: clicks++; break;
    case WM_POINTERDOWN:
      if (touchPointer(wp)) touchPresses++;
      else nonTouchPresses++;
      break;
    case WM_POINTERUPDATE:
      if (touchPointer(wp)) touchMoves++;
      break;
    case WM_POINTERUP:
      if (touchPointer(wp)) touchLifts++;
      break;
    default: break;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

void resetTouchCounts() {
  touchPresses = nonTouchPresses = clicks = touchMoves = touchLifts = 0;
}

class winTouchWindow final : public TouchTestWindow {
 public:
  winTouchWindow(HWND w, HINSTANCE inst) : w_(w), inst_(inst) {}
  // The window goes first, since a class cannot be unregistered while a window of it exists.
  // DestroyWindow works only on the thread that created the window, so the object must be
  // destroyed there.
  ~winTouchWindow() override {
    DestroyWindow(w_);
    UnregisterClassW(kTouchClass, inst_);
  }
  void pump(std::chrono::milliseconds d) override { win::pumpMessagesFor(d); }
  // The values are positional and must follow the order of TouchCounts. Each is loaded on its own;
  // they change only while the window's thread handles messages.
  TouchCounts counts() override {
    return {touchPresses.load(), nonTouchPresses.load(), clicks.load(), touchMoves.load(), touchLifts.load()};
  }
  void reset() override { resetTouchCounts(); }

 private:
  HWND w_;
  HINSTANCE inst_;
};

// The noise window's picture: the block's pixels (top-down BGRA) and where it sits.
struct noisePicture {
  std::vector<uint32_t> pixels;
  int block = 0;
  std::mt19937 rng{std::random_device{}()};
};
noisePicture* openNoise = nullptr;  // the one open noise window's picture (its thread only)

// BeginPaint also marks the window as painted; without it the system would keep sending WM_PAINT.
// With no picture set, the window is plain black.
void paintNoise(HWND w) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(w, &ps);
  RECT r;
  GetClientRect(w, &r);
  FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
  if (openNoise) {
    const int b = openNoise->block;
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
    bi.bmiHeader.biWidth = b;
    bi.bmiHeader.biHeight = -b;  // top-down
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    // Same size in and out, so nothing is scaled: a block of 200 in a client area 800 wide starts
    // at x = 300. Rows of 32-bit pixels need no padding, so the vector can be passed as it is.
    StretchDIBits(dc, (r.right - b) / 2, (r.bottom - b) / 2, b, b, 0, 0, b, b, openNoise->pixels.data(), &bi,
                  DIB_RGB_COLORS, SRCCOPY);
  }
  EndPaint(w, &ps);
}

LRESULT CALLBACK noiseProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_PAINT) {
    paintNoise(w);
    return 0;
  }
  // Claims the background is already erased. paintNoise fills the whole client area itself, and a
  // separate erase would flash black between two pictures.
  if (msg == WM_ERASEBKGND) return 1;
  return DefWindowProcW(w, msg, wp, lp);
}

// openNoise points into this object, so it must stay where it was built; openNoiseWindow keeps it
// on the heap.
class winNoiseWindow final : public NoiseWindow {
 public:
  winNoiseWindow(HWND w, HINSTANCE inst, int block) : w_(w), inst_(inst) {
    pic_.block = block;
    pic_.pixels.resize(static_cast<size_t>(block) * static_cast<size_t>(block));
    openNoise = &pic_;
  }
  ~winNoiseWindow() override {
    // Cleared before the window goes, so a paint during teardown cannot reach a picture that is
    // about to be freed.
    openNoise = nullptr;
    DestroyWindow(w_);
    UnregisterClassW(kNoiseClass, inst_);
  }
  // Returns after the new noise has been drawn: UpdateWindow sends WM_PAINT straight to noiseProc
  // instead of queueing it, and GdiFlush pushes out drawing calls that GDI may still hold in its
  // batch.
  Result<void> repaint() override {
    // The mask clears the unused top byte: 0xA1B2C3D4 becomes 0x00B2C3D4.
    for (auto& p : pic_.pixels) p = pic_.rng() & 0xFFFFFF;
    if (!InvalidateRect(w_, nullptr, FALSE)) return fail(win::lastError("InvalidateRect"));
    if (!UpdateWindow(w_)) return fail(win::lastError("UpdateWindow"));
    GdiFlush();
    return {};
  }
  void pump(std::chrono::milliseconds d) override { win::pumpMessagesFor(d); }

 private:
  HWND w_;
  HINSTANCE inst_;
  noisePicture pic_;
};

}  // namespace

Result<HWND> win::openTestWindow(const wchar_t* cls, WNDPROC proc, const std::string& title, DWORD exStyle, int x, int y,
                                 int w, int h, HBRUSH background) {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hInstance = inst;
  wc.hbrBackground = background;
  wc.lpszClassName = cls;
  if (!RegisterClassW(&wc)) {
    Error e = win::lastError();
    return fail(e.rewrap("could not register the test window: " + e.text()));
  }
  HWND win = CreateWindowExW(exStyle, cls, win::toWide(title).c_str(), WS_POPUP | WS_VISIBLE, x, y, w, h, nullptr,
                             nullptr, inst, nullptr);
  if (!win) {
    // Read before UnregisterClassW, which could replace the thread's last error. The local
    // variable win does not hide the namespace here, as a name before :: is looked up only among
    // namespaces and types.
    Error e = win::lastError();
    UnregisterClassW(cls, inst);
    return fail(e.rewrap("could not open the test window: " + e.text()));
  }
  return win;
}

// The queue is drained at least once, even for a span of zero. The sleep keeps the loop from
// spinning, and means the call can run past its span: 12 ms takes at least three passes, about 15
// ms.
void win::pumpMessagesFor(std::chrono::milliseconds span) {
  auto until = std::chrono::steady_clock::now() + span;
  do {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < until);
}

Result<std::unique_ptr<TouchTestWindow>> openTouchTestWindow(const std::string& title, int x, int y, int w, int h) {
  // Done before the window opens, because it is visible from creation and may receive input at
  // once; a later reset could lose those counts.
  resetTouchCounts();
  auto opened = win::openTestWindow(kTouchClass, touchProc, title, WS_EX_TOPMOST | WS_EX_TOOLWINDOW, x, y, w, h,
                                    reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1));
  if (!opened) return fail(opened.error());
  SetForegroundWindow(*opened);
  return std::unique_ptr<TouchTestWindow>(new winTouchWindow(*opened, GetModuleHandleW(nullptr)));
}

Result<std::unique_ptr<NoiseWindow>> openNoiseWindow(int x, int y, int w, int h, int block) {
  auto opened = win::openTestWindow(kNoiseClass, noiseProc, "quorLatencySquare", WS_EX_TOPMOST | WS_EX_TOOLWINDOW, x, y,
                                    w, h, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
  if (!opened) return fail(opened.error());
  auto nw = std::make_unique<winNoiseWindow>(*opened, GetModuleHandleW(nullptr), block);
  // The window became visible before openNoise was set, so any pending paint is done now. The
  // pixels are still zero, so the block stays black until the first repaint().
  UpdateWindow(*opened);
  return std::unique_ptr<NoiseWindow>(std::move(nw));
}

}  // namespace quor::platform
