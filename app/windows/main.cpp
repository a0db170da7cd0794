// Halvoran on Windows: the single-instance guard, the web view runtime check and its
// fall-back to the default browser, and the app's window with its place and menu.
//
// The web view itself (the WebView2 host binding) is not part of this build yet: when the
// runtime is present the app takes the path of a web view that did not start and opens
// the company's address in the default browser, as it does without the runtime.
//
// Threads: everything runs on the window's thread.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <filesystem>
#include <optional>
#include <string>

#include "app/core/account.h"
#include "app/core/applog.h"
#include "app/core/brand.h"
#include "app/core/icon.h"
#include "app/core/placement.h"
#include "platform/fs.h"
#include "platform/windows/wide.h"

namespace quor::app {
namespace {

namespace fs = std::filesystem;
using platform::win::toUtf8;
using platform::win::toWide;

constexpr wchar_t kClass[] = L"HalvoranApp";
constexpr wchar_t kMutex[] = L"Local\\HalvoranApp";
constexpr wchar_t kSetupProgram[] = L"HalvoranSetup.exe";
// System menu command ids (compared with their low 4 bits masked off).
constexpr UINT kChangeAddress = 16, kSetUp = 32;

struct App {
  std::optional<fs::path> appData;
  fs::path programFolder;
  bool setupBeside = false;
  AppLog log{std::nullopt};
  std::string address;
  HWND window = nullptr;
};

App app;

void box(const std::string& text) { MessageBoxW(app.window, toWide(text).c_str(), L"Halvoran", MB_OK | MB_ICONWARNING); }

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

bool setupBeside(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / kSetupProgram, ec) && fs::is_regular_file(folder / L"package" / L"agent.json", ec);
}

// Opens an address with the shell's default handler; an error's text, or empty.
std::string shellOpen(const std::string& address) {
  auto r = reinterpret_cast<INT_PTR>(ShellExecuteW(app.window, L"open", toWide(address).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  return r > 32 ? "" : platform::win::systemMessage(static_cast<DWORD>(r));
}

void openInBrowser(const std::string& address) {
  if (auto err = shellOpen(address); !err.empty()) app.log.logf("could not open %s: %v", address, err);
}

// The installed web view runtime's version, or why there is none.
Result<std::string> webViewVersion() {
  HMODULE loader = LoadLibraryExW(L"WebView2Loader.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!loader) return fail(platform::win::lastError("load", "WebView2Loader.dll"));
  using VersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);
  auto get = platform::win::procAddress<VersionFn>(loader, "GetAvailableCoreWebView2BrowserVersionString");
  if (!get) return fail("WebView2Loader.dll has no version function");
  LPWSTR version = nullptr;
  HRESULT hr = get(nullptr, &version);
  if (FAILED(hr)) return fail(platform::win::systemError(static_cast<DWORD>(hr), "WebView2 version"));
  std::string v = version ? toUtf8(version) : "";
  if (version) CoTaskMemFree(version);
  if (v.empty()) return fail("no WebView2 runtime is installed");
  return v;
}

void runSetup() {
  if (!app.setupBeside) return;
  auto program = app.programFolder / kSetupProgram;
  auto r = reinterpret_cast<INT_PTR>(
      ShellExecuteW(app.window, L"open", program.c_str(), nullptr, app.programFolder.c_str(), SW_SHOWNORMAL));
  if (r <= 32) {
    std::string why = platform::win::systemMessage(static_cast<DWORD>(r));
    app.log.logf("setup did not start: %v", why);
    box("Halvoran Setup did not start: " + why);
  }
}

void savePlacement() {
  if (!app.appData || !app.window) return;
  WINDOWPLACEMENT wp{};
  wp.length = sizeof wp;
  if (!GetWindowPlacement(app.window, &wp)) return;
  const RECT& r = wp.rcNormalPosition;
  (void)writePlacement(*app.appData, Placement{r.left, r.top, r.right - r.left, r.bottom - r.top, wp.showCmd == SW_SHOWMAXIMIZED});
}

int restorePlacement() {
  auto p = app.appData ? readPlacement(*app.appData) : std::nullopt;
  if (!p) return SW_SHOWNORMAL;
  WINDOWPLACEMENT wp{};
  wp.length = sizeof wp;
  wp.showCmd = SW_SHOWNORMAL;
  wp.rcNormalPosition = RECT{p->X, p->Y, p->X + p->W, p->Y + p->H};
  SetWindowPlacement(app.window, &wp);
  return p->Max ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL;
}

void addMenu() {
  HMENU m = GetSystemMenu(app.window, FALSE);
  if (!m) return;
  AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(m, MF_STRING, kChangeAddress, L"Change company address...");
  if (app.setupBeside) AppendMenuW(m, MF_STRING, kSetUp, L"Set up this computer...");
}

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

LRESULT CALLBACK wndProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_CLOSE:
      savePlacement();
      DestroyWindow(w);
      return 0;
    case WM_GETMINMAXINFO: {
      auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
      mm->ptMinTrackSize = POINT{kMinWidth, kMinHeight};
      return 0;
    }
    case WM_SYSCOMMAND:
      if ((wp & 0xFFF0) == kSetUp) {
        runSetup();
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
  perMonitorDpi();
  app.appData = appDataFolder();
  app.log = AppLog(app.appData);
  wchar_t self[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
  if (n == 0 || n >= std::size(self)) {
    box("Halvoran could not find itself: " + platform::win::lastError().text());
    return 1;
  }
  app.programFolder = fs::path(self).parent_path();
  app.setupBeside = setupBeside(app.programFolder);
  app.address = chooseAccount(app.appData, app.programFolder);

  HANDLE mutex = CreateMutexW(nullptr, FALSE, kMutex);
  if (mutex && GetLastError() == ERROR_ALREADY_EXISTS) {
    if (HWND other = FindWindowW(kClass, nullptr)) {
      if (IsIconic(other)) ShowWindow(other, SW_RESTORE);
      SetForegroundWindow(other);
    }
    return 0;
  }

  std::string target = app.address.empty() ? std::string(kPublicSite) : app.address;
  auto version = webViewVersion();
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
  addMenu();
  // The web view host is not in this build: the web view did not start.
  app.log.logf("WebView2 did not start; opening %s in the browser", target);
  openInBrowser(target);
  savePlacement();
  DestroyWindow(app.window);
  return 1;
}

}  // namespace
}  // namespace quor::app

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) { return quor::app::run(instance); }
