// The session's injector: applies the phone's checked input messages to the PC, keeps
// track of what the phone holds down so all of it can be released, keeps input off while
// the desktop may not be touched or a question is on the PC's screen, and keeps remote
// presses off the session notice.
//
// Wiring one message: parseInput(bytes); on error Reject(); "q" and "bye" are the
// session's own; every other kind goes to Apply.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>

#include "host/config/asking.h"
#include "host/input/inject.h"
#include "host/input/inputmsg.h"
#include "host/input/seams.h"

namespace quor::input {

class Injector {
 public:
  struct Seams {
    VerdictNow verdictNow;        // default: Normal
    NoticeRectNow noticeRect;     // default: no notice
    TouchInjector* touch = nullptr;  // default: noTouch()
  };

  Injector(bool dry, InputSender& sender) : Injector(dry, sender, Seams{}) {}
  Injector(bool dry, InputSender& sender, Seams seams);
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

  // Applies one checked message.
  void Apply(const InputMsg& m);
  // Counts one malformed message.
  void Reject();
  // Releases everything the phone holds, when the desktop allows input.
  void ReleaseAll();

  int64_t ok() const { return ok_; }
  int64_t rejected() const { return rejected_; }
  int64_t noticeKept() const { return noticeKept_; }
  int64_t lockedOut() const { return lockedOut_; }

 private:
  void releaseAll();
  void dispatch(const InputMsg& m, DeskVerdict verdict);
  void applyTouch(const InputMsg& m, DeskVerdict verdict);
  void touchAsMouse(const InputMsg& m);
  bool onNotice(const InputMsg& m);
  bool noticeAt(double x, double y);
  void trackTouch(int64_t contact, int64_t phase);
  void keptOff();
  void heldWhileLocked();

  const bool dry_;
  InputSender& sender_;
  Seams seams_;

  std::mutex mu_;  // serialises Apply and releaseAll
  std::array<bool, 3> buttons_{};
  std::set<int64_t> keys_;
  std::set<int64_t> touches_;
  double lastX_ = 0, lastY_ = 0;
  std::array<bool, 3> noticeHeld_{};
  std::set<int64_t> noticeTouch_;

  std::atomic<int64_t> ok_{0};
  std::atomic<int64_t> rejected_{0};
  std::atomic<int64_t> noticeKept_{0};
  std::atomic<int64_t> lockedOut_{0};
};

}  // namespace quor::input
