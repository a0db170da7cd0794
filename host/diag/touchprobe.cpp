/*
 * Finds out whether injected touch really reaches a window, and tries other ways of injecting when
 * it does not. touchEffectCheck taps and drags in a test window and judges by what the window
 * counted, since an accepted call proves nothing about arrival. touchProbe runs that check on the
 * engine in use, then on the synthetic pointer device, then on the first accepted variant if
 * adoption is allowed, and stops at the first pass. It works on the live TouchService, so an
 * engine it switches to stays in use after a pass.
 */
#include "host/diag/touchprobe.h"

#include <thread>

#include "common/gofmt.h"
#include "platform/desktop.h"
#include "platform/cputime.h"

namespace quor::diag {

using namespace std::chrono_literals;

namespace {

// The test window and where it sits: centred across, a third of the way down.
constexpr int kWidth = 260, kHeight = 160;
// The contacts of the tap and the drag, and the drag's steps.
constexpr int64_t kTapContact = 90, kDragContact = 91;
// The values belong together: 100 + 6 * 10 = 160, so the lift happens where the last move ended,
// and all of it lies inside the window's width of 260.
constexpr int kDragStart = 100, kDragStep = 10, kDragMoves = 6, kDragEnd = 160;
// The trial point of the probe: a corner, not the middle.
constexpr double kCorner = 0.04;
// Between two variant rows.
constexpr auto kRowPause = 150ms;
// The digitizer bits the report names.
constexpr uint32_t kIntegratedTouch = 0x01, kExternalTouch = 0x02, kStackReady = 0x80;

constexpr char kPassed[] = "TOUCH TEST PASSED - taps and drags arrive as real touch\n";
constexpr char kFailed[] = "TOUCH TEST FAILED - Windows accepted the contacts but they did NOT arrive\n";

std::string outcome(const Result<void>& r) { return r ? std::string("ok") : r.error().text(); }

// Maps a pixel to 0..1 with the last pixel at exactly 1: on a width of 1920, pixel 1919 gives 1.0.
// A size of 0 or 1 gives 0 instead of dividing by zero or less.
double fraction(int px, int64_t size) { return size > 1 ? static_cast<double>(px) / static_cast<double>(size - 1) : 0; }

std::string engineName(input::TouchEngine e) {
  return e == input::TouchEngine::Synthetic ? kSyntheticEngineName : kClassicEngineName;
}

// Reports only what the call returned; whether the contact arrived is for effectBlock to say.
std::string accepted(const Result<void>& r) {
  return r ? std::string("accepted (return code only)\n") : gofmt("refused: %v\n", r.error());
}

// The effect check through the service, with its block of the report.
bool effectBlock(const TouchProbeHost& h, const std::string& label, std::string& out) {
  input::TouchService& t = *h.touch;
  platform::ScreenSize screen = h.screen().value_or(platform::ScreenSize{});
  // The engine is read at this moment, so after a switch the report names the new one.
  TouchEffect e = touchEffectCheck(engineName(t.facts().engine), screen,
                                   [&t](int64_t c, int64_t p, double x, double y) { return t.injectTouchPhase(c, p, x, y); },
                                   h.open);
  out += gofmt("\n%s\neffect check (a tap and a drag into a test window): %s\n", label, e.summary);
  out += e.passed ? kPassed : kFailed;
  return e.passed;
}

}  // namespace

bool touchEffectPassed(const platform::TouchCounts& afterTap, const platform::TouchCounts& afterDrag) {
  // The counts run on from the tap into the drag, so two presses and two lifts mean one of each
  // per gesture. The tap is also tested on its own snapshot, so that extra presses in the drag
  // can't stand in for it. Three of the six moves are enough.
  return afterTap.touchPresses >= 1 && afterDrag.touchPresses >= 2 && afterDrag.touchMoves >= 3 &&
         afterDrag.touchLifts >= 2;
}

TouchEffect touchEffectCheck(const std::string& engine, platform::ScreenSize screen, const InjectPhase& inject,
                             const OpenTouchWindow& open) {
  // On a 1920x1080 screen this is x = 960 - 130 = 830 and y = 360 - 80 = 280.
  const int x = static_cast<int>(screen.width) / 2 - kWidth / 2, y = static_cast<int>(screen.height) / 3 - kHeight / 2;
  auto win = open(kTouchTestTitle, x, y, kWidth, kHeight);
  if (!win) return {gofmt("engine %s; %v", engine, win.error()), false};
  platform::TouchTestWindow& w = **win;
  // Clears the counts once, before the tap; they are not cleared again before the drag, which
  // touchEffectPassed relies on.
  w.reset();
  w.pump(250ms);
  // Takes screen pixels and turns them into the fractions that inject expects. The phases used
  // below are 0 for down, 1 for move and 2 for lift.
  auto at = [&](int px, int py, int64_t contact, int64_t phase) {
    return inject(contact, phase, fraction(px, screen.width), fraction(py, screen.height));
  };
  const int cx = x + kWidth / 2, cy = y + kHeight / 2;

  Result<void> tapDown = at(cx, cy, kTapContact, 0);
  // The window sees its messages only while it is pumped, so the waits between the contacts have
  // to be pumps, not sleeps.
  w.pump(60ms);
  Result<void> tapUp = at(cx, cy, kTapContact, 2);
  w.pump(300ms);
  // Taken before the drag starts, so it holds the tap alone.
  const platform::TouchCounts afterTap = w.counts();

  Result<void> drag = at(x + kDragStart, cy, kDragContact, 0);
  // The first refused contact stops the moves, and its error is kept for the summary.
  for (int i = 1; drag && i <= kDragMoves; i++) {
    w.pump(16ms);
    drag = at(x + kDragStart + kDragStep * i, cy, kDragContact, 1);
  }
  w.pump(16ms);
  // Sent even when the drag was refused part way, so that the contact isn't left down.
  Result<void> lift = at(x + kDragEnd, cy, kDragContact, 2);
  // An earlier refusal is the more telling one, so the lift's result counts only if all went well
  // up to here.
  if (drag) drag = lift;
  w.pump(400ms);
  const platform::TouchCounts c = w.counts();

  TouchEffect out;
  out.summary = gofmt(
      "engine %s; tap: inject %s/%s, window saw %d touch press, %d click; drag: inject %s, window saw %d touch presses "
      "total, %d touch moves, %d touch lifts, %d non-touch presses",
      engine, outcome(tapDown), outcome(tapUp), afterTap.touchPresses, afterTap.clicks, outcome(drag), c.touchPresses,
      c.touchMoves, c.touchLifts, c.nonTouchPresses);
  // The inject results appear in the summary but have no part in the verdict.
  out.passed = touchEffectPassed(afterTap, c);
  return out;
}

std::string processFacts(bool hasSynthetic) {
  std::string out;
  auto session = platform::processSession();
  out += gofmt("  pid %d in Windows session %d\n", platform::ownPid(), session.value_or(0));
  auto screen = platform::primaryScreenSize().value_or(platform::ScreenSize{});
  out += gofmt("  primary %dx%d, virtual desktop %dx%d\n", screen.width, screen.height, screen.width, screen.height);
  out += hasSynthetic ? "  CreateSyntheticPointerDevice: present\n"
                      : "  CreateSyntheticPointerDevice: absent (Windows older than 1809)\n";
  return out;
}

// The host keeps a pointer and a reference to the service, which must therefore outlive it.
TouchProbeHost TouchProbeHost::standard(input::TouchService& touch) {
  TouchProbeHost h;
  h.touch = &touch;
  // noSynthetic holds the reason the device is unavailable, so an empty one means it is present.
  h.facts = [&touch] { return processFacts(!touch.facts().noSynthetic); };
  h.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return h;
}

TouchProbeResult touchProbe(const TouchProbeHost& h, bool adopt) {
  input::TouchService& t = *h.touch;
  TouchProbeResult r;
  std::string& out = r.text;
  const platform::TouchStack st = t.stack();
  out += gofmt("SM_DIGITIZER=0x%X  max touch points=%d\n", st.digitizer, st.maxTouches);
  // A digitizer value of 0x81, for example, prints true, false, true.
  out += gofmt("  integrated touch: %v\n  external touch:   %v\n  stack ready:      %v\n",
               (st.digitizer & kIntegratedTouch) != 0, (st.digitizer & kExternalTouch) != 0,
               (st.digitizer & kStackReady) != 0);

  const platform::ScreenSize screen = h.screen().value_or(platform::ScreenSize{});
  // On a 1920x1080 screen 4 percent is 76.8 and 43.2, cut to 76,43.
  const platform::PointPx corner{static_cast<int32_t>(kCorner * static_cast<double>(screen.width)),
                                 static_cast<int32_t>(kCorner * static_cast<double>(screen.height))};
  input::TouchService::Facts f = t.facts();
  // The classic engine could not start, so its variants aren't worth trying; the synthetic device
  // is the only choice left.
  if (f.initFailed && f.engine != input::TouchEngine::Synthetic) {
    out += gofmt("InjectTouchInput unavailable: %v\n", *f.initFailed);
    auto syn = t.trySynthetic(corner);
    if (!syn) {
      out += gofmt("CreateSyntheticPointerDevice refused: %v\n", syn.error());
      out += "The agent will keep turning taps into clicks on this machine.\n";
      return r;
    }
    // The switch has to come before effectBlock, which injects through whatever engine the service
    // is using.
    t.useEngine(input::TouchEngine::Synthetic);
    r.works = effectBlock(h, "CreateSyntheticPointerDevice accepted a contact", out);
    return r;
  }

  out += gofmt("engine in use: %s\n", engineName(f.engine));
  if (f.noSynthetic) out += gofmt("  synthetic pointer device unavailable: %v\n", *f.noSynthetic);
  if (h.facts) out += h.facts();
  // If touch already arrives, the probe ends here, before any of the trials below can disturb a
  // working engine.
  if (effectBlock(h, "the engine as shipped", out)) {
    r.works = true;
    return r;
  }

  out += gofmt("\nat %d,%d (a corner, not the middle)\n", corner.X, corner.Y);
  out += gofmt("  %-34s ", "runtime shape, context untouched") + accepted(t.tryActive(corner));

  out += "\nnow re-initialising per variant (a second init may itself be refused):\n";
  // Points into kTouchVariants, not at a copy, so it is still valid after the loop.
  const input::TouchVariant* firstAccepted = nullptr;
  for (const input::TouchVariant& v : input::kTouchVariants) {
    // The loop goes on after an acceptance so that the report has a row for every variant; only
    // the first accepted one is remembered.
    auto tried = t.tryVariant(v, corner);
    out += gofmt("  %-34s ", std::string(v.Name)) + accepted(tried);
    if (tried && !firstAccepted) firstAccepted = &v;
    if (h.sleep) h.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(kRowPause));
  }

  out += "\nCreateSyntheticPointerDevice (the Windows 10 1809 engine):\n";
  auto syn = t.trySynthetic(corner);
  if (!syn) {
    out += gofmt("  refused: %v\n", syn.error());
  } else {
    out += "  accepted (return code only)\n";
    // If the synthetic engine was already in use, its effect check has failed above, and repeating
    // it would tell nothing new.
    if (t.facts().engine != input::TouchEngine::Synthetic) {
      t.useEngine(input::TouchEngine::Synthetic);
      if (effectBlock(h, "switched to the synthetic pointer device", out)) {
        r.works = true;
        return r;
      }
    }
  }

  // Acceptance alone isn't enough: the adopted variant must also pass the effect check to count as
  // working. Without adopt the probe only reports it.
  if (firstAccepted && adopt) {
    t.adopt(*firstAccepted);
    if (effectBlock(h, gofmt("adopted %s", std::string(firstAccepted->Name)), out)) {
      r.works = true;
      return r;
    }
  }

  // Reached only when no effect check passed. It must come after the last trial, since the
  // variants and engine switches above changed the service's state.
  t.reinitActive();
  out += "\nNo form of injected touch arrives on this machine. Taps become clicks instead, so touch\n";
  out += "mode still works, the way it would on any machine without real touch.\n";
  return r;
}

}  // namespace quor::diag
