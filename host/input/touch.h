// Real touch: the touch thread that owns the platform's touch engines, the contacts that
// are down, and whether real touch is on offer. The probe that may switch engines lives
// with the self-tests; this is what a session's touches go through.
//
// Threads: any thread calls injectTouchPhase, releaseAllTouch, noteTouchFailure and
// realTouch; the engine work runs on the one "touch" thread, started on first use, and
// the caller waits for it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/sync.h"
#include "host/input/seams.h"
#include "host/input/touchframe.h"
#include "platform/screen.h"
#include "platform/touch.h"

namespace quor::input {

class TouchService final : public TouchInjector {
 public:
  using ScreenNow = std::function<Result<platform::ScreenSize>()>;
  TouchService(platform::TouchDevice& device, ScreenNow screen, bool forcedOff);
  ~TouchService() override;

  Result<void> injectTouchPhase(int64_t contact, int64_t phase, double x, double y) override;
  int releaseAllTouch() override;
  int64_t noteTouchFailure() override { return ++failures_; }
  // Offered to the phone and the server: the synthetic engine, not switched off, no failure.
  bool realTouch();

  // ---- What the touch probe asks of the touch thread (each call runs there) ----
  struct Facts {
    std::optional<Error> initFailed;       // the per-thread engine's last initialisation
    TouchEngine engine = TouchEngine::Classic;
    std::optional<std::string> noSynthetic;  // why the synthetic engine is unavailable
  };
  Facts facts();
  platform::TouchStack stack();
  // One contact down and up at the point through the engine in use, shaped as now.
  Result<void> tryActive(platform::PointPx at);
  // Initialises the per-thread engine with the variant's mode, then one contact down and
  // up shaped by the variant.
  Result<void> tryVariant(const TouchVariant& v, platform::PointPx at);
  // The synthetic device (made when there is none) takes pointer 0 down (0x10006) and up,
  // shaped by the active variant.
  Result<void> trySynthetic(platform::PointPx at);
  void useEngine(TouchEngine e);
  // The variant becomes the active one, on the per-thread engine initialised with its mode.
  void adopt(const TouchVariant& v);
  // Initialises the per-thread engine again with the active variant's mode.
  void reinitActive();
  TouchVariant variant();

 private:
  // Runs fn on the touch thread and waits for it.
  template <class F>
  auto onTouchThread(F fn) -> decltype(fn());
  void start();
  Result<void> inject(const std::vector<platform::PointerTouchInfo>& frame);

  platform::TouchDevice& device_;
  ScreenNow screen_;
  const bool forcedOff_;
  std::atomic<int64_t> failures_{0};
  std::once_flag started_;
  std::unique_ptr<TaskQueue> thread_;
  // Touched only on the touch thread once started.
  std::optional<Error> initFailed_;
  TouchEngine engine_ = TouchEngine::Classic;
  bool synthMade_ = false;
  TouchFrames frames_;
  TouchVariant variant_ = kDefaultVariant;
};

}  // namespace quor::input
