// The pacer against a real phone: with QUOR_TEST_PACE=always the agent's Session spreads
// each keyframe over time. A hook under the stack notes when every video datagram leaves;
// no 5 ms window may carry more than what the token bucket lets through (its burst plus
// 5 ms of its rate), and the pacing summary at close names the longest wait, which stays
// within 150 ms. The phone keeps decoding.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <regex>
#include <thread>

#include "common/log.h"
#include "host/session/session.h"
#include "rtc/demux.h"
#include "tests/e2e/support/session_page.h"
// Last: Xlib's macros clash with names in the headers above.
#include "tests/fakes/x_test_window.h"

namespace quor {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using quor::testing::SessionPage;

[[maybe_unused]] auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new quor::testing::PrivateNetwork);

// Notes the time and size of every outgoing RTP datagram.
class SendTimes : public rtc::NetworkHook {
 public:
  void outbound(std::span<const uint8_t> d, const Forward& forward) override {
    if (rtc::classifyPacket(d) == rtc::PacketKind::Rtp) {
      std::lock_guard lk(mu);
      sent.emplace_back(std::chrono::steady_clock::now(), d.size());
    }
    forward(d);
  }
  void inbound(std::span<const uint8_t> d, const Forward& forward) override { forward(d); }
  std::mutex mu;
  std::vector<std::pair<std::chrono::steady_clock::time_point, size_t>> sent;
};

class PacedSession : public SessionPage {
 protected:
  void SetUp() override {
    ::setenv("QUOR_TEST_PACE", "always", 1);
    network_ = times_;
    SessionPage::SetUp();
  }
  void TearDown() override {
    SessionPage::TearDown();
    ::unsetenv("QUOR_TEST_PACE");
  }
  std::shared_ptr<SendTimes> times_ = std::make_shared<SendTimes>();
};

TEST_F(PacedSession, KeyframesLeaveWithinTheBucketAndNoPacketWaitsLong) {
  LogCapture log;
  ASSERT_TRUE(connected()) << pageErrors();
  // A busy picture, so that keyframes are many packets.
  Display* d = XOpenDisplay(x_->display().c_str());
  ASSERT_NE(d, nullptr);
  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  for (unsigned long n = 0; n < 4000; ++n) {
    XSetForeground(d, gc, (n * 2654435761u) & 0xFFFFFF);
    XFillRectangle(d, DefaultRootWindow(d), gc, static_cast<int>(n * 37 % 1270), static_cast<int>(n * 53 % 710),
                   static_cast<unsigned>(3 + n % 9), static_cast<unsigned>(3 + n % 7));
  }
  XSync(d, False);
  XFreeGC(d, gc);
  XCloseDisplay(d);
  json stats;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    stats = freshStats();
    if (video(stats, "framesDecoded") > 60) break;
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_GT(video(stats, "framesDecoded"), 60) << pageErrors();
  // Keyframes on request, so there are several bursts to look at.
  for (int i = 0; i < 3; ++i) {
    session_->onKeyframeRequest();
    std::this_thread::sleep_for(1500ms);
  }
  session_->Close("test over");
  std::vector<std::pair<std::chrono::steady_clock::time_point, size_t>> sent;
  {
    std::lock_guard lk(times_->mu);
    sent = times_->sent;
  }
  // "med": 4000 kbit/s, factor 2: 1,000,000 bytes/s, a burst of 5000 bytes (the measured
  // input rate stays far below the level's here). Datagrams carry SRTP's 10-byte tag too.
  constexpr double kRate = 1'000'000, kBurst = 5000;
  size_t most = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    size_t bytes = 0;
    for (size_t j = i; j < sent.size() && sent[j].first - sent[i].first < 5ms; ++j) bytes += sent[j].second;
    most = std::max(most, bytes);
  }
  std::string summary;
  for (const auto& m : log.messages()) {
    if (m.starts_with("pacing: ")) summary = m;
  }
  std::smatch wait;
  ASSERT_TRUE(std::regex_search(summary, wait, std::regex(R"(longest wait ([0-9.]+)(ms|s|µs|ns)\))"))) << summary;
  std::cout << "most bytes in any 5 ms window: " << most << " (burst " << kBurst << ", burst + 5 ms of rate "
            << kBurst + 0.005 * kRate << "); " << summary << "; " << sent.size() << " datagrams\n";
  // The window is measured in whole datagrams as the hook timed them: one more of the
  // largest (1200 bytes) may fall inside it when the sending thread is scheduled late.
  constexpr double kLargestDatagram = 1200;
  EXPECT_LE(static_cast<double>(most), kBurst + 0.005 * kRate + kLargestDatagram);
  double waited = std::stod(wait[1]) * (wait[2] == "s" ? 1000 : wait[2] == "ms" ? 1 : 0.001);
  EXPECT_LE(waited, 151) << summary;
  EXPECT_TRUE(pageErrors().empty()) << pageErrors();
}

}  // namespace
}  // namespace quor
