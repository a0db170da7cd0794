// The notice and the boxes on a real X server (a private Xvfb): the windows are found by
// their titles, the frame's pixels have its colour, a click on End (through xdotool, as a
// person would) runs the End action and one beside it does not, the question answers
// from the keyboard, times out closed, and the code box shows one code at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "host/input/inject.h"
#include "host/input/input.h"
#include "platform/input.h"
#include "platform/notice.h"
#include "tests/fakes/subprocess.h"
#include "tests/fakes/xvfb.h"

// Last: Xlib's macros clash with names in the headers above.
#include "tests/fakes/x_looker.h"

namespace quor::platform {
namespace {

using namespace std::chrono_literals;
using quor::testing::findProgram;
using quor::testing::runProgram;
using quor::testing::Xvfb;
using quor::testing::Found;
using quor::testing::Looker;

constexpr int kScreenW = 1024, kScreenH = 768;

class NoticeX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto program = findProgram("Xvfb");
    ASSERT_TRUE(program) << "Xvfb is not installed (scripts/deps installs it)";
    xvfb = new Xvfb(*program, kScreenW, kScreenH);
    ASSERT_FALSE(xvfb->display().empty()) << xvfb->output();
    ::setenv("DISPLAY", xvfb->display().c_str(), 1);
    auto xdo = findProgram("xdotool");
    ASSERT_TRUE(xdo) << "xdotool is not installed (scripts/deps installs it)";
    xdotool = new std::string(*xdo);
  }
  static void TearDownTestSuite() {
    delete xvfb;
    xvfb = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(xvfb);
    look = std::make_unique<Looker>(xvfb->display());
    ASSERT_TRUE(look->d());
  }
  void xdo(std::vector<std::string> args, bool mustSucceed = true) {
    args.insert(args.begin(), *xdotool);
    auto r = runProgram(args, {{"DISPLAY", xvfb->display()}}, 10s);
    if (mustSucceed) ASSERT_EQ(r.status, 0) << r.output;
  }
  // A key sent to a box: the box is gone before the key's release, which xdotool then
  // reports as an error.
  void keyTo(Window w, const std::string& key) {
    xdo({"key", "--window", std::to_string(w), key}, false);
    xdo({"keyup", key}, false);  // nothing stays held to repeat into the next box
  }
  void clickAt(int x, int y) { xdo({"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"}); }

  static inline Xvfb* xvfb = nullptr;
  static inline std::string* xdotool = nullptr;
  std::unique_ptr<Looker> look;
};

TEST_F(NoticeX11, FrameTabAndEnd) {
  LogCapture log;
  Notice& n = systemNotice();
  std::atomic<int> ended{0};
  n.show("Ann's phone", false, [&] { ++ended; });
  auto tabs = look->waitTitled(kNoticeTitle, 5);
  ASSERT_EQ(tabs.size(), 5u) << "the tab and four edges, found by their title";
  std::optional<NoticeRect> tab;
  for (auto until = std::chrono::steady_clock::now() + 5s; !tab && std::chrono::steady_clock::now() < until;)
    tab = n.tab(), std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(tab);
  EXPECT_NEAR(tab->left + tab->right, kScreenW, 1) << "centred";
  int b = tab->top;
  EXPECT_GE(b, 3);
  // Amber at all four edges, the dark tab and the red End button.
  const unsigned long amber = 0xF5B841;
  EXPECT_EQ(look->pixel(kScreenW / 3, 0), amber);
  EXPECT_EQ(look->pixel(kScreenW / 3, kScreenH - 1), amber);
  EXPECT_EQ(look->pixel(0, kScreenH / 2), amber);
  EXPECT_EQ(look->pixel(kScreenW - 1, kScreenH / 2), amber);
  EXPECT_EQ(look->pixel(kScreenW / 2, kScreenH / 2), 0u) << "the middle of the screen is left alone";
  EXPECT_EQ(look->pixel(tab->left + 2, tab->bottom - 2), 0x151920u);
  EXPECT_EQ(look->pixel(tab->right - 2, tab->bottom - 2), 0xFF5C5Cu);
  // The frame lets clicks through: its window has an empty input shape, so a click lands on
  // the root (nothing to see, but xdotool must not fail) and no End runs.
  clickAt(kScreenW / 3, 1);
  clickAt(tab->left + 5, tab->top + 5);  // the name, not the button
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ended.load(), 0);
  clickAt(tab->right - 5, tab->top + tab->height() / 2);
  for (auto until = std::chrono::steady_clock::now() + 5s; ended == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ended.load(), 1);
  EXPECT_TRUE(log.contains("notice: End pressed at this PC"));

  // Placed again with a long, view-only name: the tab grows only to its limit.
  n.show(std::string(300, 'W'), true, nullptr);
  std::this_thread::sleep_for(300ms);
  tab = n.tab();
  ASSERT_TRUE(tab);
  EXPECT_LE(tab->width(), 420 * 2);
  n.hide();
  EXPECT_FALSE(n.tab());
  EXPECT_TRUE(look->waitTitled(kNoticeTitle, 0).empty()) << "hidden, every window is unmapped";
  clickAt(kScreenW / 2, 10);  // where the End button was: nothing runs when hidden
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ended.load(), 1);
}

// The phone's presses never reach the tab: with the notice up, a real press (through the
// agent's own injector and XTest) aimed at the End button is kept back, and so is a touch
// there; once the notice is hidden the same press is delivered.
TEST_F(NoticeX11, RemotePressesOnTheTabAreKeptBack) {
  Notice& n = systemNotice();
  std::atomic<int> ended{0};
  n.show("Ann", false, [&] { ++ended; });
  std::optional<NoticeRect> tab;
  for (int i = 0; i < 500 && !tab; ++i) tab = n.tab(), std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(tab);
  auto device = platform::newSystemInput();
  input::InputSender sender(*device);
  input::Injector::Seams seams;
  seams.noticeRect = [&n]() -> std::optional<input::NoticeRect> {
    auto r = n.tab();
    if (!r) return std::nullopt;
    return input::NoticeRect{r->left, r->top, r->right, r->bottom};
  };
  input::Injector inj(false, sender, seams);
  auto msg = [](std::string t, double x, double y, int64_t b, int64_t d) {
    input::InputMsg m;
    m.T = std::move(t), m.X = x, m.Y = y, m.B = b, m.D = d, m.Ph = d == 1 ? 0 : 2;
    return m;
  };
  double x = (tab->right - 5) / double(kScreenW - 1), y = (tab->top + tab->height() / 2) / double(kScreenH - 1);
  inj.Apply(msg("m", x, y, 0, 0));
  inj.Apply(msg("b", 0, 0, 0, 1));
  inj.Apply(msg("b", 0, 0, 0, 0));
  inj.Apply(msg("tp", x, y, 0, 1));  // a touch down on the button
  inj.Apply(msg("tp", x, y, 0, 0));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ended.load(), 0) << "a remote press ended the session";
  EXPECT_EQ(inj.noticeKept(), 2) << "the press and the touch were counted as kept back";
  n.hide();
  for (int i = 0; i < 100 && !look->waitTitled(kNoticeTitle, 0, 10ms).empty(); ++i) std::this_thread::sleep_for(10ms);
  int64_t before = inj.ok();
  inj.Apply(msg("b", 0, 0, 0, 1));
  inj.Apply(msg("b", 0, 0, 0, 0));
  EXPECT_EQ(inj.ok(), before + 2) << "without the notice the press is delivered";
  EXPECT_EQ(inj.noticeKept(), 2);
}

// The question's window, once it is up.
Found questionWindow(Looker& look) {
  auto f = look.waitTitled(kConsentCaption, 1);
  return f.empty() ? Found{} : f[0];
}

TEST_F(NoticeX11, QuestionAnswersFromKeysAndButtons) {
  struct Case {
    const char* what;
    std::vector<std::string> keys;  // empty: click the first (Yes) button
    bool allowed;
    const char* text;
  };
  const Case cases[] = {
      {"y", {"y"}, true, kAllowedAtPC},
      {"n", {"n"}, false, kDeclinedAtPC},
      {"Escape", {"Escape"}, false, kDeclinedAtPC},
      {"Return picks the default, No", {"Return"}, false, kDeclinedAtPC},
      {"a click on Yes", {}, true, kAllowedAtPC},
  };
  for (const Case& c : cases) {
    auto answer = std::async(std::launch::async, [] { return askConsent("Ann", false, 20); });
    Found q = questionWindow(*look);
    ASSERT_NE(q.w, 0u) << c.what;
    EXPECT_EQ(look->property(q.w, "QUOR_BOX_TEXT"), consentText("Ann", false, 20));
    if (c.keys.empty()) {
      // Two buttons at the bottom right, Yes first: aim at Yes.
      clickAt(q.x + q.width - 16 - 88 - 8 - 44, q.y + q.height - 16 - 15);
    } else {
      keyTo(q.w, c.keys[0]);
    }
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << c.what;
    ConsentAnswer a = answer.get();
    EXPECT_EQ(a.allowed, c.allowed) << c.what;
    EXPECT_EQ(a.text, c.text) << c.what;
    EXPECT_TRUE(look->waitTitled(kConsentCaption, 0).empty()) << c.what << ": the window goes with the answer";
  }
}

TEST_F(NoticeX11, QuestionLeftUnansweredIsNo) {
  ConsentAnswer a = askConsent("", true, 1);
  EXPECT_FALSE(a.allowed);
  EXPECT_EQ(a.text, kNoAnswerAtPC);
}

TEST_F(NoticeX11, OneCodeOnTheScreenAtATime) {
  ASSERT_TRUE(showCodeAtThePC("ACD-EFG-HJK", "Ann", 120));
  auto boxes = look->waitTitled(kCodeCaption, 1);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(look->property(boxes[0].w, "QUOR_BOX_TEXT").find("        ACD-EFG-HJK\r\n"), std::string::npos);
  ASSERT_TRUE(showCodeAtThePC("MNP-QRT-UVW", "Ann", 120));
  std::this_thread::sleep_for(500ms);
  boxes = look->waitTitled(kCodeCaption, 1);
  ASSERT_EQ(boxes.size(), 1u) << "the new code replaced the old box";
  EXPECT_NE(look->property(boxes[0].w, "QUOR_BOX_TEXT").find("MNP-QRT-UVW"), std::string::npos);
  keyTo(boxes[0].w, "Return");
  EXPECT_TRUE(look->waitTitled(kCodeCaption, 0).empty()) << "OK closes it";
}

// The X server ends under a shown notice and an open question: the process lives on, the
// question counts as declined, and the notice works again on a new server.
TEST(NoticeDisplayGone, TheAgentLivesOnAndTheNoticeComesBack) {
  auto program = findProgram("Xvfb");
  ASSERT_TRUE(program);
  std::string saved = getenv("DISPLAY") ? getenv("DISPLAY") : "";
  auto x = std::make_unique<Xvfb>(*program, 640, 480);
  ASSERT_FALSE(x->display().empty());
  ::setenv("DISPLAY", x->display().c_str(), 1);
  Notice& n = systemNotice();
  n.show("Ann", false, [] {});
  for (int i = 0; i < 200 && !n.tab(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(n.tab());
  auto answer = std::async(std::launch::async, [] { return askConsent("Ann", false, 20); });
  {
    Looker look(x->display());
    ASSERT_EQ(look.waitTitled(kConsentCaption, 1).size(), 1u);
  }
  x.reset();  // the server ends
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.get().text, kDeclinedAtPC);
  for (int i = 0; i < 200 && n.tab(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(n.tab()) << "a notice on a display that is gone is not shown";
  x = std::make_unique<Xvfb>(*program, 640, 480);
  ASSERT_FALSE(x->display().empty());
  ::setenv("DISPLAY", x->display().c_str(), 1);
  n.show("Ann", false, [] {});
  for (int i = 0; i < 200 && !n.tab(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(n.tab()) << "the notice is back on the new server";
  n.hide();
  ::setenv("DISPLAY", saved.c_str(), 1);
}

TEST(NoticeNoDisplay, BoxesRefuseWithoutADisplay) {
  std::string saved = getenv("DISPLAY") ? getenv("DISPLAY") : "";
  ::setenv("DISPLAY", ":9871", 1);  // nothing listens there
  ConsentAnswer a = askConsent("Ann", false, 30);
  EXPECT_FALSE(a.allowed);
  EXPECT_EQ(a.text, kCannotAsk);
  EXPECT_FALSE(showCodeAtThePC("ACD-EFG-HJK", "Ann", 120));
  ::setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
}  // namespace quor::platform
