/*
 * Decides for each checked message whether it may reach the PC, and remembers what is held down
 * until it is released. Apply holds mu_ while a message passes the desktop verdict, the asking
 * flag and the notice test in that order, then is either logged in a dry run or dispatched to
 * InputSender or the touch injector. Presses are recorded in buttons_, keys_ and touches_, which
 * releaseAll later walks under the same lock. The counters are atomic because Reject and
 * ReleaseAll change them without that lock.
 */
#include "host/input/input.h"

#include <cmath>

#include "common/log.h"

namespace quor::input {
namespace {

// Throttling periods of the counters' log lines.
constexpr int64_t kRejectLogEvery = 100;
constexpr int64_t kLockedLogEvery = 50;
constexpr int64_t kKeptOffLogEvery = 20;
constexpr int64_t kTouchFailLogEvery = 50;

// Adds one; true when the new total is to be logged (the first, then every period-th).
bool countAndLog(std::atomic<int64_t>& counter, int64_t period, int64_t& total) {
  // The total comes from the increment itself, so two threads cannot log the same one. With a
  // period of 100 the logged totals are 1, 100, 200 and so on.
  total = ++counter;
  return total == 1 || total % period == 0;
}

bool validButton(int64_t b) { return b >= 0 && b <= 2; }

// Refuses each touch phase, which makes applyTouch fall back to the mouse. The failure count
// belongs to the one object noTouch() returns, so injectors without touch share it.
class NoTouch final : public TouchInjector {
 public:
  Result<void> injectTouchPhase(int64_t, int64_t, double, double) override {
    return fail("touch injection is not available on this PC");
  }
  int releaseAllTouch() override { return 0; }
  int64_t noteTouchFailure() override { return ++failures_; }

 private:
  std::atomic<int64_t> failures_{0};
};

}  // namespace

TouchInjector& noTouch() {
  static NoTouch none;
  return none;
}

Injector::Injector(bool dry, InputSender& sender, Seams seams) : dry_(dry), sender_(sender), seams_(std::move(seams)) {
  if (!seams_.verdictNow) seams_.verdictNow = [] { return DeskVerdict::Normal; };
  if (!seams_.noticeRect) seams_.noticeRect = [] { return std::optional<NoticeRect>(); };
  if (!seams_.touch) seams_.touch = &noTouch();
}

void Injector::Reject() {
  int64_t n = 0;
  if (countAndLog(rejected_, kRejectLogEvery, n)) logPrintf("input: rejected %d malformed message(s)", n);
}

void Injector::heldWhileLocked() {
  int64_t n = 0;
  if (countAndLog(lockedOut_, kLockedLogEvery, n)) {
    logPrintf("input: held back %d message(s) -- the PC is locked and system mode may not touch it", n);
  }
}

void Injector::keptOff() {
  int64_t n = 0;
  if (countAndLog(noticeKept_, kKeptOffLogEvery, n)) {
    logPrintf("input: a remote press on the session notice was not delivered (%d so far)", n);
  }
}

void Injector::Apply(const InputMsg& m) {
  std::lock_guard lock(mu_);
  // Read once and handed to dispatch, so one message is judged by a single verdict throughout.
  DeskVerdict verdict = seams_.verdictNow();
  if (!allowsInput(verdict)) {
    heldWhileLocked();
    return;
  }
  if (asking) {
    keptOff();
    return;
  }
  // Also counts presses that onNotice goes on to swallow, but not messages stopped above.
  ok_++;
  if (onNotice(m)) return;
  if (dry_) {
    logPrintf("input(dry): %s", describe(m));
    if (m.T == "b" && validButton(m.B)) {
      buttons_[m.B] = m.D == 1;
    } else if (m.T == "k") {
      if (m.D == 1) {
        keys_.insert(m.VK);
      } else {
        keys_.erase(m.VK);
      }
    } else if (m.T == "tp") {
      trackTouch(m.I, m.Ph);
    }
    return;
  }
  dispatch(m, verdict);
}

void Injector::dispatch(const InputMsg& m, DeskVerdict verdict) {
  if (m.T == "m") {
    sender_.injectMove(m.X, m.Y);
  } else if (m.T == "w") {
    sender_.injectWheel(m.DX, m.DY);
  } else if (m.T == "b") {
    if (!validButton(m.B)) return;
    // Recorded before sending, so releaseAll lets go of the button even if this press failed to
    // arrive.
    buttons_[m.B] = m.D == 1;
    sender_.injectButton(m.B, m.D == 1);
  } else if (m.T == "k") {
    if (m.D == 1) {
      keys_.insert(m.VK);
    } else {
      keys_.erase(m.VK);
    }
    sender_.injectKey(m.VK, m.D == 1);
  } else if (m.T == "tp") {
    applyTouch(m, verdict);
  } else if (m.T == "txt") {
    sender_.injectText(m.S);
  }
}

// On a prompt or the sign-in screen touch goes as the mouse; a failed touch injection
// falls back to the mouse for that message.
void Injector::applyTouch(const InputMsg& m, DeskVerdict verdict) {
  trackTouch(m.I, m.Ph);
  if (verdict != DeskVerdict::Normal) {
    touchAsMouse(m);
    return;
  }
  auto injected = seams_.touch->injectTouchPhase(m.I, m.Ph, m.X, m.Y);
  if (injected) return;
  int64_t n = seams_.touch->noteTouchFailure();
  if (n == 1 || n % kTouchFailLogEvery == 0) {
    logPrintf("touch: %v -- falling back to mouse (%d so far)", injected.error(), n);
  }
  touchAsMouse(m);
}

void Injector::trackTouch(int64_t contact, int64_t phase) {
  if (phase == 2) {
    touches_.erase(contact);
  } else {
    touches_.insert(contact);
  }
}

void Injector::touchAsMouse(const InputMsg& m) {
  sender_.injectMove(m.X, m.Y);
  if (m.Ph == 0) {
    buttons_[0] = true;
    sender_.injectButton(0, true);
  } else if (m.Ph == 2 && buttons_[0]) {
    // A contact that began as real touch has no mouse press to end, hence the check that button 0
    // is down.
    buttons_[0] = false;
    sender_.injectButton(0, false);
  }
}

bool Injector::noticeAt(double x, double y) {
  std::optional<NoticeRect> r = seams_.noticeRect();
  if (!r) return false;
  platform::ScreenSize s = sender_.screenSize();
  if (s.width == 0 || s.height == 0) return false;
  // Rounds to the nearest pixel of 0 to width - 1: x = 0.5 on a 1920 wide screen gives 959.5 +
  // 0.5, so 960. The rectangle's right and bottom edges lie outside it.
  double px = std::trunc(x * (s.width - 1) + 0.5);
  double py = std::trunc(y * (s.height - 1) + 0.5);
  return px >= r->left && px < r->right && py >= r->top && py < r->bottom;
}

// Keeps a press that lands on the notice (and its release) from being delivered.
// Returns true when the message is consumed.
bool Injector::onNotice(const InputMsg& m) {
  if (m.T == "m") {
    // Button messages carry no position, so the last move is kept for their test.
    lastX_ = m.X, lastY_ = m.Y;
    return false;
  }
  if (m.T == "b" && validButton(m.B)) {
    if (m.D == 1) {
      if (!noticeAt(lastX_, lastY_)) return false;
      noticeHeld_[m.B] = true;
      keptOff();
      return true;
    }
    // A release follows its press, wherever the pointer is by then: swallowed if the press was,
    // delivered otherwise.
    if (!noticeHeld_[m.B]) return false;
    noticeHeld_[m.B] = false;
    return true;
  }
  if (m.T == "tp") {
    if (m.Ph == 0) {
      if (!noticeAt(m.X, m.Y)) return false;
      noticeTouch_.insert(m.I);
      keptOff();
      return true;
    }
    // A contact that began on the notice stays swallowed after sliding off it, up to and including
    // its phase 2.
    if (!noticeTouch_.contains(m.I)) return false;
    if (m.Ph == 2) noticeTouch_.erase(m.I);
    return true;
  }
  return false;
}

void Injector::ReleaseAll() {
  // When refused, the held state is kept, so a later call can still release it.
  if (!allowsInput(seams_.verdictNow())) {
    heldWhileLocked();
    return;
  }
  releaseAll();
}

void Injector::releaseAll() {
  std::lock_guard lock(mu_);
  noticeHeld_ = {};
  noticeTouch_.clear();
  int count = 0;
  for (int64_t b = 0; b < 3; b++) {
    if (!buttons_[b]) continue;
    if (!dry_) sender_.injectButton(b, false);
    buttons_[b] = false;
    count++;
  }
  for (int64_t vk : keys_) {
    if (!dry_) sender_.injectKey(vk, false);
    count++;
  }
  keys_.clear();
  if (!touches_.empty()) {
    touches_.clear();
    if (!dry_) count += seams_.touch->releaseAllTouch();
  }
  if (count > 0) logPrintf("input: released %d held key(s)/button(s)/contact(s)", count);
}

}  // namespace quor::input
