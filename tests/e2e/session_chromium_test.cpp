// A whole remote session against a real phone: the agent's Session answers headless
// Chromium's offer (receive-only video, data channels "input" and "files"), captures a
// private Xvfb screen with ffmpeg and streams it; the page decodes it, gets the host
// information on "input", and changes the quality as a phone does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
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

constexpr int kScreenW = SessionPage::kScreenW, kScreenH = SessionPage::kScreenH;
constexpr int kWinX = 100, kWinY = 120, kWinW = 300, kWinH = 200;

TEST_F(SessionPage, StreamsTheScreenAndChangesQualityWithoutLosingAPacket) {
  LogCapture log;
  ASSERT_TRUE(connected()) << pageErrors() << browser_->logTail();
  auto info = hostInfo("med");
  ASSERT_TRUE(info) << "no host information on \"input\"\n" << pageErrors();
  EXPECT_EQ((*info)["w"], kScreenW);
  EXPECT_EQ((*info)["h"], kScreenH);
  EXPECT_EQ((*info)["fps"], 30);
  EXPECT_EQ((*info)["codec"], "h264");
  EXPECT_EQ((*info)["dev"], "test-pc");
  EXPECT_EQ((*info)["restart"], true);

  json first;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    first = freshStats();
    if (video(first, "framesDecoded") > 0) break;
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_GT(video(first, "framesDecoded"), 0) << "nothing decoded\n" << pageErrors() << first.dump();
  std::this_thread::sleep_for(10s);  // the measuring window
  json second = freshStats();
  double seconds = (second["at"].get<double>() - first["at"].get<double>()) / 1000;
  double fps = static_cast<double>(video(second, "framesDecoded") - video(first, "framesDecoded")) / seconds;
  std::cout << "decoded " << fps << " frames/s over " << seconds << " s at \"med\": " << second.dump() << "\n";
  EXPECT_GE(fps, 0.9 * 30);
  EXPECT_EQ(video(second, "frameWidth"), kScreenW);
  EXPECT_EQ(video(second, "frameHeight"), kScreenH);
  EXPECT_EQ(video(second, "packetsLost"), 0);

  // The phone asks for "lo": the encoder is replaced while the stream runs on.
  command({{"cmd", "send"}, {"label", "input"}, {"text", R"({"t":"q","l":"lo"})"}});
  ASSERT_TRUE(hostInfo("lo")) << pageErrors();
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (log.contains("capture: switched to lo without a gap")) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(log.contains("capture: switched to lo without a gap"));
  EXPECT_TRUE(log.contains("quality -> lo"));
  std::this_thread::sleep_for(3s);
  json third = freshStats();
  EXPECT_GT(video(third, "framesDecoded"), video(second, "framesDecoded") + 30) << third.dump();
  EXPECT_EQ(video(third, "packetsLost"), 0) << "a sequence gap at the phone: " << third.dump();
  EXPECT_EQ(session_->quality(), "lo");
  EXPECT_EQ(activeSessions.load(), 1);
  EXPECT_TRUE(pageErrors().empty()) << pageErrors();
}

// The phone's input lands on the PC: pointer moves where asked, a click and a key in a
// window, typed text beyond ASCII; a keyframe request is answered with a fresh keyframe;
// the end of the session lets go of a held key.
TEST_F(SessionPage, PhoneInputReachesTheScreenAndKeyframesComeOnRequest) {
  ASSERT_TRUE(connected()) << pageErrors() << browser_->logTail();
  ASSERT_TRUE(hostInfo("med")) << pageErrors();
  quor::testing::TestWindow window(x_->display(), kWinX, kWinY, kWinW, kWinH);
  ASSERT_TRUE(window.ready());
  window.drain();
  auto send = [&](const json& m) { command({{"cmd", "send"}, {"label", "input"}, {"text", m.dump()}}); };

  struct Point {
    double x, y;
  } points[] = {{0, 0}, {1, 1}, {0.5, 0.5}, {0.25, 0.75}, {0.9137, 0.0421}};
  for (const auto& p : points) {
    send({{"t", "m"}, {"x", p.x}, {"y", p.y}});
    double wantX = p.x * (kScreenW - 1), wantY = p.y * (kScreenH - 1);
    bool landed = false;
    quor::testing::TestWindow::PointerState at;
    for (auto until = std::chrono::steady_clock::now() + 5s; !landed && std::chrono::steady_clock::now() < until;) {
      at = window.pointer();
      landed = std::abs(at.x - wantX) <= 1 && std::abs(at.y - wantY) <= 1;
      if (!landed) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(landed) << "asked " << p.x << "," << p.y << " landed at " << at.x << "," << at.y;
  }

  send({{"t", "m"}, {"x", (kWinX + kWinW / 2.0) / (kScreenW - 1)}, {"y", (kWinY + kWinH / 2.0) / (kScreenH - 1)}});
  send({{"t", "b"}, {"b", 0}, {"d", 1}});
  send({{"t", "b"}, {"b", 0}, {"d", 0}});
  auto click = window.next(ButtonPress);
  ASSERT_TRUE(click) << "the click did not reach the window";
  EXPECT_EQ(click->xbutton.button, 1u);

  send({{"t", "k"}, {"vk", 65}, {"d", 1}});
  send({{"t", "k"}, {"vk", 65}, {"d", 0}});
  auto key = window.next(KeyPress);
  ASSERT_TRUE(key) << "the key did not reach the window";
  EXPECT_EQ(XLookupKeysym(&key->xkey, 0), static_cast<KeySym>(XK_a));

  // Typed text: each character one key press, with the character's keysym.
  send({{"t", "txt"}, {"s", "hé ж 😀"}});
  std::vector<KeySym> typed;
  while (typed.size() < 6) {
    auto e = window.next(KeyPress);
    if (!e) break;
    KeySym a = XLookupKeysym(&e->xkey, 0), b = XLookupKeysym(&e->xkey, 1);
    typed.push_back(a != NoSymbol ? a : b);
  }
  auto isChar = [](KeySym k, char32_t c, KeySym legacy) {
    return k == static_cast<KeySym>(c < 0x100 ? c : 0x01000000 | c) || (legacy != NoSymbol && k == legacy);
  };
  ASSERT_EQ(typed.size(), 6u);
  EXPECT_TRUE(isChar(typed[0], U'h', NoSymbol));
  EXPECT_TRUE(isChar(typed[1], U'é', NoSymbol)) << std::hex << typed[1];
  EXPECT_TRUE(isChar(typed[2], U' ', NoSymbol));
  EXPECT_TRUE(isChar(typed[3], U'ж', XK_Cyrillic_zhe)) << std::hex << typed[3];
  EXPECT_TRUE(isChar(typed[5], U'😀', NoSymbol)) << std::hex << typed[5];

  // A keyframe request (as the RTCP reader passes one on) brings a keyframe to the phone.
  json before;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    before = freshStats();
    if (video(before, "framesDecoded") > 60) break;
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_GT(video(before, "framesDecoded"), 60) << before.dump();
  auto asked = std::chrono::steady_clock::now();
  session_->onKeyframeRequest();
  json after;
  while (std::chrono::steady_clock::now() - asked < 5s) {
    after = freshStats();
    if (video(after, "keyFramesDecoded") > video(before, "keyFramesDecoded")) break;
    std::this_thread::sleep_for(50ms);
  }
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  std::cout << "a keyframe reached the phone " << took.count() << " ms after the request\n";
  EXPECT_GT(video(after, "keyFramesDecoded"), video(before, "keyFramesDecoded"));
  EXPECT_LE(took, 1500ms);
  EXPECT_EQ(video(after, "packetsLost"), 0) << after.dump();

  // A held key is let go when the session ends.
  send({{"t", "k"}, {"vk", 16}, {"d", 1}});
  bool held = false;
  for (int i = 0; i < 100 && !held; ++i, std::this_thread::sleep_for(20ms)) held = window.keyDown(XK_Shift_L);
  ASSERT_TRUE(held);
  send({{"t", "bye"}});
  bool released = false;
  for (int i = 0; i < 250 && !released; ++i, std::this_thread::sleep_for(20ms)) released = !window.keyDown(XK_Shift_L);
  EXPECT_TRUE(released);
  EXPECT_TRUE(session_->isClosed());
  EXPECT_GE(session_->injector().ok(), 10);
  EXPECT_EQ(session_->injector().rejected(), 0);
}

// The phone restarts ICE (as it does when its network changes): the session is renewed
// and the stream goes on, without a new encoder and without losses.
TEST_F(SessionPage, AnIceRestartKeepsTheStreamRunning) {
  LogCapture log;
  ASSERT_TRUE(connected()) << pageErrors();
  json before;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    before = freshStats();
    if (video(before, "framesDecoded") > 30) break;
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_GT(video(before, "framesDecoded"), 30) << pageErrors();
  auto encoderStarts = [&] {
    size_t n = 0;
    for (const auto& m : log.messages()) n += m.starts_with("capture: ffmpeg started");
    return n;
  };
  const size_t startsBefore = encoderStarts();
  command({{"cmd", "restart-ice"}});
  ASSERT_TRUE(waitReportWhere("answer-applied", [](const json& r) { return r.value("restart", false); }))
      << pageErrors();
  std::this_thread::sleep_for(3s);
  json after = freshStats();
  EXPECT_GT(video(after, "framesDecoded"), video(before, "framesDecoded") + 45) << after.dump();
  EXPECT_EQ(video(after, "packetsLost"), 0) << after.dump();
  EXPECT_EQ(pc_->connectionState(), rtc::PeerConnectionState::Connected);
  EXPECT_FALSE(session_->isClosed());
  EXPECT_EQ(encoderStarts(), startsBefore) << "the capture keeps running across the renewal";
  EXPECT_TRUE(pageErrors().empty()) << pageErrors();
}

// Loses every 40th video packet on its way out (never a retransmission).
class LossyNetwork : public rtc::NetworkHook {
 public:
  void outbound(std::span<const uint8_t> d, const Forward& forward) override {
    bool rtp = rtc::classifyPacket(d) == rtc::PacketKind::Rtp;
    if (rtp && ++rtp_ % 40 == 0 && dropped_ < kMaxDrops) {
      ++dropped_;
      return;
    }
    forward(d);
  }
  void inbound(std::span<const uint8_t> d, const Forward& forward) override { forward(d); }
  int dropped() const { return dropped_; }

 private:
  static constexpr int kMaxDrops = 40;
  std::atomic<int> rtp_{0};
  std::atomic<int> dropped_{0};
};

// Without FEC: repair packets would rebuild most losses before a NACK is due, and the
// phone counts a packet rebuilt that way as lost, so what is measured here would depend
// on whether the dropped packets happen to be media or repair packets.
class LossySession : public SessionPage {
 protected:
  void SetUp() override {
    ::setenv("QUOR_FEC", "off", 1);
    network_ = lossy_;
    SessionPage::SetUp();
  }
  void TearDown() override {
    SessionPage::TearDown();
    ::unsetenv("QUOR_FEC");
  }
  std::shared_ptr<LossyNetwork> lossy_ = std::make_shared<LossyNetwork>();
};

// Lost packets are asked for again (NACK) and resent from the history, so the phone ends
// up missing none of them and keeps decoding.
TEST_F(LossySession, LostPacketsAreResentOnRequest) {
  ASSERT_TRUE(connected()) << pageErrors();
  json stats;
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    stats = freshStats();
    if (lossy_->dropped() >= 10 && video(stats, "framesDecoded") > 150) break;
    std::this_thread::sleep_for(300ms);
  }
  std::this_thread::sleep_for(1s);  // the last resends land
  stats = freshStats();
  std::cout << "dropped " << lossy_->dropped() << " packets; phone: " << stats.dump() << "\n";
  ASSERT_GE(lossy_->dropped(), 10) << stats.dump();
  EXPECT_GE(video(stats, "nackCount"), 1) << "the phone asked for the lost packets";
  EXPECT_EQ(video(stats, "packetsLost"), 0) << "every lost packet was resent";
  EXPECT_GT(video(stats, "framesDecoded"), 150);
}

}  // namespace
}  // namespace quor
