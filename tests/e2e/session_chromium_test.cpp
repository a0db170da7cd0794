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
#include "tests/e2e/support/page_test.h"
#include "tests/fakes/xvfb.h"

namespace quor {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using quor::testing::findProgram;
using quor::testing::Xvfb;

[[maybe_unused]] auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new quor::testing::PrivateNetwork);

constexpr int kScreenW = 1280, kScreenH = 720;

class SessionPage : public quor::testing::PageTest {
 protected:
  void SetUp() override {
    auto ffmpeg = findProgram("ffmpeg");
    auto xvfb = findProgram("Xvfb");
    if (!ffmpeg || !xvfb) GTEST_SKIP() << "ffmpeg and Xvfb are needed";
    ffmpeg_ = *ffmpeg;
    x_ = std::make_unique<Xvfb>(*xvfb, kScreenW, kScreenH);
    ASSERT_FALSE(x_->display().empty()) << x_->output();
    ::setenv("DISPLAY", x_->display().c_str(), 1);
    start("rtc_media.html", rtc::PeerConnectionConfig{}, "?channels=1");
  }

  void TearDown() override {
    if (session_) session_->Close("test over");
    PageTest::TearDown();
    session_.reset();
    x_.reset();
  }

  Result<std::shared_ptr<rtc::PeerConnection>> makePeer(rtc::PeerConnectionConfig) override {
    Config cfg;
    cfg.FFmpeg = ffmpeg_;
    cfg.Encoder = "x264";
    cfg.DeviceID = "test-pc";
    cfg.DeviceName = "Test PC";
    SessionHooks hooks;
    hooks.keepAwake = [](bool) {};
    hooks.iceAddresses = {"127.0.0.1"};
    auto s = Session::NewSession(cfg, {}, "med", nullptr, "h264", hooks);
    if (!s) return fail(s.error());
    session_ = *s;
    return session_->peerConnection();
  }

  // The session keeps its own state callback; candidates go to the page.
  void wirePeer() override {
    pc_->onLocalCandidate([this](const rtc::IceCandidate& c) { trickle(c); });
  }
  Result<std::string> answerOffer(const std::string& offer) override { return session_->Answer(offer); }

  bool connected() {
    for (auto until = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < until;) {
      if (pc_->connectionState() == rtc::PeerConnectionState::Connected) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The newest stats report, asked for now.
  json freshStats() {
    size_t before;
    {
      std::lock_guard lk(m_);
      before = reports_.size();
    }
    command({{"cmd", "stats"}});
    json out;
    waitFor([&] {
      for (size_t i = before; i < reports_.size(); ++i) {
        if (reports_[i].value("event", "") == "stats") {
          out = reports_[i];
          return true;
        }
      }
      return false;
    });
    return out;
  }

  std::optional<json> hostInfo(const std::string& level) {
    auto r = waitReportWhere("input", [&](const json& rep) {
      return rep["msg"].value("type", "") == "hostinfo" && rep["msg"].value("q", "") == level;
    });
    if (!r) return std::nullopt;
    return (*r)["msg"];
  }

  // A number from a stats report's inbound video, or -1 when the report lacks it.
  static int64_t video(const json& stats, const char* key) {
    if (!stats.contains("video") || !stats["video"].contains(key)) return -1;
    return stats["video"][key].get<int64_t>();
  }

  std::string ffmpeg_;
  std::unique_ptr<Xvfb> x_;
  std::shared_ptr<Session> session_;
};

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

}  // namespace
}  // namespace quor
