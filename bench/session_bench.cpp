// Measurements of a whole session against headless Chromium as the phone (needs root,
// chromium, ffmpeg and Xvfb; run: bin/session_bench):
//   GlassToGlass   a window on the Xvfb screen turns red or blue; the page times when the
//                  decoded frame shows it. Prints the median and 95th percentile over 20
//                  changes at level "hi".
//   AgentCpu       the agent's own processor time (this process: session, capture reader,
//                  stack; not ffmpeg's, not the browser's) during a 1080p60 session.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <iostream>

#include "tests/e2e/support/session_page.h"
// Last: Xlib's macros clash with names in the headers above.
#include "tests/fakes/x_test_window.h"
#include "tests/fakes/moving_content.h"

namespace quor {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

[[maybe_unused]] auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new quor::testing::PrivateNetwork);

constexpr int kChanges = 20;

double epochMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class GlassToGlass : public quor::testing::SessionPage {
 protected:
  void SetUp() override {
    level_ = "hi";
    SessionPage::SetUp();
  }
};

TEST_F(GlassToGlass, ScreenChangeToDecodedFrame) {
  ASSERT_TRUE(connected()) << pageErrors();
  ASSERT_TRUE(hostInfo("hi")) << pageErrors();
  constexpr int kX = 400, kY = 200, kSize = 240;
  Display* d = XOpenDisplay(x_->display().c_str());
  ASSERT_NE(d, nullptr);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  Window w = XCreateWindow(d, DefaultRootWindow(d), kX, kY, kSize, kSize, 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWOverrideRedirect, &attrs);
  XMapRaised(d, w);
  XSync(d, False);
  Colormap cm = DefaultColormap(d, DefaultScreen(d));
  XColor red{}, blue{};
  XAllocNamedColor(d, cm, "red", &red, &red);
  XAllocNamedColor(d, cm, "blue", &blue, &blue);
  command({{"cmd", "watch"}, {"x", (kX + kSize / 2.0) / kScreenW}, {"y", (kY + kSize / 2.0) / kScreenH}});
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if (video(freshStats(), "framesDecoded") > 30) break;
    std::this_thread::sleep_for(300ms);
  }

  std::vector<double> latencies;
  for (int i = 0; i < kChanges; ++i) {
    const bool toRed = i % 2 == 0;
    // The clock starts when the change is asked of the X server: a phone that shows it
    // within a millisecond of the server's reply must still count.
    double t0 = epochMs();
    XSetWindowBackground(d, w, toRed ? red.pixel : blue.pixel);
    XClearWindow(d, w);
    XSync(d, False);
    auto seen = waitReportWhere(
        "seen", [&](const json& r) { return r.value("color", "") == (toRed ? "red" : "blue") && r.value("at", 0.0) >= t0 - 1; },
        5s);
    ASSERT_TRUE(seen) << "change " << i << " never showed at the phone\n" << pageErrors();
    latencies.push_back((*seen)["at"].get<double>() - t0);
    std::this_thread::sleep_for(400ms);
  }
  XDestroyWindow(d, w);
  XCloseDisplay(d);
  std::sort(latencies.begin(), latencies.end());
  double median = (latencies[kChanges / 2 - 1] + latencies[kChanges / 2]) / 2;
  double p95 = latencies[static_cast<size_t>(std::ceil(0.95 * kChanges)) - 1];
  std::cout << "glass-to-glass at \"hi\" (" << kScreenW << "x" << kScreenH << ", " << kChanges
            << " changes): median " << median << " ms, p95 " << p95 << " ms, min " << latencies.front() << " ms, max "
            << latencies.back() << " ms\n";
}

class AgentCpu : public quor::testing::SessionPage {
 protected:
  void SetUp() override {
    level_ = "hi";
    screenW_ = 1920;
    screenH_ = 1080;
    SessionPage::SetUp();
  }
};

TEST_F(AgentCpu, During1080p60) {
  ASSERT_TRUE(connected()) << pageErrors();
  ASSERT_TRUE(hostInfo("hi")) << pageErrors();
  // Something that changes every frame, as a moving window would.
  auto content = std::make_unique<quor::testing::MovingContent>(
      x_->display(), quor::testing::MovingContent::Shape{.screenWidth = 1920, .screenHeight = 1080, .width = 320, .height = 180});
  ASSERT_TRUE(content->ready());
  json first;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    first = freshStats();
    if (video(first, "framesDecoded") > 60) break;
    std::this_thread::sleep_for(300ms);
  }
  double cpu0 = cpuSeconds();
  auto wall0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(10s);
  double cpu = cpuSeconds() - cpu0;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  json second = freshStats();
  content.reset();
  double seconds = (second["at"].get<double>() - first["at"].get<double>()) / 1000;
  double fps = static_cast<double>(video(second, "framesDecoded") - video(first, "framesDecoded")) / seconds;
  double mbps = static_cast<double>(video(second, "bytesReceived") - video(first, "bytesReceived")) * 8 / seconds / 1e6;
  std::cout << "agent CPU during 1920x1080 at \"hi\": " << 100 * cpu / wall << "% of one core (" << cpu << " s in "
            << wall << " s); phone decoded " << fps << " frames/s, " << mbps << " Mbit/s, "
            << video(second, "frameWidth") << "x" << video(second, "frameHeight") << ", lost "
            << video(second, "packetsLost") << "\n";
}

}  // namespace
}  // namespace quor
