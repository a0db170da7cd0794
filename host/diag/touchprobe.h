// The touch probe ("probe-touch" from the server, "-touchtest" on the command line): what
// the machine says about touch, which engine is in use, whether a tap and a drag injected
// into a small test window arrive there as real touch, and, when not, which other engine
// or contact shape the system accepts. The server's probe may adopt what works for the
// rest of the process; the command-line test only reports.
//
// Threads: touchProbe blocks its caller, which owns and pumps the test window; every
// injection runs on the touch thread of the TouchService.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "host/input/touch.h"
#include "platform/screen.h"
#include "platform/testwindow.h"

namespace quor::diag {

inline constexpr char kTouchTestTitle[] = "Halvoran touch check - closes by itself";
inline constexpr char kSyntheticEngineName[] = "CreateSyntheticPointerDevice (Windows 10 1809 engine)";
inline constexpr char kClassicEngineName[] = "InjectTouchInput (Windows 8 per-thread context)";

using OpenTouchWindow = std::function<Result<std::unique_ptr<platform::TouchTestWindow>>(const std::string& title, int x,
                                                                                         int y, int w, int h)>;
// One contact's phase (0 down, 1 move, 2 up) at fractions of the primary screen.
using InjectPhase = std::function<Result<void>(int64_t contact, int64_t phase, double x, double y)>;

struct TouchEffect {
  std::string summary;
  bool passed = false;
};

// The tap and the drag into the test window, and what the window counted. Passed when the
// tap gave a touch press and, after the drag, there were at least 2 touch presses, 3 touch
// moves and 2 touch lifts.
TouchEffect touchEffectCheck(const std::string& engineName, platform::ScreenSize screen, const InjectPhase& inject,
                             const OpenTouchWindow& open);

// The pass rule on the window's counts after the tap and after the drag.
bool touchEffectPassed(const platform::TouchCounts& afterTap, const platform::TouchCounts& afterDrag);

struct TouchProbeHost {
  input::TouchService* touch = nullptr;
  std::function<Result<platform::ScreenSize>()> screen = platform::primaryScreenSize;
  OpenTouchWindow open = platform::openTouchTestWindow;
  std::function<std::string()> facts;  // the process facts ("  pid ..." lines)
  std::function<void(std::chrono::milliseconds)> sleep;
  static TouchProbeHost standard(input::TouchService& touch);
};

struct TouchProbeResult {
  std::string text;
  bool works = false;  // real touch arrived
};

TouchProbeResult touchProbe(const TouchProbeHost& host, bool adopt);

// "  pid %d in Windows session %d\n", "  primary %dx%d, virtual desktop %dx%d\n" and
// whether the synthetic pointer device is there.
std::string processFacts(bool hasSynthetic);

}  // namespace quor::diag
