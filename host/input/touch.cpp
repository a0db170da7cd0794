/*
 * Calls that need an engine first make sure the touch thread runs, then post a job to it and block
 * on the result, so engine choice, contacts and device state need no lock. A session's touch goes
 * from fractions to a pixel, through TouchFrames to a whole frame, and on to the engine in use.
 * The synthetic device is made when first needed and dropped by releaseAllTouch, while the classic
 * engine is initialised at start. The try calls build their entries directly and leave the tracked
 * contacts alone.
 */
#include "host/input/touch.h"

#include <future>

namespace quor::input {

TouchService::TouchService(platform::TouchDevice& device, ScreenNow screen, bool forcedOff)
    : device_(device), screen_(std::move(screen)), forcedOff_(forcedOff) {}

TouchService::~TouchService() {
  // Stopped by hand because the members declared after thread_, which the jobs use, are destroyed
  // before it. The pointer is null if no call ever started the thread.
  if (thread_) thread_->stop();
}

// Because the caller blocks until fn has run, fn may capture the caller's locals by reference. It
// must not be called from a job already on the touch thread, which would then wait for itself. An
// exception thrown by fn comes out of get() in the caller.
template <class F>
auto TouchService::onTouchThread(F fn) -> decltype(fn()) {
  using R = decltype(fn());
  std::packaged_task<R()> job(std::move(fn));
  std::future<R> done = job.get_future();
  // A packaged_task can only be moved; the shared pointer makes the posted lambda copyable.
  auto shared = std::make_shared<std::packaged_task<R()>>(std::move(job));
  thread_->post([shared] { (*shared)(); });
  return done.get();
}

// Concurrent first callers wait here until the engine is chosen. A failed initialisation is kept
// in initFailed_ rather than returned, since the synthetic engine may not need it.
void TouchService::start() {
  std::call_once(started_, [this] {
    thread_ = std::make_unique<TaskQueue>("touch");
    onTouchThread([this] {
      if (auto r = device_.initTouchHere(variant_.InitMode); !r) initFailed_ = r.error();
      engine_ = chooseEngine(device_.hasSynthetic());
      return 0;
    });
  });
}

Result<void> TouchService::inject(const std::vector<platform::PointerTouchInfo>& frame) {
  // An empty frame, such as a move of a contact that is not down, succeeds without reaching the
  // device.
  if (frame.empty()) return {};
  if (engine_ == TouchEngine::Classic) return device_.injectClassic(frame);
  std::vector<platform::PointerTypeInfo> wrapped(frame.size());
  for (size_t i = 0; i < frame.size(); ++i) wrapped[i].Touch = frame[i];
  return device_.injectSynth(wrapped);
}

Result<void> TouchService::injectTouchPhase(int64_t contact, int64_t phase, double x, double y) {
  start();
  if (phase < 0 || phase > 2) return fail(kBadTouchPhase);
  auto screen = screen_();
  platform::PointPx at{};
  if (screen) at = {fractionToPixel(x, screen->width), fractionToPixel(y, screen->height)};
  return onTouchThread([&]() -> Result<void> {
    // A failed initialisation blocks session touches on the classic engine until a later one
    // succeeds and clears it.
    if (engine_ == TouchEngine::Classic && initFailed_) return fail(*initFailed_);
    if (engine_ == TouchEngine::Synthetic && !synthMade_) {
      if (auto r = device_.createSynthDevice(); !r) return r;
      synthMade_ = true;
    }
    if (auto old = frames_.where(contact); phase == 0 && old) {
      // A second down for a contact that is down (the phone's up went missing): the
      // system refuses a down for a pointer it has down, so the contact is lifted where
      // it was and put down anew.
      auto up = frames_.phase(contact, 2, *old, variant_);
      // The contact is already forgotten at this point, so if the lift fails the new down is not
      // sent, and the next down starts afresh.
      if (auto r = up ? inject(*up) : fail(up.error()); !r) return r;
    }
    auto frame = frames_.phase(contact, phase, at, variant_);
    if (!frame) return fail(frame.error());
    auto r = inject(*frame);
    // A contact the system did not take down must not ride along in later frames as
    // down: the system refuses a whole frame that moves a pointer it does not know.
    if (!r && phase == 0) frames_.forget(contact);
    return r;
  });
}

// The count is of contacts tracked as down, whether or not the system accepts their lift. The lift
// goes out before the synthetic device is destroyed; the next touch that needs the device makes a
// new one.
int TouchService::releaseAllTouch() {
  start();
  return onTouchThread([this] {
    auto frame = frames_.releaseAll(variant_);
    int n = static_cast<int>(frame.size());
    (void)inject(frame);
    if (synthMade_) {
      device_.destroySynthDevice();
      synthMade_ = false;
    }
    return n;
  });
}

bool TouchService::realTouch() {
  // Answers without starting the touch thread when touch is switched off.
  if (forcedOff_) return false;
  start();
  TouchEngine engine = onTouchThread([this] { return engine_; });
  return offerRealTouch(forcedOff_, engine, failures_.load());
}

// All facts are read in one job, so no other job can change them in between.
TouchService::Facts TouchService::facts() {
  start();
  return onTouchThread([this] {
    Facts f{initFailed_, engine_, std::nullopt};
    if (!device_.hasSynthetic()) f.noSynthetic = platform::kNoSynthetic;
    return f;
  });
}

platform::TouchStack TouchService::stack() {
  start();
  return onTouchThread([this] { return device_.touchStack(); });
}

namespace {

// One contact down and up, each its own frame.
template <class Inject>
Result<void> downUp(platform::PointPx at, uint32_t downFlags, const TouchVariant& v, Inject inject) {
  // If the down is refused, no up is sent.
  if (auto r = inject(touchEntry(0, at, downFlags, v)); !r) return r;
  return inject(touchEntry(0, at, kTouchUpFlags, v));
}

// The synthetic device's trial contact: down, in range, in contact.
constexpr uint32_t kTrialDown = 0x10006;

}  // namespace

Result<void> TouchService::tryActive(platform::PointPx at) {
  start();
  return onTouchThread([&]() -> Result<void> {
    if (engine_ == TouchEngine::Synthetic && !synthMade_) {
      if (auto r = device_.createSynthDevice(); !r) return r;
      synthMade_ = true;
    }
    return downUp(at, variant_.Down, variant_, [this](const platform::PointerTouchInfo& e) {
      return inject(std::vector<platform::PointerTouchInfo>{e});
    });
  });
}

// Goes straight to the classic engine whatever engine_ says, and leaves variant_ and engine_
// alone. The engine stays initialised with the mode of v, so reinitActive is needed to return to
// the active variant's mode.
Result<void> TouchService::tryVariant(const TouchVariant& v, platform::PointPx at) {
  start();
  return onTouchThread([&]() -> Result<void> {
    if (auto r = device_.initTouchHere(v.InitMode); !r) {
      initFailed_ = r.error();
      return r;
    }
    initFailed_.reset();
    return downUp(at, v.Down, v, [this](const platform::PointerTouchInfo& e) {
      return device_.injectClassic(std::span(&e, 1));
    });
  });
}

Result<void> TouchService::trySynthetic(platform::PointPx at) {
  start();
  return onTouchThread([&]() -> Result<void> {
    if (!synthMade_) {
      if (auto r = device_.createSynthDevice(); !r) return r;
      synthMade_ = true;
    }
    return downUp(at, kTrialDown, variant_, [this](const platform::PointerTouchInfo& e) {
      platform::PointerTypeInfo wrapped;
      wrapped.Touch = e;
      return device_.injectSynth(std::span(&wrapped, 1));
    });
  });
}

// Only switches the selector; it initialises neither engine.
void TouchService::useEngine(TouchEngine e) {
  start();
  onTouchThread([this, e] {
    engine_ = e;
    return 0;
  });
}

// The variant and the classic engine are set even when initialisation fails; injectTouchPhase then
// returns that error. Name is a string_view, so its characters must outlive their use here.
void TouchService::adopt(const TouchVariant& v) {
  start();
  onTouchThread([this, &v] {
    variant_ = v;
    engine_ = TouchEngine::Classic;
    if (auto r = device_.initTouchHere(v.InitMode); !r) initFailed_ = r.error();
    else initFailed_.reset();
    return 0;
  });
}

TouchVariant TouchService::variant() {
  start();
  return onTouchThread([this] { return variant_; });
}

void TouchService::reinitActive() {
  start();
  onTouchThread([this] {
    if (auto r = device_.initTouchHere(variant_.InitMode); !r) initFailed_ = r.error();
    else initFailed_.reset();
    return 0;
  });
}

}  // namespace quor::input
