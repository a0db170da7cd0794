#include "host/transport/pacer.h"

#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "transport_fixture.h"

namespace quor::transport {
namespace {

using namespace testing;

constexpr uint32_t kSsrc = 0x1234;
const Bytes kPayload1200(1200, 0xAB);

struct PacerFixture : ::testing::Test {
  ManualClock clock;
  Wire wire{&clock};
  std::unique_ptr<pacer> p;

  void make(std::string mode, double factor = 2) {
    PacerOptions o;
    o.mode = std::move(mode);
    o.factor = factor;
    o.now = clock.fn();
    o.runTask = false;
    p = std::make_unique<pacer>(o);
  }
  Result<size_t> write(uint16_t seq, const Bytes& payload = kPayload1200) {
    return p->write(wire.writer(), rtpHeader(kSsrc, seq), payload, rtc::Attributes{});
  }
  // Runs the sending task's steps on the manual clock until the queue is empty.
  void drain() {
    for (int guard = 0; guard < 100000; ++guard) {
      auto w = p->drainOnce(clock.now());
      if (!w) return;
      clock.advance(*w);
    }
    FAIL() << "the queue never drained";
  }
};

TEST_F(PacerFixture, OffWritesAtOnceAndHasNoSummary) {
  make("off");
  p->setKbps(4000);
  for (uint16_t i = 0; i < 50; ++i) ASSERT_EQ(*write(i), 1212u);
  EXPECT_EQ(wire.count(), 50u);
  EXPECT_EQ(p->queued(), 0u);
  EXPECT_EQ(p->rate(), 0);
  EXPECT_EQ(p->summary(), "");
}

TEST_F(PacerFixture, LossyQueuesNothingBeforeTheFirstLossReport) {
  make("lossy");
  p->setKbps(4000);
  for (uint16_t i = 0; i < 10; ++i) write(i);
  EXPECT_EQ(wire.count(), 10u) << "before a loss report every packet goes at once";
  EXPECT_FALSE(p->hadLoss());
  p->noteLoss();
  EXPECT_TRUE(p->hadLoss());
  for (uint16_t i = 10; i < 20; ++i) EXPECT_EQ(*write(i), 1212u) << "every packet reports its wire size";
  EXPECT_EQ(wire.count(), 14u) << "the first four fit the bucket and leave at once";
  EXPECT_EQ(p->queued(), 6u);
  drain();
  EXPECT_EQ(wire.count(), 20u);
  EXPECT_EQ(p->summary(), "paced 10 packets (longest wait 7ms), sent 10 at once");
}

TEST_F(PacerFixture, KeyframeLeavesAtTheBucketRate) {
  // 4000 kbit/s with factor 2: 1,000,000 bytes/s and a burst of 5000 bytes.
  make("always");
  p->setKbps(4000);
  EXPECT_DOUBLE_EQ(p->rate(), 1'000'000);
  TimePoint start = clock.now();
  for (uint16_t i = 0; i < 60; ++i) write(i);
  drain();
  ASSERT_EQ(wire.count(), 60u);
  std::vector<double> ms;
  for (const auto& s : wire.sent) ms.push_back(std::chrono::duration<double, std::milli>(s.at - start).count());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ms[i], 0) << "packet " << i << " fits the first burst";
  EXPECT_GT(ms[4], 0);
  EXPECT_LE(ms[4], 1.212);
  for (size_t i = 5; i < ms.size(); ++i) EXPECT_NEAR(ms[i] - ms[i - 1], 1.212, 0.001) << "packet " << i;
  // A token bucket lets through at most its content plus the rate's refill in any window:
  // here 5000 + 5 ms x 1,000,000 bytes/s.
  for (size_t i = 0; i < ms.size(); ++i) {
    size_t bytes = 0;
    for (size_t j = i; j < ms.size() && ms[j] < ms[i] + 5; ++j) bytes += 1212;
    EXPECT_LE(bytes, 5000u + 5000u) << "window from packet " << i;
  }
  auto seqs = wire.seqs();
  EXPECT_EQ(seqs.front(), 0);
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end())) << "no packet overtakes another";
}

TEST_F(PacerFixture, NoPacketWaitsLongerThan150msAndTheDebtIsOneBurst) {
  make("always");
  p->setKbps(4000);  // 1,000,000 bytes/s, burst 5000
  for (uint16_t i = 0; i < 20; ++i) write(i);  // four fit the bucket, sixteen queue
  ASSERT_EQ(p->queued(), 16u);
  clock.advance(150ms);
  // Every queued packet has waited its 150 ms: all go now, the bucket far below zero ...
  for (int i = 0; i < 16; ++i) ASSERT_EQ(p->drainOnce(clock.now()), std::chrono::nanoseconds(0));
  EXPECT_EQ(wire.count(), 20u);
  // ... but never more than one burst below: the next packet queues although nothing is
  // ahead of it, and waits (1212 + 5000) / rate.
  write(20);
  EXPECT_EQ(p->queued(), 1u);
  auto wait = p->drainOnce(clock.now());
  ASSERT_TRUE(wait);
  using Micros = std::chrono::duration<double, std::micro>;
  EXPECT_NEAR(Micros(*wait).count(), 6212, 1);
  EXPECT_EQ(p->summary(), "paced 20 packets (longest wait 150ms), sent 0 at once");
}

TEST_F(PacerFixture, SlowRateStillSendsWithin150ms) {
  make("always");
  p->setKbps(8);  // 2000 bytes/s: a 1212-byte packet would need 0.6 s
  for (uint16_t i = 0; i < 10; ++i) write(i);
  TimePoint start = clock.now();
  drain();
  std::chrono::nanoseconds longest{};
  for (const auto& s : wire.sent) longest = std::max(longest, std::chrono::nanoseconds(s.at - start));
  EXPECT_EQ(longest, 150ms);
  EXPECT_EQ(wire.count(), 10u);
}

TEST_F(PacerFixture, RateFollowsTheMeasuredInput) {
  make("always");
  p->setKbps(100);  // 25,000 bytes/s from the level: far below the input
  // 1,000,000 payload bytes/s in 10 writes per 100 ms, for 10 s.
  const Bytes payload(10000, 0);
  for (int i = 0; i < 1000; ++i) {
    write(static_cast<uint16_t>(i), payload);  // queued; only the measurement matters here
    clock.advance(10ms);
  }
  EXPECT_NEAR(p->rate(), 1.25 * 1'000'000, 0.01 * 1.25 * 1'000'000);
}

TEST_F(PacerFixture, ZeroRateWithQueuedPacketsDrainsInOrder) {
  make("always");
  p->setKbps(8);
  for (uint16_t i = 0; i < 5; ++i) write(i, Bytes(6000, 0));  // larger than the bucket: queued, not yet drained
  p->setKbps(0);  // no target and no measured input yet: rate 0
  EXPECT_EQ(p->rate(), 0);
  write(5);
  EXPECT_EQ(wire.count(), 0u) << "a packet never overtakes queued ones";
  for (int i = 0; i < 6; ++i) EXPECT_EQ(p->drainOnce(clock.now()), std::chrono::nanoseconds(0));
  EXPECT_EQ(wire.seqs(), (std::vector<uint16_t>{0, 1, 2, 3, 4, 5}));
}

TEST(PacerWireSize, CountsTheRoundedExtensionBlock) {
  struct Case {
    const char* name;
    uint16_t profile;
    std::vector<rtc::RtpExtension> ext;
    size_t csrcs;
    size_t want;
  } cases[] = {
      {"plain", 0, {}, 0, 12},
      {"two CSRCs", 0, {}, 2, 20},
      {"two-byte, one 3-byte element", rtc::kTwoByteExtensionProfile, {{1, {1, 2, 3}}}, 0, 24},
      {"one-byte, 3 + 1 and 1 + 1", rtc::kOneByteExtensionProfile, {{1, {1, 2, 3}}, {2, {9}}}, 0, 12 + 4 + 8},
      {"other profile: the first element's length", 0x1234, {{0, Bytes(8, 0)}}, 0, 12 + 4 + 8},
  };
  for (const auto& c : cases) {
    rtc::RtpHeader h;
    h.csrcs.assign(c.csrcs, 7);
    if (!c.ext.empty()) {
      h.extension = true;
      h.extensionProfile = c.profile;
      h.extensions = c.ext;
    }
    EXPECT_EQ(rtpWireSize(h, 100), c.want + 100) << c.name;
  }
}

TEST(PacerOptions, ReadsTheKnobs) {
  std::map<std::string, std::string> env;
  auto get = [&](const std::string& k) { return env.count(k) ? env[k] : std::string(); };
  EXPECT_EQ(pacerOptionsFromEnv(get).mode, "off");
  EXPECT_EQ(pacerOptionsFromEnv(get).factor, 2);
  env = {{"QUOR_TEST_PACE", "always"}, {"QUOR_TEST_PACE_FACTOR", "1.5"}};
  EXPECT_EQ(pacerOptionsFromEnv(get).mode, "always");
  EXPECT_EQ(pacerOptionsFromEnv(get).factor, 1.5);
  env = {{"QUOR_TEST_PACE", "lossy"}, {"QUOR_TEST_PACE_FACTOR", "-1"}};
  EXPECT_EQ(pacerOptionsFromEnv(get).mode, "lossy");
  EXPECT_EQ(pacerOptionsFromEnv(get).factor, 2);
  env = {{"QUOR_TEST_PACE", "Always"}, {"QUOR_TEST_PACE_FACTOR", "fast"}};
  EXPECT_EQ(pacerOptionsFromEnv(get).mode, "off");
  EXPECT_EQ(pacerOptionsFromEnv(get).factor, 2);
}

// The real sending task on the real clock, behind the interceptor the stack binds.
TEST(PacerTask, PacesVideoStreamsOnlyAndClosesOnce) {
  PacerOptions o;
  o.mode = "always";
  auto p = std::make_shared<pacer>(o);
  p->setKbps(4000);
  auto made = p->factory()();
  ASSERT_TRUE(made);
  Wire wire;
  auto video = (*made)->bindLocalStream(videoInfo(1), wire.writer());
  Wire audioWire;
  auto audio = (*made)->bindLocalStream(audioInfo(2), audioWire.writer());
  for (uint16_t i = 0; i < 60; ++i) ASSERT_TRUE(video(rtpHeader(1, i), kPayload1200, rtc::Attributes{}));
  ASSERT_TRUE(audio(rtpHeader(2, 1), Bytes(100, 0), rtc::Attributes{}));
  EXPECT_EQ(audioWire.count(), 1u) << "audio is never paced";
  for (int i = 0; i < 400 && wire.count() < 60; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(wire.count(), 60u);
  std::vector<uint16_t> want(60);
  for (uint16_t i = 0; i < 60; ++i) want[i] = i;
  EXPECT_EQ(wire.seqs(), want);
  EXPECT_TRUE(p->summary().starts_with("paced 60 packets (longest wait ")) << p->summary();
  p->close();
  p->close();
  // After close a packet goes straight on rather than into a queue nobody drains.
  ASSERT_TRUE(video(rtpHeader(1, 60), kPayload1200, rtc::Attributes{}));
  EXPECT_EQ(wire.count(), 61u);
}

}  // namespace
}  // namespace quor::transport
