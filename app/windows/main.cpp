// Halvoran on Windows: the single-instance guard, the web view runtime check and its
// fall-back to the default browser, the app's window with its place, menu and full
// screen, and the web view host (webview2.h) with the link and computer-name scripts and
// the page's messages.
//
// Threads: everything runs on the window's thread; the web view's callbacks arrive
// through its message loop, so the state needs no locks.
#include <windows.h>
#include <aclapi.h>
#include <shellapi.h>
#include <shlobj.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/account.h"
#include "app/core/applog.h"
#include "app/core/brand.h"
#include "app/core/controller.h"
#include "app/core/icon.h"
#include "app/core/placement.h"
#include "app/core/startpage.h"
#include "app/windows/webview2.h"
#include "platform/fs.h"
#include "platform/windows/wide.h"

namespace quor::app {
namespace {

namespace fs = std::filesystem;
using platform::win::toUtf8;
using platform::win::toWide;

// Names the window's class in run and lets a second start find the first one's window, so both
// uses must keep the same name.
constexpr wchar_t kClass[] = L"HalvoranApp";
// The Local prefix limits the name to one login session, so two people signed in to one machine
// can each run the app.
constexpr wchar_t kMutex[] = L"Local\\HalvoranApp";
constexpr wchar_t kSetupProgram[] = L"HalvoranSetup.exe";
// System menu command ids (compared with their low 4 bits masked off).
constexpr UINT kChangeAddress = 16, kSetUp = 32;

// State shared by run, the window procedure and the web view's callbacks. It fills up in order:
// folders, log and address, then loader and window, then the web view's controller and view, and
// last the app's controller. Code that can run earlier has to test the member it needs for null.
struct App {
  std::optional<fs::path> appData;
  fs::path programFolder;
  bool setupBeside = false;
  AppLog log{std::nullopt};
  std::string address;  // chosen at start
  HWND window = nullptr;
  HMODULE loader = nullptr;
  wv2::Ref<wv2::ICoreWebView2Controller> controller;
  wv2::Ref<wv2::ICoreWebView2> view;
  std::unique_ptr<Controller> app;  // the app's controller, once the web view exists
  // Set in WM_DESTROY; creation callbacks that arrive later see it and leave the destroyed window
  // alone.
  bool shuttingDown = false;
  bool fullscreen = false;
  WINDOWPLACEMENT beforeFullscreen{};
  LONG_PTR styleBeforeFullscreen = 0;
  int exitCode = 0;
};

App app;

void box(const std::string& text) { MessageBoxW(app.window, toWide(text).c_str(), L"Halvoran", MB_OK | MB_ICONWARNING); }

// The folder is the user's alone: a protected access list with one entry, full control
// for the user, passed on to all made inside (the web view's cookies and storage too).
// An error's text, or empty.
std::string ownerOnly(const fs::path& dir) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return platform::win::lastError("OpenProcessToken").text();
  DWORD size = 0;
  // The first call has no buffer and is expected to fail; it reports the size the second one
  // needs.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buf(size);
  bool got = size > 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  CloseHandle(token);
  if (!got) return platform::win::lastError("GetTokenInformation").text();
  EXPLICIT_ACCESSW ea{};
  ea.grfAccessPermissions = GENERIC_ALL;
  ea.grfAccessMode = SET_ACCESS;
  ea.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  ea.Trustee.TrusteeType = TRUSTEE_IS_USER;
  // Points into buf, so buf has to live until SetEntriesInAclW has built the list.
  ea.Trustee.ptstrName = static_cast<LPWSTR>(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
  PACL acl = nullptr;
  if (DWORD e = SetEntriesInAclW(1, &ea, nullptr, &acl); e != ERROR_SUCCESS) {
    return platform::win::systemError(e, "SetEntriesInAcl").text();
  }
  // The call takes a writable string, hence the copy. PROTECTED cuts off the parent folder's
  // inheritable entries, which would otherwise apply beside the user's own.
  std::wstring path = dir.native();
  DWORD e = SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, acl, nullptr);
  LocalFree(acl);
  return e == ERROR_SUCCESS ? "" : platform::win::systemError(e, "SetNamedSecurityInfo").text();
}

// None when the folder cannot be found or made. The app then runs on without a stored place or
// icon, and WebView2 picks its own data folder.
std::optional<fs::path> appDataFolder() {
  PWSTR local = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local))) return std::nullopt;
  fs::path dir = fs::path(local) / L"Halvoran";
  CoTaskMemFree(local);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir)) return std::nullopt;
  return dir;
}

// Opens an address with the shell's default handler; an error's text, or empty.
std::string shellOpen(const std::string& address) {
  // ShellExecuteW returns a number typed as a handle: above 32 is success, the rest are error
  // codes, such as 2 for a file not found.
  auto r = reinterpret_cast<INT_PTR>(ShellExecuteW(app.window, L"open", toWide(address).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  return r > 32 ? "" : platform::win::systemMessage(static_cast<DWORD>(r));
}

void openInBrowser(const std::string& address) {
  if (auto err = shellOpen(address); !err.empty()) app.log.logf("could not open %s: %v", address, err);
}

// The installed web view runtime's version, or why there is none.
Result<std::string> webViewVersion() {
  // The flags limit the search to the program's folder and System32, so a DLL of this name in the
  // current folder or on the PATH is not picked up. The module stays loaded because startWebView
  // takes another function from it.
  app.loader = LoadLibraryExW(L"WebView2Loader.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!app.loader) return fail(platform::win::lastError("load", "WebView2Loader.dll"));
  auto get = platform::win::procAddress<wv2::GetVersionFn>(app.loader, "GetAvailableCoreWebView2BrowserVersionString");
  if (!get) return fail("WebView2Loader.dll has no version function");
  LPWSTR version = nullptr;
  HRESULT hr = get(nullptr, &version);
  if (FAILED(hr)) return fail(platform::win::systemError(static_cast<DWORD>(hr), "WebView2 version"));
  std::string v = version ? toUtf8(version) : "";
  if (version) CoTaskMemFree(version);
  if (v.empty()) return fail("no WebView2 runtime is installed");
  return v;
}

// The shell around the app: the default handler for addresses, the setup program.
class WinShell final : public Shell {
 public:
  std::string open(const std::string& address) override { return shellOpen(address); }
  std::string startSetup() override {
    // Going through the shell lets Windows show its permission prompt if the setup program asks
    // for elevation; CreateProcess would fail instead.
    auto program = app.programFolder / kSetupProgram;
    auto r = reinterpret_cast<INT_PTR>(
        ShellExecuteW(app.window, L"open", program.c_str(), nullptr, app.programFolder.c_str(), SW_SHOWNORMAL));
    return r > 32 ? "" : platform::win::systemMessage(static_cast<DWORD>(r));
  }
  void box(const std::string& text) override { quor::app::box(text); }
};

// The full-screen geometry is never stored: while full screen the placement saved before
// it stays the last one written.
void savePlacement() {
  if (!app.appData || !app.window || app.fullscreen) return;
  WINDOWPLACEMENT wp{};
  wp.length = sizeof wp;
  if (!GetWindowPlacement(app.window, &wp)) return;
  // The unmaximised rectangle, even while the window is maximised, so it is stored beside the
  // maximised flag. Edges become sizes: left 100 and right 1380 give a width of 1280.
  const RECT& r = wp.rcNormalPosition;
  (void)writePlacement(*app.appData, Placement{r.left, r.top, r.right - r.left, r.bottom - r.top, wp.showCmd == SW_SHOWMAXIMIZED});
}

BOOL CALLBACK addMonitor(HMONITOR m, HDC, LPRECT, LPARAM out) {
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  if (GetMonitorInfoW(m, &mi)) {
    // The work area leaves out the task bar, so a window moved here does not end up under it.
    // Edges can be negative left of the primary monitor: -1920 to 0 gives x -1920 and width 1920.
    const RECT& r = mi.rcWork;
    auto* list = reinterpret_cast<std::vector<Rect>*>(out);
    Rect rect{r.left, r.top, r.right - r.left, r.bottom - r.top};
    // The primary monitor first: a place on no monitor moves there.
    if (mi.dwFlags & MONITORINFOF_PRIMARY) {
      list->insert(list->begin(), rect);
    } else {
      list->push_back(rect);
    }
  }
  return TRUE;
}

std::vector<Rect> monitors() {
  std::vector<Rect> out;
  EnumDisplayMonitors(nullptr, nullptr, addMonitor, reinterpret_cast<LPARAM>(&out));
  return out;
}

// Sets the normal rectangle and returns the show command that run passes to ShowWindow. Maximising
// comes as that second step, so un-maximising later brings the remembered rectangle back. With no
// remembered place the window stays as CreateWindowExW made it.
int restorePlacement() {
  auto p = app.appData ? rememberedPlace(*app.appData, monitors(), app.log) : std::nullopt;
  if (!p) return SW_SHOWNORMAL;
  WINDOWPLACEMENT wp{};
  wp.length = sizeof wp;
  wp.showCmd = SW_SHOWNORMAL;
  wp.rcNormalPosition = RECT{p->X, p->Y, p->X + p->W, p->Y + p->H};
  SetWindowPlacement(app.window, &wp);
  return p->Max ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL;
}

// Swaps the window between its framed style and a bare popup covering its whole monitor, task bar
// included. The current state is checked first because a second entry would overwrite the saved
// style and placement with the full-screen ones, and leaving could not bring the old window back.
void setFullscreen(bool on) {
  if (on == app.fullscreen || !app.window) return;
  if (on) {
    app.beforeFullscreen.length = sizeof app.beforeFullscreen;
    GetWindowPlacement(app.window, &app.beforeFullscreen);
    app.styleBeforeFullscreen = GetWindowLongPtrW(app.window, GWL_STYLE);
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    GetMonitorInfoW(MonitorFromWindow(app.window, MONITOR_DEFAULTTONEAREST), &mi);
    const RECT& r = mi.rcMonitor;
    SetWindowLongPtrW(app.window, GWL_STYLE, WS_POPUP | WS_VISIBLE);
    SetWindowPos(app.window, HWND_TOP, r.left, r.top, r.right - r.left, r.bottom - r.top,
                 SWP_FRAMECHANGED | SWP_NOOWNERZORDER);
  } else {
    // The style goes back first, so the placement is applied to a framed window. The last call
    // moves and resizes nothing; its SWP_FRAMECHANGED makes Windows recalculate the frame after
    // the style change.
    SetWindowLongPtrW(app.window, GWL_STYLE, app.styleBeforeFullscreen);
    SetWindowPlacement(app.window, &app.beforeFullscreen);
    SetWindowPos(app.window, nullptr, 0, 0, 0, 0, SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOOWNERZORDER);
  }
  app.fullscreen = on;
}

// Appends to the window's own copy of the system menu; choices come back as WM_SYSCOMMAND in
// wndProc. Windows uses the low 4 bits of these ids itself, so a new id must be a multiple of 16
// and below 0xF000, where the system's own begin.
void addMenu() {
  HMENU m = GetSystemMenu(app.window, FALSE);
  if (!m) return;
  AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(m, MF_STRING, kChangeAddress, L"Change company address...");
  if (app.setupBeside) AppendMenuW(m, MF_STRING, kSetUp, L"Set up this computer...");
}

// Writes the icon to the app data folder and loads it back at the system's small and large sizes.
// Without the folder, or when the write fails, the window keeps its default icon.
void setIcon() {
  if (!app.appData) return;
  auto ico = iconICO();
  auto file = *app.appData / L"Halvoran.ico";
  if (!writeFile(file, std::string_view(reinterpret_cast<const char*>(ico.data()), ico.size()), 0600)) return;
  auto load = [&](int metric) {
    return static_cast<HICON>(LoadImageW(nullptr, file.c_str(), IMAGE_ICON, GetSystemMetrics(metric), GetSystemMetrics(metric), LR_LOADFROMFILE));
  };
  if (HICON small = load(SM_CXSMICON)) SendMessageW(app.window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
  if (HICON big = load(SM_CXICON)) SendMessageW(app.window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
}

// ---- the web view ----

std::string hresultText(HRESULT hr) { return platform::win::systemMessage(static_cast<DWORD>(hr)); }

// A text the web view allocated, taken over (freed here).
std::string takeText(LPWSTR text) {
  if (!text) return {};
  std::string s = toUtf8(text);
  CoTaskMemFree(text);
  return s;
}

// Does nothing until the web view's controller exists, since WM_SIZE arrives earlier too;
// webViewReady calls this to make up for the sizes missed.
void resizeView() {
  if (!app.controller) return;
  RECT r{};
  GetClientRect(app.window, &r);
  app.controller->put_Bounds(r);
}

// The system web view's calls. A document script's id arrives later, through the
// completion handler; a script removed before then is removed when it arrives.
class WinView final : public WebView {
 public:
  // The view is used unchecked, so these calls need webViewReady to have set it; the app's
  // controller, which makes them, is created after that.
  void navigate(const std::string& address) override { report(app.view->Navigate(toWide(address).c_str())); }
  void showPage(const std::string& html) override { report(app.view->NavigateToString(toWide(html).c_str())); }
  void runScript(const std::string& script) override { report(app.view->ExecuteScript(toWide(script).c_str(), nullptr)); }
  uint64_t addDocumentScript(const std::string& script) override {
    // The number is given out at once, while the runtime's id comes later. An entry without an id
    // is waiting, and a missing entry means removed. Example: script 1 is added and removed before
    // its id arrives; the removal erases entry 1, and the callback, finding nothing under 1, takes
    // the script out of the view itself. The captured this stays valid because webView is a
    // global.
    uint64_t n = ++last_;
    ids_[n] = std::nullopt;
    auto* done = new wv2::ScriptAdded([this, n](HRESULT err, LPCWSTR id) -> HRESULT {
      auto it = ids_.find(n);
      if (FAILED(err) || !id) {
        report(FAILED(err) ? err : E_FAIL);
      } else if (it == ids_.end()) {
        report(app.view ? app.view->RemoveScriptToExecuteOnDocumentCreated(id) : S_OK);
      } else {
        it->second = id;
      }
      return S_OK;
    });
    report(app.view->AddScriptToExecuteOnDocumentCreated(toWide(script).c_str(), done));
    // Drops the reference from new; the web view holds its own while the call is pending.
    done->Release();
    return n;
  }
  void removeDocumentScript(uint64_t n) override {
    auto it = ids_.find(n);
    if (it == ids_.end()) return;
    if (it->second) report(app.view->RemoveScriptToExecuteOnDocumentCreated(it->second->c_str()));
    ids_.erase(it);
  }

 private:
  static void report(HRESULT hr) {
    if (FAILED(hr)) app.log.logf("WebView2: %v", hresultText(hr));
  }
  std::map<uint64_t, std::optional<std::wstring>> ids_;  // none: the id has not arrived
  uint64_t last_ = 0;
};

WinView webView;
WinShell shell;

// A message that is not a string makes TryGetWebMessageAsString fail and is dropped. The sender's
// address goes along with the text, empty if it cannot be read.
HRESULT onMessage(wv2::ICoreWebView2*, wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR raw = nullptr, source = nullptr;
  if (FAILED(args->TryGetWebMessageAsString(&raw))) return S_OK;
  std::string text = takeText(raw);
  std::string from = SUCCEEDED(args->get_Source(&source)) ? takeText(source) : "";
  app.app->onMessage(text, from);
  return S_OK;
}

// Navigations of the document (main) and of its frames: the controller decides.
HRESULT navigationStarting(wv2::ICoreWebView2NavigationStartingEventArgs* args, bool main) {
  LPWSTR raw = nullptr;
  if (FAILED(args->get_Uri(&raw))) return S_OK;
  std::string uri = takeText(raw);
  BOOL byUser = FALSE;
  args->get_IsUserInitiated(&byUser);
  if (!app.app->allowNavigation(Navigation{uri, byUser != FALSE})) {
    args->put_Cancel(TRUE);
  } else if (main) {
    // Reported for an allowed navigation of the main document alone: a cancelled one leaves the
    // page in place, and a frame's does not replace it.
    app.app->pageChanging(uri);
  }
  return S_OK;
}

// A new window is never opened: the controller sends its address on or refuses it.
HRESULT onNewWindow(wv2::ICoreWebView2*, wv2::ICoreWebView2NewWindowRequestedEventArgs* args) {
  // Set before anything can fail, because the runtime opens a window of its own for a request left
  // unhandled.
  args->put_Handled(TRUE);
  LPWSTR raw = nullptr;
  if (SUCCEEDED(args->get_Uri(&raw))) app.app->onNewWindow(takeText(raw));
  return S_OK;
}

HRESULT onPermission(wv2::ICoreWebView2*, wv2::ICoreWebView2PermissionRequestedEventArgs* args) {
  wv2::PermissionKind kind{};
  LPWSTR raw = nullptr;
  if (FAILED(args->get_PermissionKind(&kind)) || FAILED(args->get_Uri(&raw))) return S_OK;
  auto k = kind == wv2::kPermissionClipboardRead ? PermissionKind::kClipboardRead : PermissionKind::kOther;
  switch (app.app->onPermission(k, takeText(raw))) {
    case PermissionAnswer::kAllow: args->put_State(wv2::kPermissionAllow); break;
    case PermissionAnswer::kDeny: args->put_State(wv2::kPermissionDeny); break;
    // With no state set, WebView2 goes on with its own handling of the request.
    case PermissionAnswer::kDefault: break;
  }
  return S_OK;
}

HRESULT onFullScreen(wv2::ICoreWebView2* sender, IUnknown*) {
  BOOL contains = FALSE;
  if (SUCCEEDED(sender->get_ContainsFullScreenElement(&contains))) setFullscreen(contains != FALSE);
  return S_OK;
}

// The web view could not be made: the address goes to the default browser and the app
// ends with exit code 1.
void webViewFailed(const std::string& target) {
  app.log.logf("WebView2 did not start; opening %s in the browser", target);
  openInBrowser(target);
  // Has to precede DestroyWindow, which sends WM_DESTROY before it returns; wndProc posts this
  // value from there. This way out skips WM_CLOSE, so the window's place is not saved.
  app.exitCode = 1;
  if (app.window) DestroyWindow(app.window);
}

void settings() {
  wv2::Ref<wv2::ICoreWebView2Settings> s;
  if (FAILED(app.view->get_Settings(s.put())) || !s) return;
  s->put_IsStatusBarEnabled(FALSE);
  s->put_AreDevToolsEnabled(FALSE);
  s->put_IsZoomControlEnabled(FALSE);
  // Later settings come with later runtimes; each interface extends the one before.
  void* p = nullptr;
  // Newest first, so one branch sets all that the runtime knows of these. A runtime that stops at
  // Settings5 loses accelerator keys and pinch zoom, while swipe navigation stays at its default.
  if (SUCCEEDED(s->QueryInterface(wv2::kIIDSettings6, &p)) && p) {
    wv2::Ref<wv2::ICoreWebView2Settings6> s6(static_cast<wv2::ICoreWebView2Settings6*>(p));
    s6->put_AreBrowserAcceleratorKeysEnabled(FALSE);
    s6->put_IsPinchZoomEnabled(FALSE);
    s6->put_IsSwipeNavigationEnabled(FALSE);
  } else if (SUCCEEDED(s->QueryInterface(wv2::kIIDSettings5, &p)) && p) {
    wv2::Ref<wv2::ICoreWebView2Settings5> s5(static_cast<wv2::ICoreWebView2Settings5*>(p));
    s5->put_AreBrowserAcceleratorKeysEnabled(FALSE);
    s5->put_IsPinchZoomEnabled(FALSE);
  } else if (SUCCEEDED(s->QueryInterface(wv2::kIIDSettings3, &p)) && p) {
    wv2::Ref<wv2::ICoreWebView2Settings3> s3(static_cast<wv2::ICoreWebView2Settings3*>(p));
    s3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
  }
}

// Makes a callback object of type H from a callable; Fn is deduced, so callers name H alone. The
// caller owns the first reference and has to Release it after handing the object over.
template <class H, class Fn>
H* handler(Fn fn) {
  return new H(std::move(fn));
}

// The controller exists: settings, events, scripts, size, menu, and the first page.
void webViewReady(wv2::ICoreWebView2Controller* controller) {
  // The callback's pointer is borrowed, so a reference is taken before app.controller keeps it.
  controller->AddRef();
  app.controller.reset(controller);
  if (FAILED(controller->get_CoreWebView2(app.view.put())) || !app.view) {
    webViewFailed(app.address.empty() ? std::string(kPublicSite) : app.address);
    return;
  }
  settings();
  wv2::EventRegistrationToken token{};
  // Registers one handler and gives up the local reference. Each registration overwrites the same
  // token, which does no harm while no handler is unregistered; code that wants to remove one has
  // to keep its token.
  auto add = [&](auto* h, auto method) {
    HRESULT hr = (app.view.get()->*method)(h, &token);
    if (FAILED(hr)) app.log.logf("WebView2: %v", hresultText(hr));
    h->Release();
  };
  // Made before the handlers are registered, as they use app.app without a null check. It is
  // started last, so the first page's messages and navigations already find their handlers.
  app.app = std::make_unique<Controller>(
      ControllerSettings{app.appData, app.setupBeside, app.address, "function (t) { window.chrome.webview.postMessage(t); }"},
      app.log, webView, shell);
  using V = wv2::ICoreWebView2;
  using Args = wv2::ICoreWebView2NavigationStartingEventArgs;
  add(handler<wv2::WebMessageReceived>(onMessage), &V::add_WebMessageReceived);
  add(handler<wv2::FullScreenChanged>(onFullScreen), &V::add_ContainsFullScreenElementChanged);
  add(handler<wv2::PermissionRequested>(onPermission), &V::add_PermissionRequested);
  add(handler<wv2::NavigationStarting>([](V*, Args* a) { return navigationStarting(a, true); }), &V::add_NavigationStarting);
  add(handler<wv2::NavigationStarting>([](V*, Args* a) { return navigationStarting(a, false); }), &V::add_FrameNavigationStarting);
  add(handler<wv2::NewWindowRequested>(onNewWindow), &V::add_NewWindowRequested);
  resizeView();
  addMenu();
  app.app->start();
}

// Creates the web view host with its data in "WebView2" inside the app data folder; the
// rest happens in the callbacks, on this thread.
void startWebView(const std::string& target) {
  auto create = platform::win::procAddress<wv2::CreateEnvironmentFn>(app.loader, "CreateCoreWebView2EnvironmentWithOptions");
  if (!create) {
    webViewFailed(target);
    return;
  }
  std::wstring data = app.appData ? (*app.appData / L"WebView2").native() : std::wstring();
  // Two requests follow each other: the environment's callback asks for the web view's controller,
  // and that one's callback calls webViewReady. target is captured by value because both run from
  // the message loop, after this function has returned. A callback that reports success but brings
  // no object is logged as E_FAIL.
  auto* done = handler<wv2::EnvironmentCompleted>([target](HRESULT err, wv2::ICoreWebView2Environment* env) -> HRESULT {
    // The person can close the window while the runtime is still starting; there is then nothing
    // to attach to, and the browser is not opened either.
    if (app.shuttingDown) return S_OK;
    if (FAILED(err) || !env) {
      app.log.logf("WebView2: %v", hresultText(FAILED(err) ? err : E_FAIL));
      webViewFailed(target);
      return S_OK;
    }
    auto* made = handler<wv2::ControllerCompleted>([target](HRESULT err2, wv2::ICoreWebView2Controller* c) -> HRESULT {
      if (app.shuttingDown) return S_OK;
      if (FAILED(err2) || !c) {
        app.log.logf("WebView2: %v", hresultText(FAILED(err2) ? err2 : E_FAIL));
        webViewFailed(target);
        return S_OK;
      }
      webViewReady(c);
      return S_OK;
    });
    HRESULT hr = env->CreateCoreWebView2Controller(app.window, made);
    made->Release();
    if (FAILED(hr)) {
      app.log.logf("WebView2: %v", hresultText(hr));
      webViewFailed(target);
    }
    return S_OK;
  });
  HRESULT hr = create(nullptr, data.empty() ? nullptr : data.c_str(), nullptr, done);
  done->Release();
  if (FAILED(hr)) {
    app.log.logf("WebView2: %v", hresultText(hr));
    webViewFailed(target);
  }
}

// Messages arrive from within CreateWindowExW on, before app.window is set and well before the web
// view exists, hence the null checks.
LRESULT CALLBACK wndProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_DESTROY:
      app.shuttingDown = true;
      // Shuts the web view down while its parent window still exists; the references are released
      // in run, after the loop.
      if (app.controller) app.controller->Close();
      PostQuitMessage(app.exitCode);
      return 0;
    case WM_MOVE:
      if (app.controller) app.controller->NotifyParentWindowPositionChanged();
      return 0;
    case WM_SIZE:
      resizeView();
      return 0;
    case WM_ACTIVATE:
      // The low word is the activation state, the high word the minimised flag. The call passes
      // the keyboard focus on to the page when the person switches back.
      if (LOWORD(wp) != WA_INACTIVE && app.controller) app.controller->MoveFocus(wv2::kFocusProgrammatic);
      return 0;
    case WM_CLOSE:
      // Has to come before DestroyWindow, as the place is read from the live window.
      savePlacement();
      DestroyWindow(w);
      return 0;
    case WM_GETMINMAXINFO: {
      auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
      mm->ptMinTrackSize = POINT{kMinWidth, kMinHeight};
      return 0;
    }
    case WM_SYSCOMMAND:
      // The mask drops the low bits Windows may set, so 0x0013 still matches kChangeAddress
      // (0x0010). Commands not handled here must reach DefWindowProcW, or moving, minimising and
      // closing from the title bar would stop working.
      if ((wp & 0xFFF0) == kChangeAddress) {
        if (app.app) app.app->showStart();
        return 0;
      }
      if ((wp & 0xFFF0) == kSetUp) {
        if (app.app) app.app->runSetup();
        return 0;
      }
      break;
    default:
      break;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

// Sets DPI awareness per monitor (version 2) where the system has it.
void perMonitorDpi() {
  using Fn = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
  if (auto set = platform::win::procAddress<Fn>(GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext")) {
    set(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  }
}

int run(HINSTANCE instance) {
  // Comes first because the awareness must be set before the process makes a window, and box makes
  // one.
  perMonitorDpi();
  app.appData = appDataFolder();
  app.log = AppLog(app.appData);
  if (app.appData) {
    if (auto why = ownerOnly(*app.appData); !why.empty()) app.log.logf("the app data folder stays as it was: %v", why);
  }
  wchar_t self[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
  // A return equal to the buffer's size means the path was cut off, so it counts as a failure:
  // 1040 characters, with MAX_PATH at 260.
  if (n == 0 || n >= std::size(self)) {
    box("Halvoran could not find itself: " + platform::win::lastError().text());
    return 1;
  }
  app.programFolder = fs::path(self).parent_path();
  app.setupBeside = setupBeside(app.programFolder, kSetupProgram);
  app.address = chooseAccount(app.appData, app.programFolder, app.log);

  // GetLastError has to follow at once, before another call changes it. The handle is not closed,
  // so the name lasts until the process ends. If the mutex cannot be made at all, the app starts
  // anyway.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, kMutex);
  if (mutex && GetLastError() == ERROR_ALREADY_EXISTS) {
    if (HWND other = FindWindowW(kClass, nullptr)) {
      if (IsIconic(other)) ShowWindow(other, SW_RESTORE);
      SetForegroundWindow(other);
    }
    return 0;
  }

  // The public site stands in for the browser fall-back alone; the app's controller is given
  // app.address, even when empty.
  std::string target = app.address.empty() ? std::string(kPublicSite) : app.address;
  auto version = webViewVersion();
  // Checked before the window is made. Opening the browser here counts as a normal end with 0,
  // unlike webViewFailed, which ends with 1.
  if (!version) {
    app.log.logf("WebView2 is not on this computer (%v); opening %s in the browser", version.error(), target);
    openInBrowser(target);
    return 0;
  }

  WNDCLASSW wc{};
  wc.lpfnWndProc = wndProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = kClass;
  RegisterClassW(&wc);
  app.window = CreateWindowExW(0, kClass, L"Halvoran", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, kDefaultWidth,
                               kDefaultHeight, nullptr, nullptr, instance, nullptr);
  if (!app.window) {
    box("Halvoran could not open its window.");
    return 1;
  }
  setIcon();
  ShowWindow(app.window, restorePlacement());
  UpdateWindow(app.window);
  // The web view's objects are apartment-threaded and live on this thread.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  startWebView(target);

  MSG m;
  // GetMessageW gives 0 for WM_QUIT and -1 for an error; the comparison ends the loop on both.
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  // The app's controller goes first because it works through the view, and the web view's
  // references have to be released before COM is closed.
  app.app.reset();
  app.view.reset();
  app.controller.reset();
  CoUninitialize();
  return app.exitCode;
}

}  // namespace
}  // namespace quor::app

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) { return quor::app::run(instance); }
