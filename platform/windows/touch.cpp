// Injected touch on Windows: the per-thread touch injection (InitializeTouchInjection,
// InjectTouchInput) and the synthetic pointer device (Windows 10 1809 and later). Every
// function is looked up at run time, so one program runs on every Windows; the records
// portable code built are handed over unchanged (their layout is the system's).
#include <windows.h>

#include "platform/touch.h"
#include "platform/windows/wide.h"

namespace quor::platform {
namespace {

using InitializeTouchInjectionFn = BOOL(WINAPI*)(UINT32, DWORD);
using InjectTouchInputFn = BOOL(WINAPI*)(UINT32, const void*);
using CreateSyntheticPointerDeviceFn = HANDLE(WINAPI*)(DWORD, ULONG, DWORD);
using InjectSyntheticPointerInputFn = BOOL(WINAPI*)(HANDLE, const void*, UINT32);
using DestroySyntheticPointerDeviceFn = void(WINAPI*)(HANDLE);

// Null when this Windows lacks the function; the methods below test for that. The library
// reference is kept, so the pointers stay valid.
template <class F>
F user32(const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(LoadLibraryW(L"user32.dll"), name)));
}

// Two separate routes. The classic one needs initTouchHere before injectClassic; the synthetic one
// needs createSynthDevice before injectSynth and ends with destroySynthDevice. device_ has no
// lock, so calls on the synthetic route must not overlap.
class WinTouch final : public TouchDevice {
 public:
  Result<void> initTouchHere(uint32_t mode) override {
    if (!init_) return fail(kNoTouchInjection);
    // Zero means the system reports no digitizer; checking first gives that reason instead of a
    // general system error.
    if (GetSystemMetrics(SM_DIGITIZER) == 0) return fail(kNoDigitizer);
    if (!init_(kMaxTouchContacts, mode)) return fail(gofmtError("InitializeTouchInjection"));
    return {};
  }
  TouchStack touchStack() override {
    return {static_cast<uint32_t>(GetSystemMetrics(SM_DIGITIZER)),
            static_cast<uint32_t>(GetSystemMetrics(SM_MAXIMUMTOUCHES))};
  }
  // Tells whether the API exists; no device is created to find out.
  bool hasSynthetic() override { return create_ != nullptr; }
  Result<void> injectClassic(std::span<const PointerTouchInfo> frame) override {
    if (!inject_) return fail(kNoTouchInjection);
    if (!inject_(static_cast<UINT32>(frame.size()), frame.data())) return fail(gofmtError("InjectTouchInput"));
    return {};
  }
  Result<void> createSynthDevice() override {
    if (!create_) return fail(kNoSynthetic);
    // A repeated call keeps the device that is already there and succeeds.
    if (device_) return {};
    device_ = create_(kPointerTypeTouch, kMaxTouchContacts, kTouchFeedbackIndirect);
    // device_ is still null here, so injectSynth refuses and a later createSynthDevice tries
    // again.
    if (!device_) return fail(gofmtError("CreateSyntheticPointerDevice"));
    return {};
  }
  Result<void> injectSynth(std::span<const PointerTypeInfo> frame) override {
    if (!device_) return fail(kNoSynthDevice);
    if (!injectSynth_(device_, frame.data(), static_cast<UINT32>(frame.size())))
      return fail(gofmtError("InjectSyntheticPointerInput"));
    return {};
  }
  void destroySynthDevice() override {
    if (device_ && destroy_) destroy_(device_);
    // Makes a second destroy do nothing and lets createSynthDevice build a new device.
    device_ = nullptr;
  }

 private:
  // "<function>: <the system's text>".
  static std::string gofmtError(const char* fn) { return std::string(fn) + ": " + win::systemMessage(GetLastError()); }

  // These lookups run while the object is built, so once per process, on the first systemTouch()
  // call.
  InitializeTouchInjectionFn init_ = user32<InitializeTouchInjectionFn>("InitializeTouchInjection");
  InjectTouchInputFn inject_ = user32<InjectTouchInputFn>("InjectTouchInput");
  CreateSyntheticPointerDeviceFn create_ = user32<CreateSyntheticPointerDeviceFn>("CreateSyntheticPointerDevice");
  InjectSyntheticPointerInputFn injectSynth_ = user32<InjectSyntheticPointerInputFn>("InjectSyntheticPointerInput");
  DestroySyntheticPointerDeviceFn destroy_ = user32<DestroySyntheticPointerDeviceFn>("DestroySyntheticPointerDevice");
  HANDLE device_ = nullptr;
};

}  // namespace

// Every caller shares this one object, and with it the single synthetic device. The language
// builds it once, even when threads make the first call together.
TouchDevice& systemTouch() {
  static WinTouch t;
  return t;
}

}  // namespace quor::platform
