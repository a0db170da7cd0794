// The diagnostics on a test X server with the real ffmpeg: the pipeline latency from a
// repaint of the noise window to the encoder's first frame of it, the encoder probe's
// table, and the touch check's window, which tells touch contacts from mouse presses
// (touch that the platform turns into clicks fails the check), and "-touchtest" itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "host/diag/encprobe.h"
#include "host/diag/lab.h"
#include "host/diag/latency.h"
#include "host/diag/touchprobe.h"
#include "host/input/inject.h"
#include "platform/input.h"
#include "tests/fakes/subprocess.h"
#include "tests/fakes/xvfb.h"

namespace quor::diag {
namespace {

using namespace std::chrono_literals;

class DiagOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    auto xvfb = testing::findProgram("Xvfb");
    auto ffmpeg = testing::findProgram("ffmpeg");
    ASSERT_TRUE(xvfb && ffmpeg) << "Xvfb and ffmpeg are needed (scripts/deps)";
    x_ = std::make_unique<testing::Xvfb>(*xvfb, 1280, 720);
    ASSERT_FALSE(x_->display().empty()) << x_->output();
    ::setenv("DISPLAY", x_->display().c_str(), 1);
    cfg_.FFmpeg = *ffmpeg;
    cfg_.Encoder = "x264";
    cfg_.Quality = "hi";
  }
  void TearDown() override { ::unsetenv("DISPLAY"); }
  Config cfg_;
  std::unique_ptr<testing::Xvfb> x_;
};

TEST_F(DiagOnX, LatencyFromRepaintToFrame) {
  video::ProbeEnv env = video::ProbeEnv::standard();
  ASSERT_EQ(env.cmdline.screen.width, 1280);
  auto l = pipelineLatency(cfg_, "x264", *video::findLevel("hi"), {}, env);
  ASSERT_TRUE(l) << l.error().text();
  std::cout << "latency at hi: median " << l->median.count() << " ms, 95th percentile " << l->p95.count() << " ms\n";
  EXPECT_GT(l->median.count(), 0);
  EXPECT_GE(l->p95, l->median);
  // A frame of a 60 fps capture, its encode and the loopback: well under a second even on
  // a busy machine; a flip mistaken for another would show as seconds.
  EXPECT_LT(l->median, 1000ms);
}

// Without the window nothing on the screen changes: every flip is missed and said so.
TEST_F(DiagOnX, LatencyWithoutAChangeSaysTheFlipNeverAppeared) {
  video::ProbeEnv env = video::ProbeEnv::standard();
  struct still final : platform::NoiseWindow {
    Result<void> repaint() override { return {}; }
    void pump(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
  };
  auto l = pipelineLatency(cfg_, "x264", *video::findLevel("hi"), {}, env,
                           [](int, int, int, int, int) -> Result<std::unique_ptr<platform::NoiseWindow>> {
                             return std::unique_ptr<platform::NoiseWindow>(new still);
                           });
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().text().starts_with("flip 1 never appeared (")) << l.error().text();
  EXPECT_TRUE(l.error().text().ends_with("still frames seen, looking for >= 4000 bytes)")) << l.error().text();
}

TEST_F(DiagOnX, EncodeProbeMeasuresEveryMode) {
  video::ProbeEnv env = video::ProbeEnv::standard();
  std::string r = encodeProbe(cfg_, " LO ", env, {}, "1.0.49");
  std::cout << r;
  EXPECT_TRUE(r.starts_with("encoder x264 on 1280x720, level lo (1280x720, 20 fps, cap 1500 kbps), agent 1.0.49\n"))
      << r;
  EXPECT_EQ(r.find("failed"), std::string::npos) << r;
  for (const char* row : {"  cbr  (shipping)   ", "  vbr  (candidate)   ", "  alt  crf 23   "}) {
    auto at = r.find(row);
    ASSERT_NE(at, std::string::npos) << row;
    std::string line = r.substr(at, r.find('\n', at) - at);
    EXPECT_NE(line.find(" fps"), std::string::npos) << line;
    EXPECT_TRUE(line.find("  0.9") != std::string::npos || line.find("  1.0000") != std::string::npos)
        << "an encode of a still desktop is close to it: " << line;
  }
  EXPECT_TRUE(r.ends_with("the difference is hard to see.\nAn encode speed below 20 fps (the level's frame rate) "
                          "cannot keep up with the screen.\nThe level caps the bitrate at 1500 kbps; \"NO cap\" modes "
                          "may go above it on busy pictures.\n"));
}

// The lab's short encodes on an ffmpeg without Media Foundation and without a Quick Sync
// device: each says why, in a line of ffmpeg's own.
TEST_F(DiagOnX, ShortEncodesSayWhyAnEncoderIsMissing) {
  std::string qsv = qsvStatus(cfg_.FFmpeg);
  EXPECT_TRUE(qsv.starts_with("unavailable: ")) << qsv;
  EXPECT_LE(qsv.size(), std::string("unavailable: ").size() + 90);
  EXPECT_NE(qsv.find("qsv"), std::string::npos) << qsv;
  auto mf = mftName(cfg_.FFmpeg, false);
  ASSERT_FALSE(mf);
  EXPECT_NE(mf.error().text().find("h264_mf"), std::string::npos) << mf.error().text();
}

// XTest has no touch: contacts played as the pointer arrive as clicks and presses of a
// pointer that is not a touch contact, and the check fails.
TEST_F(DiagOnX, TouchTurnedIntoClicksFailsTheCheck) {
  input::InputSender sender(platform::systemInput());
  auto asMouse = [&sender](int64_t, int64_t phase, double x, double y) -> Result<void> {
    sender.injectMove(x, y);
    if (phase == 0) sender.injectButton(0, true);
    if (phase == 2) sender.injectButton(0, false);
    return {};
  };
  TouchEffect e = touchEffectCheck("XTest pointer", {1280, 720}, asMouse, platform::openTouchTestWindow);
  std::cout << e.summary << "\n";
  EXPECT_FALSE(e.passed);
  EXPECT_EQ(e.summary,
            "engine XTest pointer; tap: inject ok/ok, window saw 0 touch press, 1 click; drag: inject ok, window saw 0 "
            "touch presses total, 0 touch moves, 0 touch lifts, 2 non-touch presses");
}

TEST_F(DiagOnX, TouchTestCommandReportsClicksAndFails) {
  auto r = testing::runProgram({(testing::binDir() / "quor-host").string(), "-touchtest"}, {{"DISPLAY", x_->display()}},
                               std::chrono::seconds(60));
  std::cout << r.output;
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("InjectTouchInput unavailable: this machine has no touch digitizer"), std::string::npos);
  EXPECT_NE(r.output.find("The agent will keep turning taps into clicks on this machine.\n"), std::string::npos);
}

}  // namespace
}  // namespace quor::diag
