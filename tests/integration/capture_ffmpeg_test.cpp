// The capture runner with the real encoder program: Debian's ffmpeg encodes its test
// picture with x264 and sends RTP to the runner's loopback port; packets reach the track
// with a keyframe at the start, a level change and a keyframe by restart each splice a
// fresh encoder in without a gap, and stop ends every ffmpeg. Also the keyframe probe of
// this ffmpeg. Skipped when ffmpeg is not installed.
#include <gtest/gtest.h>

#include "tests/fakes/recording_track.h"
#include "tests/fakes/xvfb.h"

#include <algorithm>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "common/log.h"
#include "host/video/capture.h"
#include "platform/process.h"
#include "rtc/rtp.h"

namespace quor::video {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr auto kWait = 30s;

using quor::testing::findProgram;

using quor::testing::RecordingTrack;

// The predicate is tested before the clock, so a condition that already holds returns without a
// sleep. It runs about every 10 ms on the calling thread and may have side effects, as the
// keyframe request below does.
template <class Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Counts only messages equal to the whole line; a message with anything added is left out.
size_t countLines(const LogCapture& log, std::string_view line) {
  auto ms = log.messages();
  return static_cast<size_t>(std::count(ms.begin(), ms.end(), line));
}

struct Summary {
  size_t packets = 0, frames = 0, keyStarts = 0, gaps = 0, oversized = 0;
};

// A packet that does not parse adds to no count, and the steps into and out of it are not compared
// for a gap.
Summary summarise(const std::vector<Bytes>& ps) {
  Summary s;
  std::optional<uint32_t> lastKeyTs;
  for (size_t i = 0; i < ps.size(); i++) {
    auto v = rtc::parseRtp(ps[i]);
    if (!v) continue;
    s.packets++;
    // The marker bit is set on a frame's last packet, so a frame counts only once its end has
    // arrived.
    s.frames += v->header.marker;
    s.oversized += ps[i].size() > 1200;
    // Packets of one frame share a timestamp, so several that look like a keyframe start count
    // once: starts at 0, 0 and 3000 give 2. The empty optional lets a first timestamp of 0 count.
    if (isKeyframeStart(v->payload) && lastKeyTs != v->header.timestamp) {
      s.keyStarts++;
      lastKeyTs = v->header.timestamp;
    }
    if (i > 0) {
      auto prev = rtc::parseRtp(ps[i - 1]);
      // The cast wraps the expected number as RTP does: after 65535 comes 0, which is no gap.
      if (prev && v->header.sequenceNumber != static_cast<uint16_t>(prev->header.sequenceNumber + 1)) s.gaps++;
    }
  }
  return s;
}

class CaptureFFmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::killChildrenWithUs();  // a test that crashes leaves no encoder behind
    auto ff = findProgram("ffmpeg");
    if (!ff) GTEST_SKIP() << "ffmpeg is not installed";
    setup.cfg.FFmpeg = *ff;
    setup.cfg.Encoder = "x264";
    setup.track = track;
    setup.level = "min";
    setup.cmdline.getenv = [](const std::string& k) { return k == "QUOR_TEST_SOURCE" ? "testsrc" : std::string(); };
    setup.cmdline.screen = {320, 240};
    setup.cmdline.captureInput = linuxCaptureInput;
    // A keyframe request is met by a new encoder process, which the count of three processes below
    // relies on.
    setup.cmdline.kfMode = "restart";
    setup.switchBreak = false;
    // Wraps the real starter and keeps a share of each process, so a test can still ask whether it
    // exited after the capture has finished with it.
    setup.host.start = [this](const Config& cfg, const std::vector<std::string>& args, bool withStdin,
                              const std::string& desktop) -> Result<std::shared_ptr<ffproc>> {
      auto p = startCapture(cfg, args, withStdin, desktop);
      if (p) {
        std::lock_guard lk(mu);
        procs.push_back(*p);
      }
      return p;
    };
  }

  void TearDown() override {
    // A failed ASSERT leaves the test body with the loop still running, and destroying a joinable
    // thread would terminate the program. After a skip or a finished test there is nothing to
    // join.
    if (loop.joinable()) {
      cap->stop();
      loop.join();
    }
  }

  void start() {
    cap = std::make_unique<capture>(setup);
    loop = std::thread([this] { cap->run(); });
  }

  size_t frames() const { return summarise(track->packets()).frames; }

  std::shared_ptr<RecordingTrack> track = std::make_shared<RecordingTrack>();
  CaptureSetup setup;
  std::mutex mu;
  std::vector<std::shared_ptr<ffproc>> procs;
  std::unique_ptr<capture> cap;
  std::thread loop;
};

TEST_F(CaptureFFmpeg, LevelChangeAndKeyframeSpliceFreshEncodersWithoutAGap) {
  LogCapture log;
  start();
  ASSERT_TRUE(eventually([&] { return frames() >= 10; })) << "no frames from ffmpeg";
  const auto t0 = std::chrono::steady_clock::now();
  cap->setLevel("lo");
  ASSERT_TRUE(eventually([&] { return log.contains("capture: switched to lo without a gap"); }));
  RecordProperty("level_switch_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - t0)
                                        .count()));
  // A request too soon after a keyframe is dropped, so it is repeated until the log shows one was
  // taken.
  ASSERT_TRUE(eventually([&] {
    cap->keyframe(true);
    return log.contains("keyframe: new one (");
  }));
  // The restart keeps the level and so logs the same line again; the second one shows that the
  // third encoder has taken over.
  ASSERT_TRUE(eventually([&] { return countLines(log, "capture: switched to lo without a gap") >= 2; }));
  size_t before = frames();
  ASSERT_TRUE(eventually([&] { return frames() >= before + 10; }));
  cap->stop();
  loop.join();

  Summary s = summarise(track->packets());
  RecordProperty("packets", static_cast<int>(s.packets));
  RecordProperty("frames", static_cast<int>(s.frames));
  EXPECT_EQ(s.gaps, 0u) << "sequence numbers skipped";
  EXPECT_EQ(s.oversized, 0u);
  // At least three, for min, lo and the restarted lo; an encoder may add keyframes of its own.
  EXPECT_GE(s.keyStarts, 3u) << "each of the three runs opens with a keyframe";
  std::lock_guard lk(mu);
  EXPECT_EQ(procs.size(), 3u);
  for (auto& p : procs) EXPECT_TRUE(p->exited().waitFor(10s)) << "ffmpeg " << p->pid() << " still runs";
  EXPECT_EQ(cap->runCount(), 0u);
}

TEST_F(CaptureFFmpeg, ThisFFmpegTakesNoKeyframeCommands) {
  auto probe = keyframeProbe(setup.cfg.FFmpeg, 10s);
  RecordProperty("reason", probe.reason);
  // Debian's 5.1 refuses the option; a build that takes it answers "command".
  if (probe.mode == "command") {
    EXPECT_EQ(probe.reason, "");
  } else {
    EXPECT_EQ(probe.mode, "restart");
    // Searching back from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(probe.reason.rfind("exit ", 0), 0u) << probe.reason;
  }
}

}  // namespace
}  // namespace quor::video
