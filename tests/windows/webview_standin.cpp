// A stand-in for the web view runtime's loader (built as WebView2Loader.dll into its own
// folder), for the desktop app's test under Wine, which has no such runtime. It reports a
// runtime version and then fails to make the web view environment, through the app's own
// completion handler, so the app takes its "web view did not start" path.
#include <windows.h>
#include <unknwn.h>

#include "app/windows/webview2.h"

namespace wv2 = quor::app::wv2;

extern "C" {

__declspec(dllexport) HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
  static const wchar_t kVersion[] = L"0.0.0-standin";
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof kVersion));
  if (!out) return E_OUTOFMEMORY;
  CopyMemory(out, kVersion, sizeof kVersion);
  *version = out;
  return S_OK;
}

// The handler must answer for IUnknown and be reference counted as COM wants; the failure
// arrives through it as the real runtime reports one.
__declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR, PCWSTR, IUnknown*, wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  if (!handler) return E_POINTER;
  void* unknown = nullptr;
  if (FAILED(handler->QueryInterface(IID_IUnknown, &unknown)) || !unknown) return E_NOINTERFACE;
  static_cast<IUnknown*>(unknown)->Release();
  handler->AddRef();
  HRESULT hr = handler->Invoke(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), nullptr);
  handler->Release();
  return hr;
}

}  // extern "C"
