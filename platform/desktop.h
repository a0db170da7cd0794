// Which desktop has input and whether the console session is locked or signed in, joining
// the interactive window station and input desktop, and starting a child on a named
// desktop. Windows: thin wrappers on the window-station, desktop and terminal-services
// calls, each failure wrapped in a text that begins with the failing call's name.
// Linux: one desktop, "Default", readable while the X display the agent runs on opens,
// unlocked and signed in; there is no window station to join.
//
// Threads: every reading opens and closes its own handles and may run on any thread.
// setThreadDesktop affects only the calling thread (the desk input thread).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/child.h"

namespace quor::platform {

// The lock state of the console session.
enum class LockState : int32_t { Unknown = 0, Locked = 1, Unlocked = 2 };
std::string_view lockName(LockState s);  // "unknown", "locked", "unlocked"

// The session flags the terminal services report, as a lock state; on Windows 6.1 the
// flags have the opposite meaning (reversed).
LockState lockFromSessionFlags(int32_t flags, bool reversed);

// One argument quoted by the Windows command-line rules (the C runtime splits it back):
// unchanged when it holds no blank, tab or double quote and is not empty.
std::string escapeArg(std::string_view a);
// The program and its arguments as one command line.
std::string commandLine(const std::string& program, const std::vector<std::string>& args);

// One reading: the input desktop's name (empty when it could not be read), the console
// session's lock state and whether someone is signed in to it, and every failure's text
// joined with "; " (empty when all worked).
struct DesktopReading {
  std::string desktop;
  LockState lock = LockState::Unknown;
  bool signedIn = false;
  std::string err;
};

// Joins failure texts with "; ".
std::string joinFailures(const std::vector<std::string>& failures);

struct SessionFacts {
  LockState lock = LockState::Unknown;
  bool signedIn = false;
};

// The session attached to the physical console; "no session is attached to the screen".
Result<uint32_t> consoleSession();
// This process's session.
Result<uint32_t> processSession();
Result<SessionFacts> sessionInfo(uint32_t session);
Result<std::string> inputDesktopName();
Result<std::string> threadDesktopName();
Result<std::string> processStationName();
DesktopReading readDesktopState();
// Computed once: the running Windows is 6.1, whose session flags are reversed.
bool lockReversed();

// An open desktop; closed when it goes.
class DesktopHandle {
 public:
  virtual ~DesktopHandle() = default;
  virtual const std::string& name() const = 0;
};
// Opens the input desktop for injecting (read objects, journal playback, write objects).
Result<std::unique_ptr<DesktopHandle>> openInputDesktopHandle();
// Puts the calling thread on the desktop (the handle must outlive the thread's stay).
Result<void> setThreadDesktop(DesktopHandle& d);

struct Attached {
  std::string station;
  std::string desktop;
};
// Makes "WinSta0" the process's window station and puts the calling thread on the input
// desktop; on failure the error carries what was reached in `partial`.
Result<Attached> attachToInteractiveStation(Attached* partial = nullptr);

// Starts program hidden on the named desktop (no window-station prefix), standard output
// to the null device, standard error piped, standard input piped when asked for.
// A blank desktop name fails before anything is opened.
Result<std::unique_ptr<Child>> startOnDesktop(const std::string& program, const std::vector<std::string>& args,
                                              const std::string& desktop, bool withStdin);

// The window that has the focus: "image (pid N, window class "C")", or why there is none.
std::string foregroundWhat();

}  // namespace quor::platform
