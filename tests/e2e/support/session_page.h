// A page test whose peer is the agent's own Session: it captures a private Xvfb screen
// with ffmpeg and streams it to the page (tests/e2e/pages/rtc_media.html?channels=1),
// which opens "input" and "files" as a phone does.
#pragma once

#include <cstdlib>
#include <thread>

#include "host/session/session.h"
#include "tests/e2e/support/page_test.h"
#include "tests/fakes/xvfb.h"

namespace quor::testing {

using namespace std::chrono_literals;

class SessionPage : public PageTest {
 public:
  static constexpr int kScreenW = 1280, kScreenH = 720;

 protected:
  void SetUp() override {
    auto ffmpeg = findProgram("ffmpeg");
    auto xvfb = findProgram("Xvfb");
    if (!ffmpeg || !xvfb) GTEST_SKIP() << "ffmpeg and Xvfb are needed";
    ffmpeg_ = *ffmpeg;
    x_ = std::make_unique<Xvfb>(*xvfb, screenW_, screenH_);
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
    hooks.network = network_;
    auto s = Session::NewSession(cfg, {}, level_, nullptr, "h264", hooks);
    if (!s) return fail(s.error());
    session_ = *s;
    return session_->peerConnection();
  }

  // The session keeps its own state callback; candidates go to the page.
  void wirePeer() override {
    pc_->onLocalCandidate([this](const rtc::IceCandidate& c) { trickle(c); });
  }
  // The first offer is answered; later ones are ICE restarts, which renew the session as
  // the signaling loop does.
  Result<std::string> answerOffer(const std::string& offer) override {
    return ++answered_ == 1 ? session_->Answer(offer) : session_->Renegotiate(offer);
  }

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
      std::lock_guard lk(mu);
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

  std::shared_ptr<rtc::NetworkHook> network_;  // a fixture may set one before SetUp
  int answered_ = 0;
  int screenW_ = kScreenW, screenH_ = kScreenH;  // a fixture may change them before SetUp
  std::string level_ = "med";
  std::string ffmpeg_;
  std::unique_ptr<Xvfb> x_;
  std::shared_ptr<Session> session_;
};

}  // namespace quor::testing
