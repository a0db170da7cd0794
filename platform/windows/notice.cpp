// The session notice on Windows: layered, topmost tool windows that never activate (the
// edges also transparent to clicks), drawn with GDI on one notice thread with its own
// message loop; show and hide post WM_APP messages to it.
#include <windows.h>

#include <future>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/sync.h"
#include "platform/notice.h"
#include "platform/windows/wide.h"

namespace quor::platform {
namespace {

// Shows who is in a session as a tab and four screen edges, and runs the caller's action when the
// tab's End button is clicked. The first show starts the notice thread and waits until its windows
// exist; after that, callers store the state under a mutex and post a message. The notice thread
// then reads that state to lay out, paint and handle clicks. The single instance must be published
// before the windows are made, because the window procedure finds it through a static pointer.
constexpr UINT kPlaceMessage = WM_APP + 1;
constexpr UINT kHideMessage = WM_APP + 2;
constexpr DWORD kExStyle = WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TOPMOST;
constexpr int kFontWeight = 600;

COLORREF colour(Rgb c) { return RGB(c.r, c.g, c.b); }

using GetDpiForWindowFn = UINT(WINAPI*)(HWND);

class WinNotice final : public Notice {
 public:
  void show(const std::string& name, bool view, std::function<void()> endAction) override {
    // A hide called while the thread starts waits for this show, not the other way round.
    std::lock_guard order(orderMu_);
    if (!start()) return;
    {
      std::lock_guard lk(mu_);
      name_ = name;
      view_ = view;
      end_ = std::move(endAction);
    }
    // Posted after the state is stored, so the notice thread finds the new name when it handles
    // the message. Messages posted to one window keep their order, so a show followed by a hide
    // ends hidden.
    PostMessageW(tab_, kPlaceMessage, 0, 0);
  }

  void hide() override {
    std::lock_guard order(orderMu_);
    HWND tab;
    {
      std::lock_guard lk(mu_);
      end_ = nullptr;
      shown_ = false;
      rect_ = {};
      // Without a started thread there is no window to hide, and a hide never starts one.
      tab = started_ ? tab_ : nullptr;
    }
    if (tab) PostMessageW(tab, kHideMessage, 0, 0);
  }

  std::optional<NoticeRect> tab() override {
    std::lock_guard lk(mu_);
    if (!shown_) return std::nullopt;
    return rect_;
  }

  static WinNotice* self;

 private:
  // Runs the setup once and gives its outcome to every later call, so a failed start is not tried
  // again. The windows are made on the new thread because Windows delivers a window's messages
  // only to the thread that created it.
  bool start() {
    std::call_once(once_, [this] {
      // Shared by both threads: the waiting caller may go on and drop its copy while set_value is
      // still finishing.
      auto made = std::make_shared<std::promise<bool>>();
      auto outcome = made->get_future();
      detachedThread("notice", [this, made] {
        bool ok = create();
        made->set_value(ok);
        if (!ok) return;
        MSG m;
        while (GetMessageW(&m, nullptr, 0, 0) > 0) {
          TranslateMessage(&m);
          DispatchMessageW(&m);
        }
      });
      bool ok = outcome.get();
      std::lock_guard lk(mu_);
      started_ = ok;
      if (!ok) logPrintf("notice: could not create the session notice; sessions work without it");
    });
    std::lock_guard lk(mu_);
    return started_;
  }

  bool create() {
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW tabClass{};
    tabClass.cbSize = sizeof(WNDCLASSEXW);
    tabClass.lpfnWndProc = wndProc;
    tabClass.hInstance = inst;
    tabClass.hCursor = LoadCursorW(nullptr, IDC_HAND);
    tabClass.lpszClassName = L"QuorRemoteTab";
    WNDCLASSEXW edgeClass = tabClass;
    edgeClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // The edges have no paint code of their own: default processing fills them with this class
    // brush. The tab's class has none, as paint covers its whole area.
    edgeClass.hbrBackground = CreateSolidBrush(colour(kEdgeColour));
    edgeClass.lpszClassName = L"QuorRemoteEdge";
    if (!RegisterClassExW(&tabClass) || !RegisterClassExW(&edgeClass)) return false;
    std::wstring title = win::toWide(kNoticeTitle);
    tab_ = CreateWindowExW(kExStyle, L"QuorRemoteTab", title.c_str(), WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, inst,
                           nullptr);
    for (HWND& e : edges_) {
      e = CreateWindowExW(kExStyle | WS_EX_TRANSPARENT, L"QuorRemoteEdge", title.c_str(), WS_POPUP, 0, 0, 1, 1,
                          nullptr, nullptr, inst, nullptr);
      // A layered window stays invisible until its attributes are set, even after it is shown.
      if (e) SetLayeredWindowAttributes(e, 0, kNoticeAlpha, LWA_ALPHA);
    }
    if (tab_) SetLayeredWindowAttributes(tab_, 0, kNoticeAlpha, LWA_ALPHA);
    return tab_ && edges_[0];
  }

  int dpi(HWND w) {
    // Looked up at run time because older Windows versions lack the function; the program would
    // not load there if it were linked directly. The fallback is the device context's DPI, and no
    // result is below kBaseDpi.
    static auto forWindow = reinterpret_cast<GetDpiForWindowFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    if (forWindow) {
      UINT d = forWindow(w);
      if (d >= static_cast<UINT>(kBaseDpi)) return static_cast<int>(d);
    }
    HDC dc = GetDC(w);
    int d = dc ? GetDeviceCaps(dc, LOGPIXELSX) : kBaseDpi;
    if (dc) ReleaseDC(w, dc);
    return std::max(d, kBaseDpi);
  }

  std::wstring text() {
    std::lock_guard lk(mu_);
    return win::toWide(noticeText(name_, view_));
  }

  void place() {
    HMONITOR mon = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO mi{};
    mi.cbSize = sizeof(MONITORINFO);
    if (!GetMonitorInfoW(mon, &mi)) return;
    NoticeRect m{mi.rcMonitor.left, mi.rcMonitor.top, mi.rcMonitor.right, mi.rcMonitor.bottom};
    int d = dpi(tab_);
    // Layout takes two passes: this one yields the font size for the DPI, then the text is
    // measured in that font and the second pass gets its width, or -1 if measuring failed.
    NoticeLayout probe = noticeLayout(m, d, 0);
    if (font_) DeleteObject(font_);
    // A negative height asks for the character height, without the internal leading.
    font_ = CreateFontW(-probe.fontPx, 0, 0, 0, kFontWeight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                        CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, FF_SWISS, L"Segoe UI");
    std::wstring t = text();
    int textW = -1;
    if (HDC dc = GetDC(tab_)) {
      HGDIOBJ old = SelectObject(dc, font_);
      SIZE sz{};
      if (GetTextExtentPoint32W(dc, t.c_str(), static_cast<int>(t.size()), &sz)) textW = sz.cx;
      SelectObject(dc, old);
      ReleaseDC(tab_, dc);
    }
    NoticeLayout l = noticeLayout(m, d, textW);
    for (int i = 0; i < 4; ++i) {
      const NoticeRect& r = l.edges[i];
      SetWindowPos(edges_[i], HWND_TOPMOST, r.left, r.top, r.width(), r.height(), SWP_NOACTIVATE | SWP_SHOWWINDOW);
    }
    SetWindowPos(tab_, HWND_TOPMOST, l.tab.left, l.tab.top, l.tab.width(), l.tab.height(),
                 SWP_NOACTIVATE | SWP_SHOWWINDOW);
    InvalidateRect(tab_, nullptr, TRUE);
    // Locked only here because text() takes the same mutex, which is not recursive.
    std::lock_guard lk(mu_);
    rect_ = l.tab;
    endWidth_ = l.endWidth;
    shown_ = true;
  }

  void paint(HWND w) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(w, &ps);
    RECT rc;
    GetClientRect(w, &rc);
    int e;
    {
      std::lock_guard lk(mu_);
      e = endWidth_;
    }
    HBRUSH bg = CreateSolidBrush(colour(kTabColour)), red = CreateSolidBrush(colour(kEndColour));
    FillRect(dc, &rc, bg);
    RECT button{rc.right - e, rc.top, rc.right, rc.bottom};
    FillRect(dc, &button, red);
    DeleteObject(bg);
    DeleteObject(red);
    HGDIOBJ old = SelectObject(dc, font_);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, colour(kNameColour));
    std::wstring t = text();
    // The margins scale with the button: with a 300 pixel tab and e = 60, the name runs from 10 to
    // 233 and the button from 240 to 300. A longer name ends in an ellipsis.
    RECT area{rc.left + e / 6, rc.top, rc.right - e - e / 8, rc.bottom};
    DrawTextW(dc, t.c_str(), static_cast<int>(t.size()), &area, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
    SetTextColor(dc, colour(kEndTextColour));
    DrawTextW(dc, L"End", 3, &button, DT_SINGLELINE | DT_VCENTER | DT_CENTER | DT_NOPREFIX);
    SelectObject(dc, old);
    EndPaint(w, &ps);
  }

  void clicked(HWND w, int x) {
    RECT rc;
    GetClientRect(w, &rc);
    std::function<void()> action;
    {
      std::lock_guard lk(mu_);
      if (x < rc.right - endWidth_) return;
      // Copied under the lock and run outside it on another thread, so an action that itself calls
      // hide neither deadlocks nor stalls the message loop. A hide arriving after the copy no
      // longer stops the action.
      action = end_;
    }
    if (!action) return;
    logPrintf("notice: End pressed at this PC");
    detachedThread("notice end", std::move(action));
  }

  static LRESULT CALLBACK wndProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    WinNotice* n = self;
    switch (msg) {
      case WM_PAINT:
        if (w == n->tab_) return n->paint(w), 0;
        break;
      case WM_MOUSEACTIVATE:
        // A click on the tab leaves the focus with the window in use, yet still arrives as a
        // button message.
        return MA_NOACTIVATE;
      case WM_LBUTTONUP:
        // The cast keeps the sign of the client coordinate, which LOWORD alone would lose.
        if (w == n->tab_) n->clicked(w, static_cast<short>(LOWORD(lp)));
        return 0;
      case WM_DESTROY:
        return 0;
      case kPlaceMessage:
        n->place();
        return 0;
      case kHideMessage:
        ShowWindow(n->tab_, SW_HIDE);
        for (HWND e : n->edges_) ShowWindow(e, SW_HIDE);
        return 0;
      default:
        break;
    }
    return DefWindowProcW(w, msg, wp, lp);
  }

  std::once_flag once_;
  // Guards the fields from started_ to endWidth_. Where both mutexes are needed, orderMu_ is taken
  // first.
  std::mutex mu_;
  std::mutex orderMu_;  // each show and hide whole, in the order they were called
  bool started_ = false;
  std::string name_;
  bool view_ = false;
  std::function<void()> end_;
  bool shown_ = false;
  NoticeRect rect_;
  int endWidth_ = 0;
  // The notice thread's own.
  HWND tab_ = nullptr;
  HWND edges_[4] = {};
  HFONT font_ = nullptr;
};

WinNotice* WinNotice::self = nullptr;

}  // namespace

Notice& systemNotice() {
  // Never deleted, since the detached notice thread goes on using it until the process ends.
  static WinNotice* n = [] {
    WinNotice::self = new WinNotice;
    return WinNotice::self;
  }();
  return *n;
}

}  // namespace quor::platform
