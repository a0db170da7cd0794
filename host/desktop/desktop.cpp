/*
 * Turns readings of the screen's current desktop into a verdict on whether input and capture may
 * go on. The watcher reads on a fixed beat, holds back doubtful readings, then calls onLeaving,
 * publish and onChange in that order. The board keeps the full state under mu_ and copies the
 * verdict and its time into atomics, so verdictNow takes no lock. Outside system mode the board
 * answers Normal.
 */
#include "host/desktop/desktop.h"

#include <thread>
#include <vector>

#include "common/duration.h"
#include "common/gofmt.h"
#include "common/strings.h"
#include "host/config/prompts.h"

namespace quor::desk {
namespace {

// A prompt is reported once it has been read on this many ticks in a row.
constexpr int kPromptConfirmTicks = 2;
// An unreadable reading after a good state counts once it has come this many times in a row.
constexpr int kUnreadableTicks = 2;

std::string cleanName(std::string_view name) { return asciiLower(trimSpace(name)); }

int64_t nanosOf(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string_view verdictName(deskVerdict v) {
  switch (v) {
    case deskVerdict::Normal: return "normal";
    case deskVerdict::Prompt: return "prompt";
    case deskVerdict::PromptRefused: return "prompt-refused";
    case deskVerdict::Signin: return "signin";
    case deskVerdict::SigninRefused: return "signin-refused";
    case deskVerdict::Locked: break;
  }
  // Also the answer for a value outside the enumeration.
  return "locked";
}

// The two desktops treat the lock differently: "default" becomes Signin only on an explicit
// Locked, while "winlogon" becomes Prompt only on an explicit Unlocked with someone signed in. Any
// other name, an empty one included, is Locked.
deskVerdict verdictFor(std::string_view desktop, lockState lock, bool signedIn) {
  std::string name = cleanName(desktop);
  if (name == "default") {
    if (!signedIn) return deskVerdict::Locked;
    return lock == lockState::Locked ? deskVerdict::Signin : deskVerdict::Normal;
  }
  if (name == "winlogon") {
    return signedIn && lock == lockState::Unlocked ? deskVerdict::Prompt : deskVerdict::Signin;
  }
  return deskVerdict::Locked;
}

std::string deskState::why() const {
  switch (Verdict) {
    case deskVerdict::Normal: return "";
    case deskVerdict::Prompt: return "Admin prompt -- answer it here";
    case deskVerdict::PromptRefused: return "Admin prompt at the PC -- you may not answer it";
    case deskVerdict::Signin:
      return SignedIn ? "Locked -- sign in here with the Windows PIN or password"
                      : "Nobody is signed in -- sign in here with the Windows PIN or password";
    case deskVerdict::SigninRefused: return "Locked at the PC -- you may not sign in from here";
    case deskVerdict::Locked: break;
  }
  if (!SignedIn) return "Nobody is signed in at the PC";
  if (!trimSpace(Desktop).empty()) return "Locked at the PC";
  return "The PC's screen cannot be read";
}

// Measured on the steady clock: a step of the wall clock neither ages a job nor keeps a stale one fresh.
std::pair<bool, std::string> deskJobOK(std::optional<SteadyClock::time_point> queuedAt, deskVerdict v,
                                       SteadyClock::time_point now) {
  // The verdict is tested first, so a job that is both late and refused reports the lock.
  if (!input::allowsInput(v)) return {false, "the PC is locked and system mode may not touch it"};
  // A job without a queue time never expires, and a wait of exactly the limit still passes.
  if (!queuedAt || now - *queuedAt <= kJobWaitLimit) return {true, ""};
  return {false, "it waited longer than " + formatDuration(kJobWaitLimit) + " to be injected"};
}

std::string changeLine(const deskState& s) {
  std::string failed = s.Err.empty() ? "" : " [" + s.Err + "]";
  return gofmt("system mode: the screen is on %q (%s, session %s, signed in %v) -- %s%s", s.Desktop,
               verdictName(s.Verdict), platform::lockName(s.Lock), s.SignedIn, s.why(), failed);
}

// --- the board ---

DeskBoard::DeskBoard(Seams seams) : seams_(std::move(seams)) {
  if (!seams_.now) seams_.now = [] { return std::chrono::system_clock::now(); };
  if (!seams_.promptsLive) seams_.promptsLive = [] { return promptsLive.load(); };
}

DeskBoard& currentDesk() {
  static DeskBoard board;
  return board;
}

void DeskBoard::setSystemMode(bool on) {
  std::unique_lock lk(mu_);
  systemMode_ = on ? 1 : 0;
  state_ = deskState{};
  if (on) {
    state_.Verdict = deskVerdict::Locked;
    state_.Err = "nothing has been read yet";
  }
  verdict_ = static_cast<int32_t>(state_.Verdict);
  // Zero means nothing has been published, so verdictNow answers Locked until the first
  // setDeskState.
  stampedAt_ = 0;
}

deskVerdict DeskBoard::verdictNow() const {
  if (!systemMode()) return deskVerdict::Normal;
  int64_t at = stampedAt_.load();
  // A verdict counts only while it is fresh: if publishing stops, the answer falls back to Locked
  // after kStaleAfter.
  if (at == 0 || nanosOf(seams_.now()) - at > std::chrono::nanoseconds(kStaleAfter).count()) {
    return deskVerdict::Locked;
  }
  auto v = static_cast<deskVerdict>(verdict_.load());
  // The refused forms are worked out on each call and not stored here, so a change of promptsLive
  // takes effect at once without a new reading.
  if (!seams_.promptsLive()) {
    if (v == deskVerdict::Prompt) return deskVerdict::PromptRefused;
    if (v == deskVerdict::Signin) return deskVerdict::SigninRefused;
  }
  return v;
}

deskState DeskBoard::deskNow() const {
  std::shared_lock lk(mu_);
  return state_;
}

void DeskBoard::setDeskState(deskState s) {
  // A state without a time is stamped now; its zero time would otherwise read as never published.
  if (s.At == WallTime{}) s.At = seams_.now();
  std::unique_lock lk(mu_);
  // The state and its two atomic copies change under one lock, so writers cannot mix their values.
  state_ = s;
  verdict_ = static_cast<int32_t>(s.Verdict);
  stampedAt_ = nanosOf(s.At);
}

DeskCapture DeskBoard::captureState() const {
  if (!systemMode()) return {"ok", true};
  switch (verdictNow()) {
    case deskVerdict::Normal: return {"ok", true};
    case deskVerdict::Prompt: return {"prompt", true};
    case deskVerdict::PromptRefused: return {"prompt-refused", false};
    case deskVerdict::Signin: return {"signin", true};
    case deskVerdict::SigninRefused: return {"signin-refused", false};
    case deskVerdict::Locked: break;
  }
  return {"locked", false};
}

std::string DeskBoard::captureDesktop() const {
  // Empty means there is no desktop to capture, or that system mode is off.
  if (!systemMode() || !input::allowsInput(verdictNow())) return "";
  std::shared_lock lk(mu_);
  return std::string(trimSpace(state_.Desktop));
}

std::function<void()> DeskBoard::subscribe(Subs& table, std::function<void(const deskState&)> fn) {
  std::lock_guard lk(subMu_);
  int64_t id = ++nextSub_;
  table[id] = std::move(fn);
  // The returned function refers to the board and its table, so the board must outlive it. Ids are
  // not reused, so calling it twice does no harm.
  return [this, &table, id] {
    std::lock_guard lk2(subMu_);
    table.erase(id);
  };
}

std::function<void()> DeskBoard::onDeskLeaving(std::function<void(const deskState&)> fn) {
  return subscribe(leaving_, std::move(fn));
}

std::function<void()> DeskBoard::onDeskChange(std::function<void(const deskState&)> fn) {
  return subscribe(change_, std::move(fn));
}

// Runs the subscribers on the calling thread and returns when the last is done. They are called
// from a copy, outside subMu_, so one may unsubscribe itself without a deadlock; one removed after
// the copy was made can still be called.
void DeskBoard::notifyDeskLeaving(const deskState& s) {
  std::vector<std::function<void(const deskState&)>> fns;
  {
    std::lock_guard lk(subMu_);
    for (auto& [id, fn] : leaving_) fns.push_back(fn);
  }
  for (auto& fn : fns) fn(s);
}

void DeskBoard::notifyDeskChange(const deskState& s) {
  std::vector<std::function<void(const deskState&)>> fns;
  {
    std::lock_guard lk(subMu_);
    for (auto& [id, fn] : change_) fns.push_back(fn);
  }
  // Each subscriber gets its own thread and its own copy of the state, so a slow one does not
  // delay the watcher; their order is not fixed.
  for (auto& fn : fns) detachedThread("desk change", [fn, s] { fn(s); });
}

// --- the watcher ---

deskState deskWatcher::tick() {
  deskReading r = read();
  deskVerdict v = verdictFor(r.desktop, r.lock, r.signedIn);
  WallTime at = now();
  const deskVerdict cur = state_.Verdict;

  // An unlocked reading on "winlogon" straight after Signin is still taken as the sign-in screen,
  // not as an admin prompt.
  if (v == deskVerdict::Prompt && cur == deskVerdict::Signin) v = deskVerdict::Signin;
  if (v == deskVerdict::Prompt && cur != deskVerdict::Prompt) {
    // From Normal, the first prompt reading raises the count to 1 and is published as Locked; the
    // second raises it to 2 and is published as Prompt.
    if (++promptHeld_ < kPromptConfirmTicks) v = deskVerdict::Locked;
  } else if (v != deskVerdict::Prompt) {
    promptHeld_ = 0;
  }

  // Covers a failed reading with no desktop name. The first one returns the old state unpublished,
  // so its time is not renewed; the second in a row goes through as Locked.
  if (v == deskVerdict::Locked && seen_ && cur != deskVerdict::Locked && !r.err.empty() && r.desktop.empty()) {
    if (++pending_ < kUnreadableTicks) return state_;
  } else {
    pending_ = 0;
  }

  // A move to another desktop counts as a change even when the verdict stays the same.
  bool changed = v != cur || (seen_ && cleanName(r.desktop) != cleanName(state_.Desktop));
  // Gets the old state before publish replaces it, and is skipped on the first reading, when there
  // is nothing to leave.
  if (changed && seen_ && onLeaving) onLeaving(state_);
  state_ = deskState{v, r.desktop, r.lock, r.signedIn, r.err, at};
  seen_ = true;
  if (publish) publish(state_);
  if (changed && onChange) onChange(state_);
  return state_;
}

void deskWatcher::run(const Signal& stop) {
  Deadline next = deadlineIn(every);
  while (!stop.waitUntil(next)) {
    tick();
    // Adding to the previous deadline keeps the beat even, whatever a tick costs within its
    // interval.
    next += every;
    if (next < SteadyClock::now()) next = deadlineIn(every);  // a slow tick does not make a burst
  }
}

}  // namespace quor::desk
