// The Linux desktop: one desktop, "Default", on the X display named by DISPLAY. A display
// that opens counts as signed in, and unlocked unless logind says the active session on
// seat0 is locked (where there is no logind, it is not asked); one that does not open is
// unreadable.
#include "platform/desktop.h"

#include <unistd.h>

#include <mutex>
#include <optional>

#include <systemd/sd-bus.h>

#include "common/gofmt.h"
#include "common/strings.h"

// Last: Xlib defines macros (Bool, Status) that other headers use as names.
#include <X11/Xlib.h>

namespace quor::platform {
namespace {

constexpr std::string_view kOnlyDesktop = "Default";
constexpr std::string_view kOnlyStation = "WinSta0";
// Sessions are not numbered here; the one session is 0 for the whole machine.
constexpr uint32_t kOnlySession = 0;

using DisplayPtr = std::unique_ptr<Display, int (*)(Display*)>;

Result<void> displayOpens() {
  const char* name = std::getenv("DISPLAY");
  DisplayPtr d(XOpenDisplay(nullptr), XCloseDisplay);
  if (!d) return failf("XOpenDisplay(%q): cannot open the display", name ? name : "");
  return {};
}

// The lock hint of the session logind shows on seat0, when there is a logind to ask.
// The system bus is opened once; where there is none, the question is never asked again.
constexpr uint64_t kLogindTimeoutUsec = 200000;  // a reading runs four times a second
std::mutex logindMu;
sd_bus* logindBus = nullptr;
bool logindTried = false;

std::optional<LockState> logindLock() {
  std::lock_guard lk(logindMu);
  if (!logindTried) {
    logindTried = true;
    if (sd_bus_open_system(&logindBus) < 0) logindBus = nullptr;
    if (logindBus) sd_bus_set_method_call_timeout(logindBus, kLogindTimeoutUsec);
  }
  if (!logindBus) return std::nullopt;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::optional<LockState> out;
  const char* id = nullptr;
  const char* path = nullptr;
  if (sd_bus_get_property(logindBus, "org.freedesktop.login1", "/org/freedesktop/login1/seat/seat0",
                          "org.freedesktop.login1.Seat", "ActiveSession", &err, &reply, "(so)") >= 0 &&
      sd_bus_message_read(reply, "(so)", &id, &path) >= 0 && path && id && *id) {
    int locked = 0;
    sd_bus_error err2 = SD_BUS_ERROR_NULL;
    if (sd_bus_get_property_trivial(logindBus, "org.freedesktop.login1", path, "org.freedesktop.login1.Session",
                                    "LockedHint", &err2, 'b', &locked) >= 0) {
      out = locked ? LockState::Locked : LockState::Unlocked;
    }
    sd_bus_error_free(&err2);
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&err);
  return out;
}

class OnlyDesktop final : public DesktopHandle {
 public:
  const std::string& name() const override { return name_; }

 private:
  std::string name_{kOnlyDesktop};
};

}  // namespace

Result<uint32_t> consoleSession() {
  if (auto r = displayOpens(); !r) return fail("no session is attached to the screen");
  return kOnlySession;
}

Result<uint32_t> processSession() { return kOnlySession; }

Result<SessionFacts> sessionInfo(uint32_t) {
  if (auto r = displayOpens(); !r) return fail(r.error());
  return SessionFacts{logindLock().value_or(LockState::Unlocked), true};
}

Result<std::string> inputDesktopName() {
  if (auto r = displayOpens(); !r) return fail(r.error());
  return std::string(kOnlyDesktop);
}

Result<std::string> threadDesktopName() { return std::string(kOnlyDesktop); }
Result<std::string> processStationName() { return std::string(kOnlyStation); }
bool lockReversed() { return false; }

DesktopReading readDesktopState() {
  DesktopReading r;
  if (auto ok = displayOpens(); !ok) {
    r.err = ok.error().text();
    return r;
  }
  r.desktop = kOnlyDesktop;
  r.lock = logindLock().value_or(LockState::Unlocked);
  r.signedIn = true;
  return r;
}

Result<std::unique_ptr<DesktopHandle>> openInputDesktopHandle() {
  if (auto r = displayOpens(); !r) return fail(gofmt("OpenInputDesktop: %v", r.error()));
  return std::unique_ptr<DesktopHandle>(std::make_unique<OnlyDesktop>());
}

Result<void> setThreadDesktop(DesktopHandle&) { return {}; }

Result<Attached> attachToInteractiveStation(Attached* partial) {
  Attached a{std::string(kOnlyStation), {}};
  if (partial) *partial = a;
  auto name = inputDesktopName();
  if (!name) return fail(name.error());
  a.desktop = *name;
  return a;
}

Result<std::unique_ptr<Child>> startOnDesktop(const std::string& program, const std::vector<std::string>& args,
                                              const std::string& desktop, bool withStdin) {
  if (trimSpace(desktop).empty()) return fail("startOnDesktop: no desktop named");
  ChildOptions o;
  o.pipeStdin = withStdin;
  return startChild(program, args, o);
}

std::string foregroundWhat() { return "no window has it (the desktop is changing, or the focus is on another desktop)"; }

}  // namespace quor::platform
