// The Linux desktop readings on a real X display: one desktop, "Default", unlocked and
// signed in while the display opens; unreadable (and so "locked") when it does not; and
// the -desktopstate report with its exit status; children started on the desktop.
#include <gtest/gtest.h>

#include <cstdlib>

#include "host/desktop/sysmode.h"
#include "platform/desktop.h"
#include "tests/fakes/xvfb.h"

// Last: Xlib defines macros (Bool, Status) that other headers use as names.
#include <X11/Xlib.h>

namespace quor {
namespace {

// Sets DISPLAY for the test's lifetime and puts the old value back.
class DisplayEnv {
 public:
  explicit DisplayEnv(const std::string& value) {
    if (const char* old = std::getenv("DISPLAY")) old_ = old;
    ::setenv("DISPLAY", value.c_str(), 1);
  }
  ~DisplayEnv() {
    if (old_) ::setenv("DISPLAY", old_->c_str(), 1);
    else ::unsetenv("DISPLAY");
  }

 private:
  std::optional<std::string> old_;
};

TEST(DesktopX11, ReadsTheDisplayItRunsOn) {
  auto program = testing::findProgram("Xvfb");
  ASSERT_TRUE(program) << "Xvfb is not installed (scripts/deps installs it)";
  testing::Xvfb x(*program, 320, 240);
  ASSERT_FALSE(x.display().empty()) << x.output();
  // A desktop always has clients (a window manager, a panel); without one the server resets
  // each time the last connection closes and refuses new ones meanwhile.
  std::unique_ptr<Display, int (*)(Display*)> session(XOpenDisplay(x.display().c_str()), XCloseDisplay);
  ASSERT_TRUE(session);
  struct Case {
    std::string display;
    std::string desktop;
    platform::LockState lock;
    bool signedIn;
    bool failed;
    int exit;
    const char* verdictLine;
  };
  const Case cases[] = {
      {x.display(), "Default", platform::LockState::Unlocked, true, false, 0,
       "verdict:      normal | capture: yes | input: yes | clipboard/files: yes"},
      {":77", "", platform::LockState::Unknown, false, true, 1,
       "verdict:      locked | capture: no | input: no | clipboard/files: no"},
  };
  for (const auto& c : cases) {
    DisplayEnv env(c.display);
    platform::DesktopReading r = platform::readDesktopState();
    EXPECT_EQ(r.desktop, c.desktop) << c.display;
    EXPECT_EQ(r.lock, c.lock) << c.display;
    EXPECT_EQ(r.signedIn, c.signedIn) << c.display;
    EXPECT_EQ(!r.err.empty(), c.failed) << c.display << ": " << r.err;
    auto session = platform::consoleSession();
    EXPECT_EQ(session.has_value(), !c.failed) << c.display << (session ? "" : ": " + session.error().text());
    std::vector<std::string> lines;
    int code = desk::desktopSelfTest([&lines](std::string_view l) { lines.emplace_back(l); });
    EXPECT_EQ(code, c.exit) << c.display;
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.verdictLine), lines.end()) << c.display;
  }
}

TEST(DesktopX11, ChildrenStartOnTheNamedDesktopWithTheirStreams) {
  auto blank = platform::startOnDesktop("/bin/sh", {"-c", "true"}, " ", false);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "startOnDesktop: no desktop named");
  auto child = platform::startOnDesktop("/bin/sh", {"-c", "cat >&2; echo '|eof' >&2"}, "Default", true);
  ASSERT_TRUE(child) << child.error().text();
  ASSERT_TRUE((*child)->writeStdin("hello"));
  (*child)->closeStdin();
  std::string err;
  char buf[256];
  for (;;) {
    auto n = (*child)->readErr(buf);
    if (!n || *n == 0) break;
    err.append(buf, *n);
  }
  EXPECT_EQ(err, "hello|eof\n");
  EXPECT_TRUE((*child)->wait().success());
}

}  // namespace
}  // namespace quor
