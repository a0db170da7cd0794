// Injected touch. The records are the 64-bit Windows POINTER_INFO, POINTER_TOUCH_INFO and
// POINTER_TYPE_INFO structures, byte for byte, so portable code builds every frame and
// tests check them on any system. Two engines take them: the synthetic pointer device and
// the older per-thread touch injection, whose context belongs to the thread that set it
// up; callers keep every call on one thread. A PC without a digitizer (every Linux
// display here) refuses them all, and touches then become mouse actions.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/error.h"

namespace quor::platform {

inline constexpr uint32_t kPointerTypeTouch = 2;

// Pointer flags of a frame's entries.
inline constexpr uint32_t kPointerNew = 0x00000001;
inline constexpr uint32_t kPointerInRange = 0x00000002;
inline constexpr uint32_t kPointerInContact = 0x00000004;
inline constexpr uint32_t kPointerDown = 0x00010000;
inline constexpr uint32_t kPointerUpdate = 0x00020000;
inline constexpr uint32_t kPointerUp = 0x00040000;

// Touch masks.
inline constexpr uint32_t kTouchMaskContactArea = 0x1;
inline constexpr uint32_t kTouchMaskOrientation = 0x2;
inline constexpr uint32_t kTouchMaskPressure = 0x4;

// Feedback modes of the per-thread engine.
inline constexpr uint32_t kTouchFeedbackDefault = 1;
inline constexpr uint32_t kTouchFeedbackIndirect = 2;
inline constexpr uint32_t kTouchFeedbackNone = 3;
// Contacts the engines are set up for.
inline constexpr uint32_t kMaxTouchContacts = 10;

struct PointPx {
  int32_t X = 0;
  int32_t Y = 0;
};
struct RectPx {
  int32_t Left = 0;
  int32_t Top = 0;
  int32_t Right = 0;
  int32_t Bottom = 0;
};

struct PointerInfo {
  uint32_t PointerType = 0;
  uint32_t PointerID = 0;
  uint32_t FrameID = 0;
  uint32_t PointerFlags = 0;
  uint64_t SourceDevice = 0;  // a handle
  uint64_t HwndTarget = 0;    // a handle
  PointPx PtPixelLocation;
  PointPx PtHimetricLocation;
  PointPx PtPixelLocationRaw;
  PointPx PtHimetricLocationRaw;
  uint32_t DwTime = 0;
  uint32_t HistoryCount = 0;
  int32_t InputData = 0;
  uint32_t DwKeyStates = 0;
  uint64_t PerformanceCount = 0;
  int32_t ButtonChangeType = 0;
  uint32_t pad0 = 0;
};
static_assert(sizeof(PointerInfo) == 96);

struct PointerTouchInfo {
  PointerInfo Info;
  uint32_t TouchFlags = 0;
  uint32_t TouchMask = 0;
  RectPx RcContact;
  RectPx RcContactRaw;
  uint32_t Orientation = 0;
  uint32_t Pressure = 0;
};
static_assert(sizeof(PointerTouchInfo) == 144);

// The synthetic device's record: the type, padding to the union, then the touch record.
struct PointerTypeInfo {
  uint32_t Type = kPointerTypeTouch;
  uint32_t pad0 = 0;
  PointerTouchInfo Touch;
};
static_assert(sizeof(PointerTypeInfo) == 152);

struct TouchStack {
  uint32_t digitizer = 0;   // SM_DIGITIZER's bits
  uint32_t maxTouches = 0;  // SM_MAXIMUMTOUCHES
};

// The system's touch engines. Every call comes from the one touch thread.
class TouchDevice {
 public:
  virtual ~TouchDevice() = default;
  // The per-thread engine for this thread, with a feedback mode.
  virtual Result<void> initTouchHere(uint32_t mode) = 0;
  virtual TouchStack touchStack() = 0;
  virtual bool hasSynthetic() = 0;
  virtual Result<void> injectClassic(std::span<const PointerTouchInfo> frame) = 0;
  virtual Result<void> createSynthDevice() = 0;
  virtual Result<void> injectSynth(std::span<const PointerTypeInfo> frame) = 0;
  virtual void destroySynthDevice() = 0;
};

// The system's engines, made once.
TouchDevice& systemTouch();

// Texts of the engines' refusals.
inline constexpr char kNoTouchInjection[] = "this Windows build has no touch injection";
inline constexpr char kNoDigitizer[] = "this machine has no touch digitizer, so Windows will not accept injected touch";
inline constexpr char kNoSynthetic[] = "this Windows build has no CreateSyntheticPointerDevice (needs 1809 or newer)";
inline constexpr char kNoSynthDevice[] = "no synthetic pointer device";

}  // namespace quor::platform
