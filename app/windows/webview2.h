// The part of the system web view's COM interface the app uses, declared here from its
// documented shape (method order, signatures and interface ids). Each interface lists
// every method slot up to the last one the app calls, in the documented order: the slots
// the app never calls keep their documented names and take no arguments, since only
// their position matters.
//
// The runtime is reached through WebView2Loader.dll, loaded at run time (no import
// library): the two entry points below. Everything here is called on the window's thread.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <cstdint>
#include <functional>
#include <utility>

// COM interfaces are released through Release, never deleted through a base pointer: no
// virtual destructors (one would shift every method slot).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace quor::app::wv2 {

// Filled in by the add_ methods to identify one registration. The remove_ methods that would take
// it back are argument-less slots here, so using one means first declaring its real parameters in
// the same position.
struct EventRegistrationToken {
  int64_t value;
};

// Values of the documented enumerations the app sets or reads.
enum MoveFocusReason : int32_t { kFocusProgrammatic = 0 };
// The fixed int32_t underlying type lets get_PermissionKind store kinds that have no enumerator
// here, so code that tests the kind needs a branch for values other than the one named.
enum PermissionKind : int32_t { kPermissionClipboardRead = 6 };
enum PermissionState : int32_t { kPermissionDefault = 0, kPermissionAllow = 1, kPermissionDeny = 2 };

// A slot the app never calls. Not pure, so that a stand-in for the runtime (the tests')
// implements only what the app uses.
#define QUOR_SLOT(name) \
  virtual HRESULT STDMETHODCALLTYPE name() { return E_NOTIMPL; }

// Declared early because the handler interfaces below take pointers to these types before their
// full definitions appear.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;

// IUnknown fills vtable slots 0 to 2, so get_IsScriptEnabled is slot 3 and put_IsStatusBarEnabled
// slot 10. The 18 methods here end at slot 20, and the derived interfaces count on from there:
// adding, dropping or reordering a line shifts every later call, in them too, and still compiles.
struct ICoreWebView2Settings : IUnknown {
  QUOR_SLOT(get_IsScriptEnabled);
  QUOR_SLOT(put_IsScriptEnabled);
  QUOR_SLOT(get_IsWebMessageEnabled);
  QUOR_SLOT(put_IsWebMessageEnabled);
  QUOR_SLOT(get_AreDefaultScriptDialogsEnabled);
  QUOR_SLOT(put_AreDefaultScriptDialogsEnabled);
  QUOR_SLOT(get_IsStatusBarEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL enabled) = 0;
  QUOR_SLOT(get_AreDevToolsEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL enabled) = 0;
  QUOR_SLOT(get_AreDefaultContextMenusEnabled);
  QUOR_SLOT(put_AreDefaultContextMenusEnabled);
  QUOR_SLOT(get_AreHostObjectsAllowed);
  QUOR_SLOT(put_AreHostObjectsAllowed);
  QUOR_SLOT(get_IsZoomControlEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL enabled) = 0;
  QUOR_SLOT(get_IsBuiltInErrorPageEnabled);
  QUOR_SLOT(put_IsBuiltInErrorPageEnabled);
};
// Present only for its two slots, 21 and 22, which place the methods of the next interface at 23
// and 24.
struct ICoreWebView2Settings2 : ICoreWebView2Settings {
  QUOR_SLOT(get_UserAgent);
  QUOR_SLOT(put_UserAgent);
};
// Obtain this and the later versions through QueryInterface with their ids, not by casting an
// ICoreWebView2Settings pointer: a runtime that predates a version has no such slots, and the
// failed query is the only way to find out.
struct ICoreWebView2Settings3 : ICoreWebView2Settings2 {
  QUOR_SLOT(get_AreBrowserAcceleratorKeysEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL enabled) = 0;
};
// Holds slots 25 to 28 so that the pinch zoom pair lands on 29 and 30.
struct ICoreWebView2Settings4 : ICoreWebView2Settings3 {
  QUOR_SLOT(get_IsPasswordAutosaveEnabled);
  QUOR_SLOT(put_IsPasswordAutosaveEnabled);
  QUOR_SLOT(get_IsGeneralAutofillEnabled);
  QUOR_SLOT(put_IsGeneralAutofillEnabled);
};
struct ICoreWebView2Settings5 : ICoreWebView2Settings4 {
  QUOR_SLOT(get_IsPinchZoomEnabled);
  // Pinch zoom is a setting apart from put_IsZoomControlEnabled in the base interface, so turning
  // off zooming altogether takes both calls.
  virtual HRESULT STDMETHODCALLTYPE put_IsPinchZoomEnabled(BOOL enabled) = 0;
};
struct ICoreWebView2Settings6 : ICoreWebView2Settings5 {
  QUOR_SLOT(get_IsSwipeNavigationEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_IsSwipeNavigationEnabled(BOOL enabled) = 0;
};

// The strings returned through LPWSTR* here and in the other interfaces are allocated for the
// caller, who frees them with CoTaskMemFree.
struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;
  QUOR_SLOT(get_WebMessageAsJson);
  // Fails when the page posted something other than a string, so check the result before reading
  // the message.
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* message) = 0;
};

// The declaration stops at put_State, with no way to defer, so the decision has to be set before
// the handler's Invoke returns.
struct ICoreWebView2PermissionRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_PermissionKind(PermissionKind* kind) = 0;
  QUOR_SLOT(get_IsUserInitiated);
  QUOR_SLOT(get_State);
  virtual HRESULT STDMETHODCALLTYPE put_State(PermissionState state) = 0;
};

struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* userInitiated) = 0;
  QUOR_SLOT(get_IsRedirected);
  QUOR_SLOT(get_RequestHeaders);
  QUOR_SLOT(get_Cancel);
  // Takes effect only while the event is being handled: set TRUE before Invoke returns to stop the
  // navigation.
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
};

struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  QUOR_SLOT(put_NewWindow);
  QUOR_SLOT(get_NewWindow);
  // With TRUE the runtime opens no window of its own. Since put_NewWindow is an unused slot, a
  // handled request leaves no new window unless the app acts on the URI itself.
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;
  QUOR_SLOT(get_Handled);
  // Sits at slot 8 here but at slot 4 in the navigation event arguments, so the two lists can't be
  // copied from one another.
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* userInitiated) = 0;
};

// The handlers the app implements: one Invoke after IUnknown's three methods.
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  // Check error before touching env. The pointer is lent for the duration of the call, so keeping
  // it longer needs an AddRef.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, ICoreWebView2Environment* env) = 0;
};
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  // As with the environment, the controller is only lent: call AddRef before handing it to a Ref,
  // which releases what it holds.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, ICoreWebView2Controller* controller) = 0;
};
struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};
struct ICoreWebView2ContainsFullScreenElementChangedEventHandler : IUnknown {
  // The arguments carry no details, so a handler reads the new state from sender with
  // get_ContainsFullScreenElement.
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, IUnknown* args) = 0;
};
struct ICoreWebView2PermissionRequestedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2PermissionRequestedEventArgs* args) = 0;
};
struct ICoreWebView2NavigationStartingEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NavigationStartingEventArgs* args) = 0;
};
struct ICoreWebView2NewWindowRequestedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NewWindowRequestedEventArgs* args) = 0;
};
struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
  // The id string belongs to the caller and is valid only during the call; copy it if the script
  // is to be removed later.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, LPCWSTR id) = 0;
};

struct ICoreWebView2 : IUnknown {
  // Hands back a reference the caller must release, which is what Ref::put is for. The same goes
  // for get_CoreWebView2 on the controller.
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) = 0;
  // The runtime takes its own reference to the handler it registers, so the creator still releases
  // the one it got from new.
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;
  QUOR_SLOT(remove_NavigationStarting);
  QUOR_SLOT(add_ContentLoading);
  QUOR_SLOT(remove_ContentLoading);
  QUOR_SLOT(add_SourceChanged);
  QUOR_SLOT(remove_SourceChanged);
  QUOR_SLOT(add_HistoryChanged);
  QUOR_SLOT(remove_HistoryChanged);
  QUOR_SLOT(add_NavigationCompleted);
  QUOR_SLOT(remove_NavigationCompleted);
  // Frames' navigations come through the same handler as the document's own.
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                                EventRegistrationToken* token) = 0;
  QUOR_SLOT(remove_FrameNavigationStarting);
  QUOR_SLOT(add_FrameNavigationCompleted);
  QUOR_SLOT(remove_FrameNavigationCompleted);
  QUOR_SLOT(add_ScriptDialogOpening);
  QUOR_SLOT(remove_ScriptDialogOpening);
  virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler* handler,
                                                            EventRegistrationToken* token) = 0;
  QUOR_SLOT(remove_PermissionRequested);
  QUOR_SLOT(add_ProcessFailed);
  QUOR_SLOT(remove_ProcessFailed);
  // The completion handler may be null; it receives the id that removes the script.
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* completed) = 0;
  // Needs the id delivered to the completion handler above; a script added with a null handler
  // can't be removed this way.
  virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) = 0;
  // The completion handler may be null.
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, IUnknown* completed) = 0;
  QUOR_SLOT(CapturePreview);
  QUOR_SLOT(Reload);
  QUOR_SLOT(PostWebMessageAsJson);
  QUOR_SLOT(PostWebMessageAsString);
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;
  QUOR_SLOT(remove_WebMessageReceived);
  QUOR_SLOT(CallDevToolsProtocolMethod);
  QUOR_SLOT(get_BrowserProcessId);
  QUOR_SLOT(get_CanGoBack);
  QUOR_SLOT(get_CanGoForward);
  QUOR_SLOT(GoBack);
  QUOR_SLOT(GoForward);
  QUOR_SLOT(GetDevToolsProtocolEventReceiver);
  QUOR_SLOT(Stop);
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;
  QUOR_SLOT(remove_NewWindowRequested);
  QUOR_SLOT(add_DocumentTitleChanged);
  QUOR_SLOT(remove_DocumentTitleChanged);
  QUOR_SLOT(get_DocumentTitle);
  QUOR_SLOT(AddHostObjectToScript);
  QUOR_SLOT(RemoveHostObjectFromScript);
  QUOR_SLOT(OpenDevToolsWindow);
  virtual HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(
      ICoreWebView2ContainsFullScreenElementChangedEventHandler* handler, EventRegistrationToken* token) = 0;
  QUOR_SLOT(remove_ContainsFullScreenElementChanged);
  virtual HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL* contains) = 0;
};

struct ICoreWebView2Controller : IUnknown {
  QUOR_SLOT(get_IsVisible);
  QUOR_SLOT(put_IsVisible);
  QUOR_SLOT(get_Bounds);
  // The rectangle is in the parent window's client coordinates and isn't tracked by the view, so
  // it has to be set again whenever the parent is resized.
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  QUOR_SLOT(get_ZoomFactor);
  QUOR_SLOT(put_ZoomFactor);
  QUOR_SLOT(add_ZoomFactorChanged);
  QUOR_SLOT(remove_ZoomFactorChanged);
  QUOR_SLOT(SetBoundsAndZoomFactor);
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(MoveFocusReason reason) = 0;
  QUOR_SLOT(add_MoveFocusRequested);
  QUOR_SLOT(remove_MoveFocusRequested);
  QUOR_SLOT(add_GotFocus);
  QUOR_SLOT(remove_GotFocus);
  QUOR_SLOT(add_LostFocus);
  QUOR_SLOT(remove_LostFocus);
  QUOR_SLOT(add_AcceleratorKeyPressed);
  QUOR_SLOT(remove_AcceleratorKeyPressed);
  QUOR_SLOT(get_ParentWindow);
  QUOR_SLOT(put_ParentWindow);
  // To be called when the parent window moves, so that popups and other separately placed parts of
  // the view follow it.
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  // Shuts the view down explicitly, without waiting for the last reference to go; the controller
  // and its view are of no further use afterwards.
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) = 0;
};

// Creation is asynchronous: the returned HRESULT only says whether it started, and the controller
// or the error arrives later in the handler's Invoke.
struct ICoreWebView2Environment : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
};

#undef QUOR_SLOT

// Interface ids.
inline constexpr GUID kIIDSettings3{0xfdb5ab74, 0xaf33, 0x4854, {0x84, 0xf0, 0x0a, 0x63, 0x1d, 0xeb, 0x5e, 0xba}};
// Settings2 and Settings4 have no id here because they serve only as links in the inheritance
// chain and are not queried for.
inline constexpr GUID kIIDSettings5{0x183e7052, 0x1d03, 0x43a0, {0xab, 0x99, 0x98, 0xe0, 0x43, 0xb6, 0x6b, 0x39}};
inline constexpr GUID kIIDSettings6{0x11cb3acd, 0x9bc8, 0x43b8, {0x83, 0xbf, 0xf4, 0x07, 0x53, 0x71, 0x4f, 0x87}};
// This id and those below are bound by reference as template arguments of Handler, which requires
// objects with static storage. Pairing an interface with the wrong id would still compile, but
// QueryInterface would then refuse the right one.
inline constexpr GUID kIIDEnvironmentCompleted{
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
inline constexpr GUID kIIDControllerCompleted{
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
inline constexpr GUID kIIDWebMessageReceived{
    0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
inline constexpr GUID kIIDFullScreenChanged{
    0xe45d98b1, 0xafef, 0x45be, {0x8b, 0xaf, 0x6c, 0x77, 0x28, 0x86, 0x7f, 0x73}};
inline constexpr GUID kIIDPermissionRequested{
    0x15e1c6a3, 0xc72a, 0x4df3, {0x91, 0xd7, 0xd0, 0x97, 0xfb, 0xec, 0x6b, 0xfd}};
inline constexpr GUID kIIDNavigationStarting{
    0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
inline constexpr GUID kIIDNewWindowRequested{
    0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
inline constexpr GUID kIIDScriptAdded{0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};

// The loader's two entry points, looked up by name.
using GetVersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR browserFolder, LPWSTR* version);
using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(PCWSTR browserFolder, PCWSTR userDataFolder, IUnknown* options,
                                                     ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

// A handler object for one of the interfaces above: reference counted, answering for
// IUnknown and its own id, calling `fn` with Invoke's two arguments.
template <class Interface, const GUID& kIID, class A, class B>
class Handler final : public Interface {
 public:
  // Whatever fn captures lives until the last Release, so capturing a Ref to an object that holds
  // this handler makes a cycle. fn must not be empty, since Invoke calls it unchecked.
  explicit Handler(std::function<HRESULT(A, B)> fn) : fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, kIID)) {
      *out = static_cast<Interface*>(this);
      // The pointer handed out counts as a new reference, which the caller releases.
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    // COM requires the output to be null on failure, hence the assignment above.
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is kept in a local because refs_ no longer exists after the delete. The class
    // is final, so deleting through this is correct without a virtual destructor.
    LONG n = InterlockedDecrement(&refs_);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
  }
  // A and B must match the interface's Invoke exactly, or override fails to compile. The
  // callback's result goes back to the caller unchanged.
  HRESULT STDMETHODCALLTYPE Invoke(A a, B b) override { return fn_(a, b); }

 private:
  std::function<HRESULT(A, B)> fn_;
  // Starts at 1 for the creator. For example, new gives 1, a registration that calls AddRef makes
  // it 2, the creator's Release brings it to 1, and the final Release to 0 deletes the object.
  LONG refs_ = 1;
};

using EnvironmentCompleted = Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, kIIDEnvironmentCompleted,
                                     HRESULT, ICoreWebView2Environment*>;
using ControllerCompleted = Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, kIIDControllerCompleted,
                                    HRESULT, ICoreWebView2Controller*>;
using WebMessageReceived = Handler<ICoreWebView2WebMessageReceivedEventHandler, kIIDWebMessageReceived, ICoreWebView2*,
                                   ICoreWebView2WebMessageReceivedEventArgs*>;
using FullScreenChanged =
    Handler<ICoreWebView2ContainsFullScreenElementChangedEventHandler, kIIDFullScreenChanged, ICoreWebView2*, IUnknown*>;
using PermissionRequested = Handler<ICoreWebView2PermissionRequestedEventHandler, kIIDPermissionRequested,
                                    ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs*>;
using NavigationStarting = Handler<ICoreWebView2NavigationStartingEventHandler, kIIDNavigationStarting, ICoreWebView2*,
                                   ICoreWebView2NavigationStartingEventArgs*>;
using NewWindowRequested = Handler<ICoreWebView2NewWindowRequestedEventHandler, kIIDNewWindowRequested, ICoreWebView2*,
                                   ICoreWebView2NewWindowRequestedEventArgs*>;
using ScriptAdded = Handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, kIIDScriptAdded, HRESULT, LPCWSTR>;

// Owns one reference to a COM object.
template <class T>
class Ref {
 public:
  Ref() = default;
  // Takes over an existing reference without AddRef, which suits a freshly created Handler with
  // its count of 1.
  explicit Ref(T* p) : p_(p) {}
  // A copy would release the same reference twice. Deleting these also leaves no move operations,
  // so a Ref is passed on by reference or through get.
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }
  // p must bring a reference of its own, even when it equals the pointer already held, because the
  // old one is released first.
  void reset(T* p = nullptr) {
    if (p_) p_->Release();
    p_ = p;
  }
  // For output parameters. The callee overwrites p_ without looking at it, so the old reference is
  // dropped first; if the call fails without writing, the Ref stays null.
  T** put() {
    reset();
    return &p_;
  }
  // The result is borrowed: don't release it, and don't use it after the Ref is reset or
  // destroyed.
  T* get() const { return p_; }
  // Doesn't check for null, so test the Ref first.
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

}  // namespace quor::app::wv2

#pragma GCC diagnostic pop
