// A stand-in for the web view runtime's loader (built as WebView2Loader.dll into its own
// folder), for the desktop app's test under Wine, which has no such runtime.
//
// Without QUOR_STANDIN_EVENTS in the environment it reports a runtime version and then
// fails to make the web view environment, through the app's own completion handler, so
// the app takes its "web view did not start" path.
//
// With it, the stand-in is a whole runtime: an environment, a controller and a web view
// that record every call the app makes (to the file QUOR_STANDIN_RECORD, one line each)
// and, once the app has its view, play the events of the QUOR_STANDIN_EVENTS file to
// the handlers the app registered, one per tick of the app's own message loop:
//   message <source> <text>       a web message ("-" as source: the current document)
//   navigate user|script <uri>    the document's navigation starts; followed unless cancelled
//   frame user|script <uri>       a frame's navigation starts
//   newwindow user|script <uri>   a page asks for a new window
//   permission <kind> <uri>       a page asks for a permission (kind as the runtime numbers it)
//   fullscreen 0|1                the page's full-screen element changes
//   menu <id>                     the window's system menu command
//   scripts                       records the document scripts in place
//   hold, release                 keeps the completions back until released (a slow runtime)
//   close                         closes the window
// Fields are separated by one tab; the text runs to the end of the line.
#include <windows.h>
#include <unknwn.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/windows/webview2.h"

namespace wv2 = quor::app::wv2;

namespace {

std::wstring wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string utf8(const wchar_t* s) {
  if (!s) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::string env(const wchar_t* name) {
  wchar_t buf[2048];
  DWORD n = GetEnvironmentVariableW(name, buf, static_cast<DWORD>(std::size(buf)));
  return n > 0 && n < std::size(buf) ? utf8(buf) : "";
}

// A text the app takes over and frees with CoTaskMemFree.
LPWSTR taken(const std::string& s) {
  std::wstring w = wide(s);
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((w.size() + 1) * sizeof(wchar_t)));
  if (out) CopyMemory(out, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
  return out;
}

void record(const std::string& line) {
  static std::string path = env(L"QUOR_STANDIN_RECORD");
  if (path.empty()) return;
  if (FILE* f = _wfopen(wide(path).c_str(), L"ab")) {
    std::string l = line;
    for (auto& c : l) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    l += '\n';
    std::fwrite(l.data(), 1, l.size(), f);
    std::fclose(f);
  }
}

// Reference counting for the stand-in's objects; every interface id is answered, since
// the app asks only for what it was given.
template <class I>
class Object : public I {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    if (!out) return E_POINTER;
    *out = static_cast<I*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
  ULONG STDMETHODCALLTYPE Release() override {
    LONG n = InterlockedDecrement(&refs_);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
  }
  virtual ~Object() = default;

 private:
  LONG refs_ = 1;
};

class Settings final : public Object<wv2::ICoreWebView2Settings6> {
 public:
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL v) override { return put("IsStatusBarEnabled", v); }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) override { return put("AreDevToolsEnabled", v); }
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL v) override { return put("IsZoomControlEnabled", v); }
  HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL v) override {
    return put("AreBrowserAcceleratorKeysEnabled", v);
  }
  HRESULT STDMETHODCALLTYPE put_IsPinchZoomEnabled(BOOL v) override { return put("IsPinchZoomEnabled", v); }
  HRESULT STDMETHODCALLTYPE put_IsSwipeNavigationEnabled(BOOL v) override { return put("IsSwipeNavigationEnabled", v); }

 private:
  static HRESULT put(const char* name, BOOL v) {
    record(std::string("setting ") + name + "=" + (v ? "1" : "0"));
    return S_OK;
  }
};

class NavigationArgs final : public Object<wv2::ICoreWebView2NavigationStartingEventArgs> {
 public:
  NavigationArgs(std::string uri, bool user) : uri_(std::move(uri)), user_(user) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return (*uri = taken(uri_)) ? S_OK : E_OUTOFMEMORY; }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override {
    *user = user_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancelled = cancel != FALSE;
    return S_OK;
  }
  bool cancelled = false;

 private:
  std::string uri_;
  bool user_;
};

class MessageArgs final : public Object<wv2::ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  MessageArgs(std::string source, std::string text) : source_(std::move(source)), text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override { return (*source = taken(source_)) ? S_OK : E_OUTOFMEMORY; }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override {
    return (*text = taken(text_)) ? S_OK : E_OUTOFMEMORY;
  }

 private:
  std::string source_, text_;
};

class PermissionArgs final : public Object<wv2::ICoreWebView2PermissionRequestedEventArgs> {
 public:
  PermissionArgs(std::string uri, int kind) : uri_(std::move(uri)), kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return (*uri = taken(uri_)) ? S_OK : E_OUTOFMEMORY; }
  HRESULT STDMETHODCALLTYPE get_PermissionKind(wv2::PermissionKind* kind) override {
    *kind = static_cast<wv2::PermissionKind>(kind_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_State(wv2::PermissionState state) override {
    this->state = state;
    return S_OK;
  }
  int state = wv2::kPermissionDefault;

 private:
  std::string uri_;
  int kind_;
};

class NewWindowArgs final : public Object<wv2::ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  NewWindowArgs(std::string uri, bool user) : uri_(std::move(uri)), user_(user) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return (*uri = taken(uri_)) ? S_OK : E_OUTOFMEMORY; }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    this->handled = handled != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override {
    *user = user_;
    return S_OK;
  }
  bool handled = false;

 private:
  std::string uri_;
  bool user_;
};

// A registered handler, held until the view goes.
template <class H>
struct Registered {
  std::vector<H*> list;
  HRESULT add(H* h, wv2::EventRegistrationToken* token) {
    if (!h) return E_POINTER;
    h->AddRef();
    list.push_back(h);
    if (token) token->value = static_cast<int64_t>(list.size());
    return S_OK;
  }
  template <class A>
  void fire(wv2::ICoreWebView2* sender, A* args) {
    for (H* h : list) h->Invoke(sender, args);
  }
  ~Registered() {
    for (H* h : list) h->Release();
  }
};

class View final : public Object<wv2::ICoreWebView2> {
 public:
  HRESULT STDMETHODCALLTYPE get_Settings(wv2::ICoreWebView2Settings** settings) override {
    *settings = new Settings;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override { return (*uri = taken(source)) ? S_OK : E_OUTOFMEMORY; }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    record("Navigate " + utf8(uri) + (startNavigation(utf8(uri), false, true) ? " followed" : " cancelled"));
    return S_OK;
  }
  // The page's address is about:blank, as the runtime gives such a page.
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override {
    std::string page = utf8(html);
    bool followed = startNavigation("about:blank", false, true);
    record("NavigateToString " + page.substr(0, page.find('\n')) + (followed ? " followed" : " cancelled"));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(wv2::ICoreWebView2NavigationStartingEventHandler* h,
                                                   wv2::EventRegistrationToken* t) override {
    return navigation.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(wv2::ICoreWebView2NavigationStartingEventHandler* h,
                                                        wv2::EventRegistrationToken* t) override {
    return frameNavigation.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE add_PermissionRequested(wv2::ICoreWebView2PermissionRequestedEventHandler* h,
                                                    wv2::EventRegistrationToken* t) override {
    return permission.add(h, t);
  }
  // The id reaches the app later, as the runtime's does.
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) override {
    std::string id = "script-" + std::to_string(++lastScript_);
    scripts[id] = utf8(script);
    record("AddScript " + id);
    if (done) {
      done->AddRef();
      later.push_back([done, id] {
        done->Invoke(S_OK, wide(id).c_str());
        done->Release();
      });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) override {
    record("RemoveScript " + utf8(id));
    scripts.erase(utf8(id));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, IUnknown*) override {
    record("ExecuteScript " + utf8(script));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(wv2::ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   wv2::EventRegistrationToken* t) override {
    return message.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(wv2::ICoreWebView2NewWindowRequestedEventHandler* h,
                                                   wv2::EventRegistrationToken* t) override {
    return newWindow.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(wv2::ICoreWebView2ContainsFullScreenElementChangedEventHandler* h,
                                                                 wv2::EventRegistrationToken* t) override {
    return fullScreen.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL* contains) override {
    *contains = fullScreenOn;
    return S_OK;
  }

  // A navigation begins: the app's handlers may cancel it; a followed one of the
  // document changes its address.
  bool startNavigation(const std::string& uri, bool user, bool main) {
    auto* args = new NavigationArgs(uri, user);
    (main ? navigation : frameNavigation).fire(this, args);
    bool cancelled = args->cancelled;
    args->Release();
    if (main && !cancelled) source = uri;
    return !cancelled;
  }

  Registered<wv2::ICoreWebView2NavigationStartingEventHandler> navigation, frameNavigation;
  Registered<wv2::ICoreWebView2PermissionRequestedEventHandler> permission;
  Registered<wv2::ICoreWebView2WebMessageReceivedEventHandler> message;
  Registered<wv2::ICoreWebView2NewWindowRequestedEventHandler> newWindow;
  Registered<wv2::ICoreWebView2ContainsFullScreenElementChangedEventHandler> fullScreen;
  std::map<std::string, std::string> scripts;  // id: text
  std::deque<std::function<void()>> later;     // completions, run on the next tick
  std::string source = "about:blank";
  BOOL fullScreenOn = FALSE;

 private:
  int lastScript_ = 0;
};

class Controller final : public Object<wv2::ICoreWebView2Controller> {
 public:
  explicit Controller(View* view) : view_(view) {}
  ~Controller() override { view_->Release(); }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE MoveFocus(wv2::MoveFocusReason) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Close() override {
    record("Close");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(wv2::ICoreWebView2** view) override {
    view_->AddRef();
    *view = view_;
    return S_OK;
  }

 private:
  View* view_;
};

// The events being played, and the window and view they go to.
struct Player {
  std::vector<std::string> events;
  size_t next = 0;
  HWND window = nullptr;
  View* view = nullptr;  // one reference
  bool holding = false;  // completions wait
} player;

std::vector<std::string> fields(const std::string& line, size_t n) {
  std::vector<std::string> out;
  size_t at = 0;
  while (out.size() + 1 < n) {
    size_t tab = line.find('\t', at);
    if (tab == std::string::npos) break;
    out.push_back(line.substr(at, tab - at));
    at = tab + 1;
  }
  out.push_back(line.substr(at));
  out.resize(n);
  return out;
}

void play(const std::string& line) {
  View& v = *player.view;
  std::string kind = line.substr(0, line.find('\t'));
  if (kind == "message") {
    auto f = fields(line, 3);
    auto* args = new MessageArgs(f[1] == "-" ? v.source : f[1], f[2]);
    v.message.fire(&v, args);
    args->Release();
  } else if (kind == "navigate" || kind == "frame") {
    auto f = fields(line, 3);
    bool followed = v.startNavigation(f[2], f[1] == "user", kind == "navigate");
    record(kind + " " + f[2] + (followed ? " followed" : " cancelled"));
  } else if (kind == "newwindow") {
    auto f = fields(line, 3);
    auto* args = new NewWindowArgs(f[2], f[1] == "user");
    v.newWindow.fire(&v, args);
    record("newwindow " + f[2] + (args->handled ? " handled" : " popup"));
    args->Release();
  } else if (kind == "permission") {
    auto f = fields(line, 3);
    auto* args = new PermissionArgs(f[2], std::atoi(f[1].c_str()));
    v.permission.fire(&v, args);
    record("permission " + f[2] + " state=" + std::to_string(args->state));
    args->Release();
  } else if (kind == "fullscreen") {
    v.fullScreenOn = fields(line, 2)[1] == "1";
    v.fullScreen.fire<IUnknown>(&v, nullptr);
    LONG_PTR style = GetWindowLongPtrW(player.window, GWL_STYLE);
    record(std::string("fullscreen ") + (v.fullScreenOn ? "1" : "0") + ((style & WS_POPUP) ? " popup" : " framed"));
  } else if (kind == "menu") {
    PostMessageW(player.window, WM_SYSCOMMAND, static_cast<WPARAM>(std::atoi(fields(line, 2)[1].c_str())), 0);
  } else if (kind == "scripts") {
    for (const auto& [id, text] : v.scripts) record("script " + id + " " + text.substr(0, 200));
  } else if (kind == "hold" || kind == "release") {
    player.holding = kind == "hold";
  } else if (kind == "close") {
    PostMessageW(player.window, WM_CLOSE, 0, 0);
  }
}

// One tick of the app's message loop: the completions due, then the next event.
void CALLBACK tick(HWND, UINT, UINT_PTR timer, DWORD) {
  View& v = *player.view;
  while (!player.holding && !v.later.empty()) {
    auto f = std::move(v.later.front());
    v.later.pop_front();
    f();
  }
  if (player.next < player.events.size()) {
    play(player.events[player.next++]);
  } else {
    KillTimer(nullptr, timer);
  }
}

class Environment final : public Object<wv2::ICoreWebView2Environment> {
 public:
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override {
    if (!done) return E_POINTER;
    record("CreateController");
    player.window = parent;
    player.view = new View;
    player.view->AddRef();  // the controller's
    auto* c = new Controller(player.view);
    done->Invoke(S_OK, c);
    c->Release();
    SetTimer(nullptr, 0, 10, tick);
    return S_OK;
  }
};

}  // namespace

extern "C" {

__declspec(dllexport) HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
  static const wchar_t kVersion[] = L"0.0.0-standin";
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof kVersion));
  if (!out) return E_OUTOFMEMORY;
  CopyMemory(out, kVersion, sizeof kVersion);
  *version = out;
  return S_OK;
}

// The handler must answer for IUnknown and be reference counted as COM wants; without
// events the failure arrives through it as the real runtime reports one.
__declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR, PCWSTR userData, IUnknown*, wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  if (!handler) return E_POINTER;
  void* unknown = nullptr;
  if (FAILED(handler->QueryInterface(IID_IUnknown, &unknown)) || !unknown) return E_NOINTERFACE;
  static_cast<IUnknown*>(unknown)->Release();
  std::string events = env(L"QUOR_STANDIN_EVENTS");
  if (events.empty()) {
    handler->AddRef();
    HRESULT hr = handler->Invoke(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), nullptr);
    handler->Release();
    return hr;
  }
  record("CreateEnvironment " + utf8(userData));
  std::ifstream in(wide(events).c_str(), std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) player.events.push_back(line);
  }
  auto* env = new Environment;
  HRESULT hr = handler->Invoke(S_OK, env);
  env->Release();
  return hr;
}

}  // extern "C"
