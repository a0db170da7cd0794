/*
 * Brings the process onto the interactive desktop, keeps a board informed of what that desktop
 * shows, and prints two one-shot reports about it. At start-up the station is joined first, then
 * the input thread starts, then a watcher is wired to the board through callbacks and ticked once
 * before its own thread takes over. The reports bypass the board and the watcher: they take a
 * fresh platform reading and turn it straight into a raw verdict.
 */
#include "host/desktop/sysmode.h"

#include "common/gofmt.h"
#include "common/log.h"
#include "common/strings.h"

namespace quor::desk {
namespace {

// Kept in lower case because the station name is lower-cased before the comparison; "WinSta0"
// matches, while a capital here would never match.
constexpr std::string_view kInteractiveStation = "winsta0";

std::string yesNo(bool b) { return b ? "yes" : "no"; }

}  // namespace

std::string_view verdictSentence(deskVerdict v) {
  switch (v) {
    case deskVerdict::Normal: return "the screen is shown and the phone can use it";
    case deskVerdict::Prompt: return "an admin prompt is up; it is shown and can be answered from the phone";
    case deskVerdict::Signin:
      return "the lock screen or the sign-in screen is up; it is shown, and someone allowed can sign in from the phone";
    default: return "nothing is shown and nothing is sent until someone unlocks it at the PC";
  }
}

void startSystemMode(DeskBoard& board, DeskInputThread& thread) {
  auto station = platform::processStationName();
  // A station name that cannot be read counts as being elsewhere, so attaching is tried then too.
  // A failed attach is only logged and the start goes on.
  if (!station || asciiLower(trimSpace(*station)) != kInteractiveStation) {
    platform::Attached reached;
    if (auto a = platform::attachToInteractiveStation(&reached)) {
      logPrintf("system mode: attached to the %q window station, input desktop %q", a->station, a->desktop);
    } else {
      logPrintf("system mode: could not reach the screen (station %q): %v -- nothing will be shown",
                station ? *station : std::string(), a.error());
    }
  }
  thread.start();

  // The callbacks hold the board by reference and run on the watcher's thread, so the board must
  // live as long as the process as well.
  auto* w = new deskWatcher();  // lives as long as the process
  w->read = [] { return platform::readDesktopState(); };
  w->publish = [&board](const deskState& s) { board.setDeskState(s); };
  w->onLeaving = [&board](const deskState& s) { board.notifyDeskLeaving(s); };
  w->onChange = [&board](const deskState& s) {
    logLine(changeLine(s));
    board.notifyDeskChange(s);
  };
  // The watcher's fields have no lock. This tick has to finish before the thread below starts, so
  // that only one thread at a time touches them.
  deskState s = w->tick();
  logPrintf("system mode: on. The screen is on %q (%s, session %s): %s", s.Desktop, verdictName(s.Verdict),
            platform::lockName(s.Lock), verdictSentence(s.Verdict));
  if (!s.Err.empty()) logPrintf("system mode: a reading failed (%s); anything unreadable counts as locked", s.Err);
  // Static because run takes it by reference on a detached thread that outlives this call.
  static Signal never;  // system mode is never turned off
  detachedThread("desk watcher", [w] { w->run(never); });
}

int desktopSelfTest(const PrintLine& print) {
  auto mine = platform::processSession();
  print(gofmt("my session:   %s", mine ? std::to_string(*mine) : mine.error().text()));
  platform::DesktopReading r = platform::readDesktopState();
  print(gofmt("input desktop: %s", r.desktop.empty() ? std::string("(could not read)") : platform::escapeArg(r.desktop)));
  auto thread = platform::threadDesktopName();
  print(gofmt("this thread:  %s", thread ? *thread : thread.error().text()));
  print(gofmt("session:      %s | signed in: %s", platform::lockName(r.lock), yesNo(r.signedIn)));
  print(gofmt("lock flags reversed on this Windows: %v", platform::lockReversed()));
  if (!r.err.empty()) print(gofmt("readings that failed: %s", r.err));
  // The raw verdict of this single reading, without the watcher's one-tick delay for a prompt or
  // its forgiveness of one unreadable reading.
  deskVerdict v = verdictFor(r.desktop, r.lock, r.signedIn);
  bool acts = input::allowsInput(v);
  print(gofmt("verdict:      %s | capture: %s | input: %s | clipboard/files: %s", verdictName(v), yesNo(acts),
              yesNo(acts), yesNo(v == deskVerdict::Normal)));
  if (v == deskVerdict::Prompt || v == deskVerdict::Signin) {
    print("              (only for a person allowed admin prompts and the lock screen)");
  }
  return v == deskVerdict::Locked || v == deskVerdict::Signin ? 1 : 0;
}

int attachSelfTest(const PrintLine& print) {
  auto mine = platform::processSession();
  print(gofmt("my session:   %s", mine ? std::to_string(*mine) : mine.error().text()));
  auto before = platform::processStationName();
  print(gofmt("station before: %s", before ? *before : before.error().text()));
  platform::Attached reached;
  auto a = platform::attachToInteractiveStation(&reached);
  // On failure the report falls back to what attaching left in reached, so a station can still be
  // printed when the desktop is missing.
  const platform::Attached& got = a ? *a : reached;
  print(gofmt("window station: %s", got.station.empty() ? std::string("(could not attach)") : got.station));
  print(gofmt("input desktop: %s", got.desktop.empty() ? std::string("(could not attach)") : got.desktop));
  if (!a) {
    print(gofmt("attach failed: %v", a.error()));
    return 1;
  }
  platform::DesktopReading r = platform::readDesktopState();
  print(gofmt("after attaching -- verdict: %s | desktop: %s | session: %s", verdictName(verdictFor(r.desktop, r.lock, r.signedIn)),
              r.desktop.empty() ? std::string("(unreadable)") : r.desktop, platform::lockName(r.lock)));
  return 0;
}

}  // namespace quor::desk
