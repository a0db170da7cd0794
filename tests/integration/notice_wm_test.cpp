// The notice's End button and the question's buttons under a window manager (openbox on a
// private Xvfb), clicked through xdotool as a person would. A window manager selects
// button presses on the root window: a window that does not select the press itself lets
// it go up to the root, and the release then goes to the window manager instead.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/notice.h"
#include "tests/fakes/subprocess.h"
#include "tests/fakes/xvfb.h"

// Last: Xlib's macros clash with names in the headers above.
#include "tests/fakes/x_looker.h"

namespace quor::platform {
namespace {

using namespace std::chrono_literals;
using quor::testing::findProgram;
using quor::testing::Looker;
using quor::testing::runProgram;
using quor::testing::Subprocess;
using quor::testing::Xvfb;

constexpr int kScreenW = 1024, kScreenH = 768;

// A window with the title anywhere in the tree (a window manager puts its clients in
// frames of its own), with its place on the screen.
struct Placed {
  Window w = 0;
  int x = 0, y = 0, width = 0, height = 0;
};

Placed findTitled(Looker& look, Window under, const std::string& title) {
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  Placed out;
  if (!XQueryTree(look.d(), under, &root, &parent, &kids, &n)) return out;
  for (unsigned i = 0; i < n && !out.w; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(look.d(), kids[i], &a) || a.map_state != IsViewable) continue;
    if (look.property(kids[i], "_NET_WM_NAME") == title) {
      Window child = 0;
      out = Placed{kids[i], 0, 0, a.width, a.height};
      XTranslateCoordinates(look.d(), kids[i], root, 0, 0, &out.x, &out.y, &child);
    } else {
      out = findTitled(look, kids[i], title);
    }
  }
  if (kids) XFree(kids);
  return out;
}

Placed waitTitled(Looker& look, const std::string& title) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    XSync(look.d(), False);
    if (Placed p = findTitled(look, DefaultRootWindow(look.d()), title); p.w) return p;
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

class NoticeUnderAWindowManager : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto program = findProgram("Xvfb");
    ASSERT_TRUE(program) << "Xvfb is not installed (scripts/deps installs it)";
    auto wm = findProgram("openbox");
    ASSERT_TRUE(wm) << "openbox is not installed (scripts/deps installs it)";
    auto xdo = findProgram("xdotool");
    ASSERT_TRUE(xdo) << "xdotool is not installed (scripts/deps installs it)";
    xdotool = new std::string(*xdo);
    xvfb = new Xvfb(*program, kScreenW, kScreenH);
    ASSERT_FALSE(xvfb->display().empty()) << xvfb->output();
    ::setenv("DISPLAY", xvfb->display().c_str(), 1);
    openbox = new Subprocess({*wm, "--sm-disable"}, {{"DISPLAY", xvfb->display()}});
    // The window manager is up once it names itself on the root window.
    Looker look(xvfb->display());
    ASSERT_TRUE(look.d());
    bool up = false;
    for (auto until = std::chrono::steady_clock::now() + 20s; !up && std::chrono::steady_clock::now() < until;) {
      XSync(look.d(), False);
      up = !look.property(DefaultRootWindow(look.d()), "_NET_SUPPORTING_WM_CHECK").empty();
      if (!up) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(up) << "openbox did not start: " << openbox->output();
  }
  static void TearDownTestSuite() {
    delete openbox;
    openbox = nullptr;
    delete xvfb;
    xvfb = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(xvfb && openbox);
    look = std::make_unique<Looker>(xvfb->display());
    ASSERT_TRUE(look->d());
  }
  void clickAt(int x, int y) {
    auto r = runProgram({*xdotool, "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"},
                        {{"DISPLAY", xvfb->display()}}, 10s);
    ASSERT_EQ(r.status, 0) << r.output;
  }

  static inline Xvfb* xvfb = nullptr;
  static inline Subprocess* openbox = nullptr;
  static inline std::string* xdotool = nullptr;
  std::unique_ptr<Looker> look;
};

TEST_F(NoticeUnderAWindowManager, EndAnswersAClick) {
  Notice& n = systemNotice();
  std::atomic<int> ended{0};
  n.show("Ann's phone", false, [&] { ++ended; });
  std::optional<NoticeRect> tab;
  for (auto until = std::chrono::steady_clock::now() + 5s; !tab && std::chrono::steady_clock::now() < until;)
    tab = n.tab(), std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(tab);
  ASSERT_TRUE(waitTitled(*look, kNoticeTitle).w) << "the tab is on the screen";
  clickAt(tab->right - 5, tab->top + tab->height() / 2);
  for (auto until = std::chrono::steady_clock::now() + 5s; ended == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ended.load(), 1) << "a click on End under the window manager ends the session";
  n.hide();
}

// Off until it is reliable: in about half the runs on this machine the question box is not
// found by its title within 10 s (the click itself is taken whenever the box is found).
TEST_F(NoticeUnderAWindowManager, DISABLED_TheQuestionsButtonsAnswerClicks) {
  struct Case {
    const char* button;
    int fromRight;  // the button's centre, in pixels from the box's right edge
    bool allowed;
    const char* text;
  } cases[] = {
      // Two buttons at the bottom right, Yes first: 16 px padding, 88 px buttons, 8 px apart.
      {"Yes", 16 + 88 + 8 + 44, true, kAllowedAtPC},
      {"No", 16 + 44, false, kDeclinedAtPC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    auto answer = std::async(std::launch::async, [] { return askConsent("Ann", false, 20); });
    Placed q = waitTitled(*look, kConsentCaption);
    ASSERT_NE(q.w, 0u);
    std::this_thread::sleep_for(200ms);  // the window manager has placed and drawn its frame
    q = waitTitled(*look, kConsentCaption);
    clickAt(q.x + q.width - c.fromRight, q.y + q.height - 16 - 15);
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << "the click was not taken";
    ConsentAnswer a = answer.get();
    EXPECT_EQ(a.allowed, c.allowed);
    EXPECT_EQ(a.text, c.text);
  }
}

}  // namespace
}  // namespace quor::platform
