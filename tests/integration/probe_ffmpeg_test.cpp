// Encoder probes and the live measurement with real encoder programs: Debian's ffmpeg
// encodes its synthetic picture (QUOR_TEST_SOURCE=testsrc, no X display needed) with x264,
// the hardware families fail with ffmpeg's own words, and the stand-in encoder shows the
// counting rules (an early exit after some frames, an exit without any, silence). Also
// the agent's "-probe" report and the processor time of a process. Skipped when ffmpeg
// is not installed.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "host/video/capacity.h"
#include "host/video/encoders.h"
#include "host/video/families.h"
#include "platform/cputime.h"
#include "tests/fakes/subprocess.h"
#include "tests/fakes/xvfb.h"
#include "tests/fakes/temp_dir.h"

namespace quor::video {
namespace {

using namespace std::chrono_literals;

// The encoder program on PATH; empty when it is not installed.
std::string findFFmpeg() { return quor::testing::findProgram("ffmpeg").value_or(""); }

// The synthetic picture at a small size, plus the extra input words given.
ProbeEnv testEnv(std::string ffIn = "") {
  ProbeEnv env;
  env.cmdline.getenv = [ffIn](const std::string& k) -> std::string {
    if (k == "QUOR_TEST_SOURCE") return "testsrc";
    if (k == "QUOR_FF_IN") return ffIn;
    return "";
  };
  env.cmdline.screen = {640, 360};
  return env;
}

Config configFor(const std::string& program) {
  Config c;
  c.FFmpeg = program;
  return c;
}

const Level kLo = *findLevel("lo");

class RealFFmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed";
  }
  std::string ffmpeg = findFFmpeg();
};

TEST_F(RealFFmpeg, X264ProbeCountsFrames) {
  auto n = probeOneOpt(configFor(ffmpeg), "x264", kLo, kSelectProbeTime, {}, testEnv());
  ASSERT_TRUE(n.has_value()) << n.error().text();
  // 20 fps for 1.5 s, less the encoder's start.
  EXPECT_GE(*n, kMinProbeFrames);
  EXPECT_LE(*n, 31);
}

TEST_F(RealFFmpeg, FamiliesThisMachineLacksReportFFmpegsError) {
  struct Case {
    const char* family;
    const char* says;  // a piece of what Debian's ffmpeg writes
  } cases[] = {{"nvenc", "h264_nvenc"}, {"qsv", "h264_qsv"}, {"mf", "scenario"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    auto n = probeOneOpt(configFor(ffmpeg), c.family, kLo, kSelectProbeTime, {}, testEnv());
    ASSERT_FALSE(n.has_value()) << *n << " frames";
    EXPECT_TRUE(n.error().text().starts_with("ffmpeg exited: ")) << n.error().text();
    EXPECT_NE(n.error().text().find(c.says), std::string::npos) << n.error().text();
  }
}

TEST_F(RealFFmpeg, SearchSettlesOnX264) {
  ProbeChoice c = probeEncoder(kEncoderCandidates, kSelectProbeTime, {}, realProbe(configFor(ffmpeg), testEnv()));
  EXPECT_EQ(c.family, "x264");
  ASSERT_EQ(c.notes.size(), 4u);
  EXPECT_TRUE(c.notes[0].starts_with("nvenc: ffmpeg exited: ")) << c.notes[0];
  EXPECT_TRUE(c.notes[3].starts_with("x264: ")) << c.notes[3];
  EXPECT_TRUE(c.notes[3].ends_with(" frames OK")) << c.notes[3];
}

TEST_F(RealFFmpeg, LiveMeasurementGivesSaneFigures) {
  auto m = measureLive(configFor(ffmpeg), "x264", *findLevel("med"), 2s, {}, testEnv());
  ASSERT_TRUE(m.has_value()) << m.error().text();
  // The synthetic source is paced at 30 fps; a loaded machine may deliver fewer.
  EXPECT_GT(m->fps, 5);
  EXPECT_LT(m->fps, 40);
  EXPECT_GT(m->percent, 0);
  EXPECT_LE(m->percent, 100);
}

TEST_F(RealFFmpeg, AgentProbeReport) {
  testing::TempDir dir;
  const std::string token(64, 'a');
  const std::string cfg = dir.write("quor-host.json", "{\"signal\":\"ws://127.0.0.1:9\",\"token\":\"" + token +
                                                          "\",\"ffmpeg\":\"" + ffmpeg + "\",\"deviceId\":\"probe-report\"}")
                              .string();
  auto r = testing::runProgram({(testing::binDir() / "quor-host").string(), "-config", cfg, "-probe"},
                               {{"QUOR_TEST_SOURCE", "testsrc"}, {"QUOR_TEST_NO_IDENTITY", "1"}}, 30s);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("screen "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\n  nvenc  unusable (ffmpeg exited: "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\n  mf     unusable (ffmpeg exited: "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\n  x264   WORKS ("), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(" frames in 2 s)\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("starting as"), std::string::npos) << "the report ends the process";
}

// The stand-in encoder program: the extra input words reach it as its own flags.
class StandIn : public ::testing::Test {
 protected:
  Config cfg = configFor((testing::binDir() / "quor-fake-encoder").string());
};

TEST_F(StandIn, CountingRules) {
  struct Case {
    const char* name;
    std::string flags;
    std::optional<int64_t> frames;  // nothing: an error
    std::string error;
  } cases[] = {
      {"exits_after_three_frames", "--fake-exit-after 3", 3, ""},
      {"exits_without_a_frame", "--fake-exit-after 0 --fake-stderr no-picture-here", std::nullopt,
       "ffmpeg exited: no-picture-here"},
      {"silent_until_the_limit", "--fake-silent", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = probeOneOpt(cfg, "x264", kLo, 800ms, {}, testEnv(c.flags));
    if (c.frames) {
      ASSERT_TRUE(n.has_value()) << n.error().text();
      EXPECT_EQ(*n, *c.frames);
    } else {
      ASSERT_FALSE(n.has_value());
      EXPECT_EQ(n.error().text(), c.error);
    }
  }
}

TEST_F(StandIn, AProgramThatCannotStartIsAnError) {
  testing::TempDir dir;
  dir.write("not-a-program", "");
  auto n = probeOneOpt(configFor((dir / "not-a-program").string()), "x264", kLo, 800ms, {}, testEnv());
  EXPECT_FALSE(n.has_value());
}

TEST_F(StandIn, MeasurementOfAnEncoderThatEnds) {
  auto m = measureLive(cfg, "x264", kLo, 2s, {}, testEnv("--fake-exit-after 0 --fake-stderr gone"));
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().text(), "ffmpeg exited: gone");
}

TEST(ProcessCPU, GrowsWithWorkAndFailsForNoProcess) {
  auto before = platform::processCPU(::getpid());
  ASSERT_TRUE(before.has_value()) << before.error().text();
  const auto until = std::chrono::steady_clock::now() + 200ms;
  volatile uint64_t spin = 0;
  while (std::chrono::steady_clock::now() < until) spin = spin + 1;
  auto after = platform::processCPU(::getpid());
  ASSERT_TRUE(after.has_value());
  EXPECT_GT(*after, *before);

  // A child that has ended and been reaped has no times left to read.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(platform::processCPU(child).has_value());
  EXPECT_GE(platform::logicalCPUs(), 1);
}

}  // namespace
}  // namespace quor::video
