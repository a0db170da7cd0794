// The capture runner end to end with a stand-in encoder program (tests/fakes/programs)
// that sends H.264-shaped RTP to the runner's loopback port: packets reach the track,
// a level change hands over without a gap, a run that exits is restarted with the
// back-off and logged with its stderr tail, a locked desktop lets nothing through,
// keyframes on request in both modes, and stop ends every
// process.
#include <gtest/gtest.h>

#include "common/sync.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "host/video/capture.h"
#include "platform/process.h"
#include "rtc/rtp.h"
#include "tests/fakes/recording_track.h"
#include "tests/fakes/subprocess.h"

namespace quor::video {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr auto kWait = 15s;

using quor::testing::RecordingTrack;

template <class Pred>
bool eventually(Pred pred, std::chrono::nanoseconds limit = kWait) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

size_t countLines(const LogCapture& log, std::string_view text) {
  size_t n = 0;
  for (const auto& m : log.messages()) n += m.find(text) != std::string::npos;
  return n;
}

uint16_t seqOf(const Bytes& p) { return static_cast<uint16_t>(p[2] << 8 | p[3]); }
uint32_t tsOf(const Bytes& p) { return uint32_t{p[4]} << 24 | uint32_t{p[5]} << 16 | uint32_t{p[6]} << 8 | p[7]; }

// The stand-in puts its process id at the end of every slice.
uint32_t pidOf(const Bytes& p) {
  auto v = rtc::parseRtp(p);
  if (!v || v->payload.size() < 5 || v->payload[0] == 0x78) return 0;  // parameter sets carry none
  auto s = v->payload.last(4);
  return uint32_t{s[0]} << 24 | uint32_t{s[1]} << 16 | uint32_t{s[2]} << 8 | s[3];
}

size_t distinctPids(const std::vector<Bytes>& ps) {
  std::vector<uint32_t> order;
  for (const auto& p : ps) {
    uint32_t pid = pidOf(p);
    if (pid != 0 && (order.empty() || order.back() != pid)) order.push_back(pid);
  }
  return order.size();
}

// Every packet follows the one before: sequence number + 1, timestamp not going back.
void expectContinuous(const std::vector<Bytes>& ps) {
  for (size_t i = 1; i < ps.size(); i++) {
    ASSERT_EQ(seqOf(ps[i]), static_cast<uint16_t>(seqOf(ps[i - 1]) + 1)) << "gap before packet " << i;
    ASSERT_GE(static_cast<int32_t>(tsOf(ps[i]) - tsOf(ps[i - 1])), 0) << "timestamp went back at packet " << i;
  }
}

// A capture on its own thread, with the stand-in encoder as the encoder program and a
// starter that records every process and may add the stand-in's own flags.
struct Harness {
  std::shared_ptr<RecordingTrack> track = std::make_shared<RecordingTrack>();
  kfMemory margins;
  std::mutex mu;
  std::vector<std::shared_ptr<ffproc>> procs;
  std::vector<std::vector<std::string>> argLists;
  std::vector<std::chrono::steady_clock::time_point> startTimes;
  std::vector<std::string> screens;
  // Extra stand-in flags for the n-th start (0-based).
  std::function<std::vector<std::string>(size_t n)> extra = [](size_t) { return std::vector<std::string>{}; };
  std::function<void(size_t n)> beforeStart = [](size_t) {};
  std::atomic<bool> locked{false};
  CaptureSetup setup;
  std::unique_ptr<capture> cap;
  std::thread loop;

  Harness(std::string level = "min", std::string kfModeValue = "restart") {
    platform::killChildrenWithUs();  // a test that crashes leaves no encoder behind
    setup.cfg.FFmpeg = (testing::binDir() / "quor-fake-encoder").string();
    setup.cfg.Encoder = "x264";
    setup.track = track;
    setup.level = level;
    setup.onScreen = [this](const std::string& s) {
      std::lock_guard lk(mu);
      screens.push_back(s);
    };
    setup.cmdline.getenv = [](const std::string& k) { return k == "QUOR_TEST_SOURCE" ? "testsrc" : std::string(); };
    setup.cmdline.screen = {64, 48};
    setup.cmdline.captureInput = linuxCaptureInput;
    setup.cmdline.kfMode = kfModeValue;
    setup.margins = &margins;
    setup.switchBreak = false;
    setup.host.captureState = [this] {
      return locked ? CaptureState{"locked", false} : CaptureState{"ok", true};
    };
    setup.host.start = [this](const Config& cfg, const std::vector<std::string>& args, bool withStdin,
                              const std::string& desktop) -> Result<std::shared_ptr<ffproc>> {
      size_t n;
      {
        std::lock_guard lk(mu);
        n = argLists.size();
        argLists.push_back(args);
        startTimes.push_back(std::chrono::steady_clock::now());
      }
      beforeStart(n);
      auto all = args;
      for (auto& a : extra(n)) all.push_back(a);
      auto p = startCapture(cfg, all, withStdin, desktop);
      if (p) {
        std::lock_guard lk(mu);
        procs.push_back(*p);
      }
      return p;
    };
  }

  void start() {
    cap = std::make_unique<capture>(setup);
    loop = std::thread([this] { cap->run(); });
  }

  size_t starts() {
    std::lock_guard lk(mu);
    return argLists.size();
  }

  // Stops the capture and checks that every process it started has ended.
  void stopAndCheck() {
    cap->stop();
    loop.join();
    EXPECT_EQ(cap->runCount(), 0u);
    std::lock_guard lk(mu);
    for (auto& p : procs) EXPECT_TRUE(p->exited().waitFor(kWait)) << "process " << p->pid() << " still runs";
  }

  ~Harness() {
    if (loop.joinable()) {
      cap->stop();
      loop.join();
    }
  }
};

TEST(CaptureRun, PacketsFlowAndALevelChangeHandsOverWithoutAGap) {
  LogCapture log;
  Harness h("min");
  h.start();
  ASSERT_TRUE(eventually([&] { return h.track->count() >= 10; })) << "no packets";
  EXPECT_TRUE(log.contains("capture: ffmpeg started (min)"));
  h.cap->setLevel("lo");
  ASSERT_TRUE(eventually([&] { return log.contains("capture: switched to lo without a gap"); }));
  size_t at = h.track->count();
  ASSERT_TRUE(eventually([&] { return h.track->count() >= at + 10; }));
  h.stopAndCheck();

  auto ps = h.track->packets();
  expectContinuous(ps);
  EXPECT_EQ(distinctPids(ps), 2u) << "the old run's packets never follow the new run's";
  EXPECT_EQ(h.starts(), 2u);
  // The replacement was built for the new level: "lo" is 20 frames a second.
  auto& second = h.argLists.at(1);
  EXPECT_NE(std::find(second.begin(), second.end(), "testsrc2=size=64x48:rate=20,format=bgra"), second.end());
  // The new run's first packet to go out opens its keyframe (its parameter sets), right
  // after the old run's last frame ended.
  const uint32_t firstPid = pidOf(ps.at(1));  // ps[0] holds the parameter sets
  bool found = false;
  for (size_t i = 2; i < ps.size() && !found; i++) {
    if (pidOf(ps[i]) != 0 && pidOf(ps[i]) != firstPid) {
      found = true;
      auto sets = rtc::parseRtp(ps[i - 1]);
      auto before = rtc::parseRtp(ps[i - 2]);
      ASSERT_TRUE(sets && before);
      EXPECT_TRUE(isKeyframeStart(sets->payload));
      EXPECT_EQ(sets->payload[0], 0x78);
      EXPECT_TRUE(before->header.marker);
    }
  }
  EXPECT_TRUE(found);
}

TEST(CaptureRun, ThreeLevelRequestsBeforeTheLoopLooksMakeOneReplacement) {
  LogCapture log;
  Harness h("hi");
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  h.beforeStart = [&](size_t n) {
    if (n != 0) return;
    std::unique_lock lk(gateMu);
    gateCv.wait(lk, [&] { return open; });
  };
  h.start();
  ASSERT_TRUE(eventually([&] { return h.starts() == 1; }));
  h.cap->setLevel("med");
  h.cap->setLevel("lo");
  h.cap->setLevel("min");
  {
    std::lock_guard lk(gateMu);
    open = true;
  }
  gateCv.notify_all();
  ASSERT_TRUE(eventually([&] { return log.contains("capture: switched to min without a gap"); }));
  // Give a stray second request the time to show.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(h.starts(), 2u);
  EXPECT_EQ(countLines(log, "capture: switched to"), 1u);
  h.stopAndCheck();
}

TEST(CaptureRun, AnExitingRunIsRestartedWithBackOffAndLoggedWithItsTail) {
  LogCapture log;
  Harness h("min");
  h.extra = [](size_t) { return std::vector<std::string>{"--fake-exit-after", "3", "--fake-stderr", "boom"}; };
  h.start();
  ASSERT_TRUE(eventually([&] { return h.starts() >= 4; }, 30s));
  h.stopAndCheck();
  EXPECT_TRUE(log.contains("(3 frames): boom | fake encoder: stopping after 3 frames")) << [&] {
    std::string all;
    for (auto& m : log.messages()) all += m + "\n";
    return all;
  }();
  EXPECT_TRUE(log.contains("capture: ffmpeg exited after "));
  // Each wait is at least the back-off: 0.5 s, 1 s, 2 s after runs that lasted 0.2 s.
  const std::chrono::milliseconds minGap[] = {500ms, 1000ms, 2000ms};
  for (size_t i = 0; i < 3; i++) EXPECT_GE(h.startTimes[i + 1] - h.startTimes[i], minGap[i]) << "restart " << i + 1;
  expectContinuous(h.track->packets());
}

// A refused screen stays "protected" across the back-off and the next start, and turns
// "ok" only when a complete frame of the next run has arrived.
TEST(CaptureRun, ProtectedLastsUntilTheNextCompleteFrame) {
  LogCapture log;
  Harness h("min");
  h.extra = [](size_t n) {
    if (n == 0) return std::vector<std::string>{"--fake-exit-after", "0", "--fake-stderr", "Desktop duplication access denied"};
    return std::vector<std::string>{};
  };
  std::vector<std::string> screenAtStart;
  h.beforeStart = [&](size_t n) {
    if (n == 1) screenAtStart.push_back(h.cap->screen());
  };
  std::vector<size_t> packetsWhenOk;
  h.setup.onScreen = [&](const std::string& state) {
    std::lock_guard lk(h.mu);
    h.screens.push_back(state);
    if (state == "ok") packetsWhenOk.push_back(h.track->count());
  };
  h.start();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(h.mu);
    return !packetsWhenOk.empty();
  }, 30s));
  h.stopAndCheck();
  EXPECT_EQ(screenAtStart, std::vector<std::string>{"protected"}) << "the back-off did not end the refusal";
  EXPECT_EQ(h.screens, (std::vector<std::string>{"protected", "ok"}));
  ASSERT_EQ(packetsWhenOk.size(), 1u);
  EXPECT_GT(packetsWhenOk[0], 0u) << "ok came before any frame of the next run";
}

TEST(CaptureRun, ALockedDesktopLetsNothingThroughAndStopsTheRunOnRequest) {
  LogCapture log;
  Harness h("min");
  h.start();
  ASSERT_TRUE(eventually([&] { return h.track->count() >= 5; }));
  h.locked = true;
  std::this_thread::sleep_for(50ms);  // a packet already past the check may still land
  size_t frozen = h.track->count();
  std::this_thread::sleep_for(400ms);  // the run is alive and sending all along
  EXPECT_EQ(h.track->count(), frozen) << "packets reached the track while the desktop was locked";
  EXPECT_EQ(h.cap->runCount(), 1u);

  h.cap->desktopChanged();
  ASSERT_TRUE(eventually([&] {
    return log.contains("capture: stopped on purpose -- the screen is one system mode may not show (locked)");
  }));
  ASSERT_TRUE(eventually([&] { return h.cap->runCount() == 0; }));
  EXPECT_EQ(h.cap->screen(), "locked");

  h.locked = false;
  h.cap->desktopChanged();
  ASSERT_TRUE(eventually([&] { return h.track->count() >= frozen + 5; }));
  h.stopAndCheck();
  EXPECT_EQ(h.screens, (std::vector<std::string>{"locked", "ok"}));
  // Packets dropped while locked were numbered already, so the phone sees a gap there;
  // before and after it the stream is continuous.
  auto ps = h.track->packets();
  expectContinuous({ps.begin(), ps.begin() + static_cast<std::ptrdiff_t>(frozen)});
  expectContinuous({ps.begin() + static_cast<std::ptrdiff_t>(frozen), ps.end()});
}

TEST(CaptureRun, ANewEncoderThatDiesAtOnceKeepsTheOldPicture) {
  LogCapture log;
  Harness h("min");
  h.extra = [](size_t n) {
    return n == 1 ? std::vector<std::string>{"--fake-exit-after", "0", "--fake-stderr", "no such device"}
                  : std::vector<std::string>{};
  };
  h.start();
  ASSERT_TRUE(eventually([&] { return h.track->count() >= 5; }));
  h.cap->setLevel("lo");
  ASSERT_TRUE(eventually([&] {
    return log.contains("capture: the lo encoder stopped before taking over (no such device); keeping min");
  }));
  size_t at = h.track->count();
  ASSERT_TRUE(eventually([&] { return h.track->count() >= at + 5; })) << "the old run stopped sending";
  h.stopAndCheck();
  auto ps = h.track->packets();
  expectContinuous(ps);
  EXPECT_EQ(distinctPids(ps), 1u);
}

TEST(CaptureRun, KeyframeByCommandLandsAndItsMarginIsRemembered) {
  LogCapture log;
  Harness h("min", "command");
  h.start();
  ASSERT_TRUE(eventually([&] { return h.track->count() >= 3; }));
  // Requests that come too soon after the run's own keyframe are dropped; keep asking.
  ASSERT_TRUE(eventually([&] {
    h.cap->keyframe(true);
    return log.contains("keyframe: new one (a packet the phone needs was refused, ");
  }));
  // A second keyframe from the same run: parameter sets again, in the same process.
  ASSERT_TRUE(eventually([&] {
    auto ps = h.track->packets();
    size_t keys = 0;
    for (auto& p : ps) {
      auto v = rtc::parseRtp(p);
      keys += v && !v->payload.empty() && v->payload[0] == 0x78;
    }
    return keys >= 2;
  }));
  EXPECT_EQ(h.starts(), 1u) << "command mode makes no new run";
  h.stopAndCheck();
  EXPECT_TRUE(log.contains("capture: keyframes on request: 1 asked, 1 landed, 0 missed; now aiming 4 frames ahead"));
  auto m = h.margins.get("x264/15");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->margin, 4);
  EXPECT_EQ(m->floor, 2);
}

TEST(CaptureRun, KeyframeByRestartStartsOneFreshRun) {
  LogCapture log;
  Harness h("min", "restart");
  h.start();
  ASSERT_TRUE(eventually([&] { return h.track->count() >= 3; }));
  ASSERT_TRUE(eventually([&] {
    h.cap->keyframe(true);
    return log.contains("keyframe: new one (");
  }));
  h.cap->keyframe(true);  // right after: too soon
  ASSERT_TRUE(eventually([&] { return log.contains("capture: switched to min without a gap"); }));
  h.cap->keyframe(false);
  h.stopAndCheck();
  EXPECT_EQ(countLines(log, "keyframe: new one"), 1u);
  EXPECT_EQ(h.starts(), 2u);
  expectContinuous(h.track->packets());
}

}  // namespace
}  // namespace quor::video
