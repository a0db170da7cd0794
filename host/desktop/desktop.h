// The desk verdict: which desktop has input and what the phone may do there. Outside
// system mode it is always "normal". In system mode a watcher reads the desktop four
// times a second, turns each reading into a verdict (holding a prompt back for one tick
// and forgiving one unreadable reading), publishes it on a DeskBoard and tells
// subscribers when it changes. Capture, input, clipboard and files ask verdictNow.
//
// Threads: verdictNow, captureState, captureDesktop, deskNow and deskJobOK may be called
// from any thread and never wait for a tick (atomics, or a reader lock). setSystemMode is
// called once at start-up before anything reads the verdict. The watcher's tick runs on
// the watcher's own thread (and once on the start-up thread before that thread starts).
// Subscribers may be added and removed from any thread; leaving subscribers run on the
// watcher's thread before the new state is published, change subscribers each on a
// thread of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/sync.h"
#include "host/input/seams.h"
#include "platform/desktop.h"

namespace quor::desk {

using deskVerdict = input::DeskVerdict;
using lockState = platform::LockState;
using WallTime = std::chrono::system_clock::time_point;

// The tick period of the watcher.
inline constexpr std::chrono::milliseconds kWatchEvery{250};
// A published verdict older than this reads as "locked": the watcher has stopped.
inline constexpr std::chrono::seconds kStaleAfter{2};
// An input job that waited longer than this to run is dropped.
inline constexpr std::chrono::milliseconds kJobWaitLimit{1500};

// "normal", "prompt", "locked", "prompt-refused", "signin", "signin-refused"; any other value "locked".
std::string_view verdictName(deskVerdict v);

using deskReading = platform::DesktopReading;

struct deskState {
  deskVerdict Verdict = deskVerdict::Normal;
  std::string Desktop;
  lockState Lock = lockState::Unknown;
  bool SignedIn = false;
  std::string Err;  // empty when every reading worked
  WallTime At{};
  // The explanation in the change log line; empty for "normal".
  std::string why() const;
};

// The raw verdict of one reading.
deskVerdict verdictFor(std::string_view desktop, lockState lock, bool signedIn);

// Whether a queued input job may still run: (ok, reason).
std::pair<bool, std::string> deskJobOK(std::optional<SteadyClock::time_point> queuedAt, deskVerdict v,
                                       SteadyClock::time_point now);

// What the capture runner sends the phone as the screen state, and whether it may capture.
struct DeskCapture {
  std::string state;
  bool ok = false;
};

// Where the verdict is published (the process has one, currentDesk(); tests make their own).
class DeskBoard {
 public:
  struct Seams {
    std::function<WallTime()> now;          // default: the system clock
    std::function<bool()> promptsLive;      // default: the process's promptsLive flag
  };
  DeskBoard() : DeskBoard(Seams{}) {}
  explicit DeskBoard(Seams seams);
  DeskBoard(const DeskBoard&) = delete;
  DeskBoard& operator=(const DeskBoard&) = delete;

  void setSystemMode(bool on);
  bool systemMode() const { return systemMode_.load() == 1; }
  deskVerdict verdictNow() const;
  deskState deskNow() const;
  void setDeskState(deskState s);
  DeskCapture captureState() const;
  std::string captureDesktop() const;

  // Each returns the function that removes exactly that subscription.
  std::function<void()> onDeskLeaving(std::function<void(const deskState&)> fn);
  std::function<void()> onDeskChange(std::function<void(const deskState&)> fn);
  // Calls the leaving subscribers one after the other on the calling thread.
  void notifyDeskLeaving(const deskState& s);
  // Starts each change subscriber on a thread of its own.
  void notifyDeskChange(const deskState& s);

 private:
  using Subs = std::map<int64_t, std::function<void(const deskState&)>>;
  std::function<void()> subscribe(Subs& table, std::function<void(const deskState&)> fn);

  Seams seams_;
  mutable std::shared_mutex mu_;  // guards state_
  deskState state_;
  std::atomic<int32_t> systemMode_{0};
  std::atomic<int32_t> verdict_{0};
  std::atomic<int64_t> stampedAt_{0};  // nanoseconds since 1970 of the last publication; 0 none

  std::mutex subMu_;  // guards the two tables and the counter; never held while one runs
  Subs leaving_, change_;
  int64_t nextSub_ = 0;
};

// The process's board.
DeskBoard& currentDesk();

class deskWatcher {
 public:
  std::function<deskReading()> read;
  std::chrono::nanoseconds every = kWatchEvery;
  std::function<WallTime()> now = [] { return std::chrono::system_clock::now(); };
  std::function<void(const deskState&)> onChange;
  std::function<void(const deskState&)> publish;
  std::function<void(const deskState&)> onLeaving;

  // One reading turned into the state that is published.
  deskState tick();
  // Ticks every `every` until stop closes.
  void run(const Signal& stop);

  const deskState& state() const { return state_; }

 private:
  deskState state_;
  bool seen_ = false;
  int pending_ = 0;
  int promptHeld_ = 0;
};

// The change log line: "system mode: the screen is on ...".
std::string changeLine(const deskState& s);

}  // namespace quor::desk
