#include "host/transport/gcc.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "rtc/twcc.h"
#include "transport_fixture.h"

namespace quor::transport {
namespace {

using namespace testing;
using rtc::TransportFeedback;

TEST(TransportFeedback, RoundTrip) {
  TransportFeedback fb;
  fb.senderSsrc = 1;
  fb.mediaSsrc = 2;
  fb.baseSequence = 65530;  // across the wrap
  fb.referenceTimeUs = -64000 * 3;
  fb.feedbackCount = 9;
  int64_t t = fb.referenceTimeUs;
  int64_t steps[] = {0, 250, 63750, -1, 70000, -8000, 250, -1, -1, 1000, 0, 500, 250, 8191750};
  for (size_t i = 0; i < std::size(steps); ++i) {
    TransportFeedback::Packet p;
    p.sequence = static_cast<uint16_t>(fb.baseSequence + i);
    if (steps[i] != -1) {
      t += steps[i] == 8191750 ? 250 : steps[i];
      p.arrivalUs = t;
    }
    fb.packets.push_back(p);
  }
  auto wire = rtc::serializeTransportFeedback(fb);
  ASSERT_TRUE(wire) << wire.error().text();
  EXPECT_EQ(wire->size() % 4, 0u);
  auto back = rtc::parseTransportFeedback(*wire);
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_EQ(back->size(), 1u);
  const auto& b = (*back)[0];
  EXPECT_EQ(b.baseSequence, 65530);
  EXPECT_EQ(b.referenceTimeUs, -192000);
  EXPECT_EQ(b.feedbackCount, 9);
  ASSERT_EQ(b.packets.size(), fb.packets.size());
  for (size_t i = 0; i < fb.packets.size(); ++i) {
    EXPECT_EQ(b.packets[i].sequence, fb.packets[i].sequence) << i;
    EXPECT_EQ(b.packets[i].arrivalUs, fb.packets[i].arrivalUs) << i;
  }
}

// Hand-made packets with the other two chunk kinds: a run of "received, small delta" and
// a vector of one-bit symbols; and malformed ones, each refused.
TEST(TransportFeedback, RunLengthAndOneBitChunksAndMalformedInput) {
  auto packet = [](std::vector<uint8_t> body) {
    std::vector<uint8_t> b = {0x8F, 205, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2};
    b.insert(b.end(), body.begin(), body.end());
    while (b.size() % 4) b.push_back(0);
    b[3] = static_cast<uint8_t>(b.size() / 4 - 1);
    return b;
  };
  // base 10, 5 packets, reference 1 (64 ms), count 0; a run of 3 small deltas, then a
  // one-bit vector: received, lost; deltas 4, 4, 4, 8 (x 250 us).
  auto ok = rtc::parseTransportFeedback(packet({0, 10, 0, 5, 0, 0, 1, 0, 0x20, 0x03, 0xA0, 0x00, 4, 4, 4, 8}));
  ASSERT_TRUE(ok) << ok.error().text();
  ASSERT_EQ(ok->size(), 1u);
  const auto& p = (*ok)[0].packets;
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[0].arrivalUs, 64000 + 1000);
  EXPECT_EQ(p[2].arrivalUs, 64000 + 3000);
  EXPECT_EQ(p[3].arrivalUs, 64000 + 5000);
  EXPECT_FALSE(p[4].arrivalUs);
  struct Bad {
    const char* why;
    std::vector<uint8_t> body;
  } bad[] = {
      {"chunks past the end", {0, 10, 0, 20, 0, 0, 1, 0, 0x20, 0x03}},
      {"deltas past the end", {0, 10, 0, 3, 0, 0, 1, 0, 0x20, 0x03, 4}},
      {"reserved symbol", {0, 10, 0, 1, 0, 0, 1, 0, 0x60, 0x01}},
      {"empty run", {0, 10, 0, 1, 0, 0, 1, 0, 0x20, 0x00}},
      {"too short", {0, 10}},
  };
  for (const auto& c : bad) EXPECT_FALSE(rtc::parseTransportFeedback(packet(c.body))) << c.why;
  EXPECT_FALSE(rtc::parseTransportFeedback(std::vector<uint8_t>{0x8F, 205, 0, 9, 0, 0}));
  // Other RTCP packets around it are skipped.
  std::vector<rtc::RtcpPacket> pli{rtc::PictureLossIndication{1, 2}};
  auto compound = *rtc::serializeRtcp(pli);
  auto fb = packet({0, 10, 0, 1, 0, 0, 1, 0, 0x20, 0x01, 4});
  compound.insert(compound.end(), fb.begin(), fb.end());
  auto mixed = rtc::parseTransportFeedback(compound);
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->size(), 1u);
}

// A feedback of a few bytes may announce 65,535 statuses; the watch reads no more of it
// than its ring of sent packets can match.
TEST(TransportFeedback, ReadsNoFurtherThanTheReaderCanMatch) {
  // 65,535 statuses: eight runs of 8191 "not received", then a run of 7 of `last`.
  auto packet = [](uint8_t last) {
    std::vector<uint8_t> b = {0x8F, 205, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0xFF, 0xF0, 0xFF, 0xFF, 0, 0, 1, 0};
    for (int i = 0; i < 8; ++i) b.insert(b.end(), {0x1F, 0xFF});
    b.insert(b.end(), {static_cast<uint8_t>(last << 5), 0x07});
    while (b.size() % 4) b.push_back(0);
    b[3] = static_cast<uint8_t>(b.size() / 4 - 1);
    return b;
  };
  auto all = rtc::parseTransportFeedback(packet(0));
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ((*all)[0].packets.size(), 65535u);
  auto reserved = packet(3);
  EXPECT_FALSE(rtc::parseTransportFeedback(reserved)) << "read to the end, the packet is malformed";
  auto capped = rtc::parseTransportFeedback(reserved, kGccSentRing);
  ASSERT_TRUE(capped) << capped.error().text();
  ASSERT_EQ((*capped)[0].packets.size(), kGccSentRing);
  EXPECT_EQ((*capped)[0].packets.back().sequence, static_cast<uint16_t>(0xFFF0 + kGccSentRing - 1));
}

// Arrivals drift earlier and earlier (the queue keeps draining): the detector says
// "underusing" for twenty seconds, and the watch still holds only about the last second
// of arrivals.
TEST(SendSideEstimator, HoldsOnlyTheLastSecondOfArrivalsWhileUnderusing) {
  sendSideEstimator est;
  ManualClock clock;
  TimePoint start = clock.now();
  uint16_t seq = 0;
  std::string states;
  for (int fbn = 1; fbn <= 200; ++fbn) {
    TransportFeedback fb;
    fb.baseSequence = seq;
    for (int i = 0; i < 10; ++i, ++seq) {
      est.onSent(seq, start + std::chrono::milliseconds(10 * seq), 1200);
      fb.packets.push_back({seq, 500'000 + 5'000 * int64_t{seq}});
    }
    clock.advance(100ms);
    est.onFeedback(fb, clock.now());
  }
  EXPECT_EQ(est.stats().state, "underusing");
  EXPECT_LE(est.ackedHeld(), 110u) << "a second is about 100 arrivals here";
}

// A sender at a fixed rate through a path with a bottleneck (rate, 200 ms buffer), and
// the phone's feedback every 100 ms; returns the estimate after `seconds`. For the first
// `quietSeconds` the sender has little to say and sends at `quietKbps` (a still screen).
gccStats simulate(double sendKbps, double pathKbps, int seconds, int quietSeconds = 0, double quietKbps = 0) {
  sendSideEstimator est;
  ManualClock clock;
  TimePoint start = clock.now();
  const size_t size = 1200;
  auto gapAt = [&](TimePoint t) {
    double kbps = t - start < std::chrono::seconds(quietSeconds) ? quietKbps : sendKbps;
    return std::chrono::nanoseconds(static_cast<int64_t>(size * 8 / kbps * 1e6));
  };
  TimePoint busy = start;
  uint16_t seq = 0;
  struct Out {
    uint16_t seq;
    std::optional<TimePoint> at;
  };
  std::vector<Out> pending;
  TimePoint nextFb = start + 100ms, nextSend = start;
  while (clock.now() < start + std::chrono::seconds(seconds)) {
    TimePoint now = clock.now();
    if (now >= nextSend) {
      est.onSent(seq, now, size);
      busy = std::max(busy, now);
      std::optional<TimePoint> arrive;
      if (pathKbps <= 0) {
        arrive = now + 20ms;
      } else if (busy - now <= 200ms) {
        busy += std::chrono::nanoseconds(static_cast<int64_t>(size * 8 / pathKbps * 1e6));
        arrive = busy + 20ms;
      }
      pending.push_back({seq++, arrive});
      nextSend += gapAt(now);
    }
    if (now >= nextFb) {
      TransportFeedback fb;
      fb.baseSequence = pending.empty() ? 0 : pending.front().seq;
      size_t n = 0;
      while (n < pending.size() && (!pending[n].at || *pending[n].at <= now)) ++n;
      for (size_t i = 0; i < n; ++i) {
        TransportFeedback::Packet p{pending[i].seq, std::nullopt};
        if (pending[i].at) p.arrivalUs = std::chrono::duration_cast<std::chrono::microseconds>(*pending[i].at - start).count();
        fb.packets.push_back(p);
      }
      pending.erase(pending.begin(), pending.begin() + static_cast<long>(n));
      if (!fb.packets.empty()) est.onFeedback(fb, now);
      nextFb += 100ms;
    }
    clock.advance(std::min(nextSend, nextFb) - now);
  }
  return est.stats();
}

TEST(SendSideEstimator, SettlesNearABottleneck) {
  for (double send : {2500.0, 4000.0}) {
    auto st = simulate(send, 1000, 20);
    EXPECT_NEAR(st.targetBps, 1'000'000, 250'000) << "sending " << send << " kbit/s: loss-based " << st.lossTargetBps
                                                    << ", delay-based " << st.delayTargetBps << ", " << st.state;
  }
}

TEST(SendSideEstimator, AQuietStartDoesNotDragTheEstimateFarBelowThePath) {
  // A still screen sends little: the estimate must not sink to that small rate. When the
  // screen starts moving, the queue builds while the last second of arrivals is still
  // mostly quiet: the fall must follow what arrives now, not that quiet second, or the
  // climb back at 8 % a second takes longer than the session has patience for.
  auto st = simulate(2500, 1000, 6, 3, 200);
  EXPECT_NEAR(st.targetBps, 1'000'000, 250'000) << "loss-based " << st.lossTargetBps << ", delay-based " << st.delayTargetBps
                                                << ", " << st.state;
}

TEST(SendSideEstimator, RisesOnAFreePath) {
  auto st = simulate(4000, 0, 20);
  EXPECT_GE(st.targetBps, 4'000'000) << "loss-based " << st.lossTargetBps << ", delay-based " << st.delayTargetBps << ", " << st.state;
  EXPECT_LE(st.targetBps, 7'000'000) << "never far above what arrives (1.5 x, measured over about a second)";
  EXPECT_EQ(st.state, "normal");
}

TEST(GccInterceptor, NumbersEveryPacketAndReadsFeedback) {
  ManualClock clock;
  auto g = std::make_shared<gccInterceptor>(gccSettings{}, clock.fn(), false);
  auto info = videoInfo(5);
  info.headerExtensions = {{rtc::kTransportWideCcURI, 3}};
  Wire wire;
  auto w = g->bindLocalStream(info, wire.writer());
  for (uint16_t i = 0; i < 5; ++i) ASSERT_TRUE(w(rtpHeader(5, i), Bytes(100, 0), rtc::Attributes{}));
  ASSERT_EQ(wire.count(), 5u);
  for (uint16_t i = 0; i < 5; ++i) {
    auto ext = wire.sent[i].header.getExtension(3);
    ASSERT_TRUE(ext);
    EXPECT_EQ(((*ext)[0] << 8) | (*ext)[1], i + 1);
  }
  // A stream without the extension passes unchanged.
  Wire plain;
  auto p = g->bindLocalStream(videoInfo(6), plain.writer());
  ASSERT_TRUE(p(rtpHeader(6, 1), Bytes(10, 0), rtc::Attributes{}));
  EXPECT_FALSE(plain.sent[0].header.extension);
  int passed = 0;
  auto reader = g->bindRtcpReader([&](std::span<const uint8_t>, rtc::Attributes&) -> Result<void> {
    ++passed;
    return {};
  });
  std::vector<uint8_t> junk = {0x8F, 205, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 0, 9};
  rtc::Attributes a;
  EXPECT_TRUE(reader(junk, a)) << "malformed feedback is counted, not fatal";
  EXPECT_EQ(g->badFeedback(), 1);
  EXPECT_EQ(passed, 1);
  EXPECT_TRUE(g->line().starts_with("BWE: target 2000 kbps (loss-based 2000000, delay-based 2000000, state normal, rtt "))
      << g->line();
}

}  // namespace
}  // namespace quor::transport
