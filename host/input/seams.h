// What the injector asks of the parts around it: whether the PC's desktop may be touched
// (the desk verdict), where the on-screen session notice is, real touch, and the thread
// that carries input onto the desktop that has it. Each has a default for a PC without
// those parts: input allowed, no notice, no touch, input sent from the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace quor::input {

// Which desktop has input and what the phone may do there. Outside system mode it is
// always Normal.
enum class DeskVerdict : int32_t {
  Normal = 0,         // the signed-in user's own desktop
  Prompt = 1,         // an elevation prompt the phone may answer
  Locked = 2,         // locked or unreadable
  PromptRefused = 3,  // an elevation prompt this phone may not answer
  Signin = 4,         // the lock or sign-in screen, and the phone may sign in
  SigninRefused = 5,  // the lock or sign-in screen, and this phone may not sign in
};

// The verdicts under which input is injected.
constexpr bool allowsInput(DeskVerdict v) {
  return v == DeskVerdict::Normal || v == DeskVerdict::Prompt || v == DeskVerdict::Signin;
}

// The verdict now; the default says Normal.
using VerdictNow = std::function<DeskVerdict()>;

// The session notice's tab in screen pixels: left and top inside, right and bottom outside.
struct NoticeRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};
// The rectangle while the notice is showing; nothing when it is not (the default).
using NoticeRectNow = std::function<std::optional<NoticeRect>()>;

// Real touch input.
class TouchInjector {
 public:
  virtual ~TouchInjector() = default;
  // One phase (0 down, 1 move, 2 up) of one contact at fractions of the primary screen.
  virtual Result<void> injectTouchPhase(int64_t contact, int64_t phase, double x, double y) = 0;
  // Lifts every contact that is down; returns how many.
  virtual int releaseAllTouch() = 0;
  // Counts one failed injection for the whole process; returns the new count.
  virtual int64_t noteTouchFailure() = 0;
};

// The touch of a PC that offers none: every injection fails, so touch goes to the mouse.
TouchInjector& noTouch();

// Runs one input job on the thread that injects into the desktop that has input; false
// when the job was not run. The default runs it on the caller.
using OnDeskInputThread = std::function<bool(const std::function<void()>& job)>;
// Told, on that thread, how many of a batch the system accepted (accepted, requested, why not).
using NotePromptInput = std::function<void(uint32_t accepted, uint32_t requested, const std::optional<Error>& err)>;

}  // namespace quor::input
