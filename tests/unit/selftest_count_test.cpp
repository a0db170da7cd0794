#include "host/video/selftest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace quor::video {
namespace {

using namespace std::chrono_literals;

// An RTP packet (version 2, payload type 96) with the marker bit as given and the
// payload after the 12-byte header; padded with zeros to `size` when that is larger.
std::vector<uint8_t> rtp(bool marker, std::vector<uint8_t> payload, size_t size = 0) {
  std::vector<uint8_t> p(12 + payload.size(), 0);
  p[0] = 0x80;
  p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | 96);
  p[3] = 1;
  p[11] = 1;
  std::copy(payload.begin(), payload.end(), p.begin() + 12);
  if (p.size() < size) p.resize(size, 0);
  return p;
}

TEST(SelfTestCount, ParameterSetsAndKeyframesInEveryPacketShape) {
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    int64_t sps, idr;
  } cases[] = {
      {"single SPS", {0x67, 1, 2}, 1, 0},
      {"single IDR slice", {0x65, 1}, 0, 1},
      {"other slice", {0x41, 1}, 0, 0},
      {"STAP-A with SPS, PPS, IDR", {0x78, 0, 2, 0x67, 1, 0, 1, 0x68, 0, 2, 0x65, 9}, 1, 1},
      {"STAP-A cut short", {0x78, 0, 9, 0x67, 1}, 0, 0},
      {"FU-A start of an IDR", {0x7C, 0x85, 1, 2}, 0, 1},
      {"FU-A middle of an IDR", {0x7C, 0x05, 1, 2}, 0, 0},
      {"FU-A end of an IDR", {0x7C, 0x45, 1, 2}, 0, 0},
  };
  for (const auto& c : cases) {
    selfTestCount n(1s);
    n.add(rtp(false, c.payload), SteadyClock::now());
    EXPECT_EQ(n.sps, c.sps) << c.name;
    EXPECT_EQ(n.idr, c.idr) << c.name;
  }
}

TEST(SelfTestCount, FrameRateOverTheDurationAndTheVerdict) {
  const Level level{0, 20, 1500};
  auto run = [&](int frames, std::chrono::milliseconds gap, size_t size) {
    selfTestCount n(1s);
    Deadline t0 = SteadyClock::now();
    n.add(rtp(false, {0x67, 1}), t0);
    n.add(rtp(false, {0x65, 1}), t0);
    for (int i = 0; i < frames; ++i) n.add(rtp(true, {0x41, 1}, size), t0 + i * gap);
    return n;
  };
  std::string out;
  auto collect = [&](const std::string& s) { out += s; };

  auto full = run(25, 50ms, 1000);  // 20 fps for over a second: 21 frames within 1 s of the first
  EXPECT_EQ(full.framesInD, 21);
  EXPECT_TRUE(full.done(SteadyClock::now() + 2s));
  EXPECT_EQ(selfTestVerdict(full, level, collect), 0);
  EXPECT_EQ(out, "SELFTEST PASS\n");

  out.clear();
  auto slow = run(20, 62ms, 1000);  // ~16 fps: passes, with the warning
  EXPECT_EQ(selfTestVerdict(slow, level, collect), 0);
  EXPECT_EQ(out, "WARNING: 17.0 fps is below 90% of 20 (another screen-capture app running?)\nSELFTEST PASS\n");

  out.clear();
  auto big = run(25, 50ms, 1300);  // full rate, but packets over 1200 bytes
  EXPECT_EQ(big.oversize, 25);
  EXPECT_EQ(selfTestVerdict(big, level, collect), 1);
  EXPECT_EQ(out, "SELFTEST FAIL\n");

  out.clear();
  selfTestCount none(1s);
  EXPECT_EQ(selfTestVerdict(none, level, collect), 1) << "no frame";
  EXPECT_EQ(out, "SELFTEST FAIL\n");
}

}  // namespace
}  // namespace quor::video
