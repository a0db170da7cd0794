// The session's lock state from logind on Linux: a bus of the test's own (dbus-daemon)
// stands in for the system bus, and a small stand-in for logind on it answers seat0's
// active session and that session's lock hint. Its own program: the agent opens the
// system bus once per process.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <systemd/sd-bus.h>

#include "host/desktop/desktop.h"
#include "platform/desktop.h"
#include "tests/fakes/subprocess.h"
#include "tests/fakes/xvfb.h"

// Last: Xlib defines macros (Bool, Status) that other headers use as names.
#include <X11/Xlib.h>

namespace quor {
namespace {

using namespace std::chrono_literals;

std::atomic<int> lockedHint{0};

int activeSession(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "(so)", "c1", "/org/freedesktop/login1/session/c1");
}
int lockedHintProperty(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "b", lockedHint.load());
}

const sd_bus_vtable kSeat[] = {SD_BUS_VTABLE_START(0), SD_BUS_PROPERTY("ActiveSession", "(so)", activeSession, 0, 0),
                               SD_BUS_VTABLE_END};
const sd_bus_vtable kSession[] = {SD_BUS_VTABLE_START(0),
                                  SD_BUS_PROPERTY("LockedHint", "b", lockedHintProperty, 0, 0), SD_BUS_VTABLE_END};

// A stand-in for logind on the bus at `address`, served from a thread of its own.
class FakeLogind {
 public:
  explicit FakeLogind(const std::string& address) {
    ok_ = sd_bus_new(&bus_) >= 0 && sd_bus_set_address(bus_, address.c_str()) >= 0 &&
          sd_bus_set_bus_client(bus_, 1) >= 0 && sd_bus_start(bus_) >= 0 &&
          sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1/seat/seat0", "org.freedesktop.login1.Seat",
                                   kSeat, nullptr) >= 0 &&
          sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1/session/c1",
                                   "org.freedesktop.login1.Session", kSession, nullptr) >= 0 &&
          sd_bus_request_name(bus_, "org.freedesktop.login1", 0) >= 0;
    if (ok_) serve_ = std::thread([this] {
      while (!stop_) {
        if (sd_bus_process(bus_, nullptr) > 0) continue;
        sd_bus_wait(bus_, 50000);
      }
    });
  }
  ~FakeLogind() {
    stop_ = true;
    if (serve_.joinable()) serve_.join();
    sd_bus_flush_close_unref(bus_);
  }
  bool ok() const { return ok_; }

 private:
  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread serve_;
};

TEST(DesktopLogind, TheActiveSessionsLockHintIsTheLockState) {
  auto xvfbProgram = testing::findProgram("Xvfb");
  ASSERT_TRUE(xvfbProgram) << "Xvfb is not installed (scripts/deps installs it)";
  auto daemon = testing::findProgram("dbus-daemon");
  ASSERT_TRUE(daemon) << "dbus-daemon is not installed (scripts/deps installs it)";
  testing::Xvfb x(*xvfbProgram, 320, 240);
  ASSERT_FALSE(x.display().empty()) << x.output();
  std::unique_ptr<Display, int (*)(Display*)> desktopClient(XOpenDisplay(x.display().c_str()), XCloseDisplay);
  ASSERT_TRUE(desktopClient);
  ::setenv("DISPLAY", x.display().c_str(), 1);

  testing::Subprocess bus({*daemon, "--session", "--nofork", "--print-address"});
  ASSERT_TRUE(bus.waitForOutput("\n", 10s)) << bus.output();
  std::string address = bus.output().substr(0, bus.output().find('\n'));
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  FakeLogind logind(address);
  ASSERT_TRUE(logind.ok());

  for (int locked : {0, 1, 0}) {
    lockedHint = locked;
    platform::DesktopReading r = platform::readDesktopState();
    EXPECT_EQ(r.desktop, "Default");
    EXPECT_EQ(r.lock, locked ? platform::LockState::Locked : platform::LockState::Unlocked) << r.err;
    EXPECT_EQ(desk::verdictFor(r.desktop, r.lock, r.signedIn), locked ? desk::deskVerdict::Signin : desk::deskVerdict::Normal);
  }
}

}  // namespace
}  // namespace quor
