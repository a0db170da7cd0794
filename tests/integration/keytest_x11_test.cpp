// The agent's key check on a test X server: its window takes the focus from a click and
// every key of the phone's buttons arrives as sent; afterwards the window that had the
// focus has it again.
#include <gtest/gtest.h>

#include "tests/fakes/subprocess.h"
#include "tests/fakes/xvfb.h"

// Last: Xlib's macros clash with names in the headers above.
#include "tests/fakes/x_looker.h"

namespace quor {
namespace {

TEST(KeyTestOnX, EveryPhoneKeyArrivesAndTheFocusGoesBack) {
  auto xvfb = testing::findProgram("Xvfb");
  ASSERT_TRUE(xvfb) << "Xvfb is not installed (scripts/deps)";
  testing::Xvfb x(*xvfb, 1280, 800);
  ASSERT_FALSE(x.display().empty()) << x.output();
  // A window of the person's, with the focus, away from where the check opens its own.
  testing::Looker look(x.display());
  ASSERT_TRUE(look.d());
  Display* d = look.d();
  Window mine = XCreateSimpleWindow(d, DefaultRootWindow(d), 20, 600, 200, 100, 0, 0, 0);
  XMapWindow(d, mine);
  XSync(d, False);
  for (int i = 0; i < 200; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(d, mine, &a) && a.map_state == IsViewable) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  XSetInputFocus(d, mine, RevertToParent, CurrentTime);
  XSync(d, False);

  auto r = testing::runProgram({(testing::binDir() / "quor-host").string(), "-keytest"}, {{"DISPLAY", x.display()}},
                               std::chrono::seconds(30));
  std::cout << r.output;
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("key check: 22/22 keys arrived as sent; test window focused by a click: true\n"), std::string::npos);
  EXPECT_NE(r.output.find("  PrtSc  vk  44: ok\n"), std::string::npos);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  EXPECT_EQ(focus, mine) << "the focus is given back to the window that had it";
}

}  // namespace
}  // namespace quor
