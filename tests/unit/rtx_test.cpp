#include "host/transport/rtx.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "transport_fixture.h"

namespace quor::transport {
namespace {

using namespace testing;

constexpr uint32_t kSsrc = 0xCAFE;
// The first packet of an IDR picture split into fragments, a later fragment, and a
// packet of an ordinary picture.
Bytes keyStart(size_t n = 1188) {
  Bytes b(n, 0x11);
  b[0] = 0x7C;
  b[1] = 0x85;
  return b;
}
Bytes keyRest(size_t n = 1188) {
  Bytes b(n, 0x22);
  b[0] = 0x7C;
  b[1] = 0x05;
  return b;
}
Bytes delta(size_t n = 1188) {
  Bytes b(n, 0x33);
  b[0] = 0x41;
  return b;
}
// 12 header bytes + 1188 payload bytes: 1200 on the wire.
constexpr double kWire = 1200;

struct RtxFixture : ::testing::Test {
  ManualClock clock;
  Wire wire{&clock};
  int lost = 0, nacks = 0;
  std::shared_ptr<rtxResponder> r;
  rtc::RtpWriter w;
  rtc::RtcpReader reader;
  int readerPassed = 0;

  void SetUp() override {
    rtxOptions o;
    o.now = clock.fn();
    o.onLost = [this] { ++lost; };
    o.onNack = [this] { ++nacks; };
    r = std::make_shared<rtxResponder>(o);
    w = r->bindLocalStream(videoInfo(kSsrc), wire.writer());
    reader = r->bindRtcpReader([this](std::span<const uint8_t>, rtc::Attributes&) -> Result<void> {
      ++readerPassed;
      return {};
    });
  }
  void send(uint16_t seq, uint32_t ts, const Bytes& payload) {
    ASSERT_TRUE(w(rtpHeader(kSsrc, seq, ts), payload, rtc::Attributes{}));
  }
  // A NACK through the RTCP reader, as it arrives from the phone.
  void nack(std::vector<uint16_t> seqs, uint32_t ssrc = kSsrc) {
    rtc::GenericNack n;
    n.senderSsrc = 1;
    n.mediaSsrc = ssrc;
    n.pairs = rtc::nackPairs(seqs);
    std::vector<rtc::RtcpPacket> pkts{n};
    auto bytes = rtc::serializeRtcp(pkts);
    ASSERT_TRUE(bytes);
    rtc::Attributes a;
    ASSERT_TRUE(reader(*bytes, a));
  }
  size_t resentCount() { return wire.count(); }
  void clearWire() {
    std::lock_guard lk(wire.mu);
    wire.sent.clear();
  }
  rtxCounts totals() { return *r->totals(kSsrc); }
};

TEST_F(RtxFixture, TooOldUnlessPartOfTheCurrentKeyframe) {
  send(1, 100, keyStart());
  send(2, 100, keyRest());
  send(3, 200, delta());
  clock.advance(800ms);
  clearWire();
  nack({3});
  EXPECT_EQ(resentCount(), 0u);
  EXPECT_EQ(totals().tooOld, 1);
  EXPECT_EQ(lost, 1) << "a packet after the keyframe is needed";
  nack({2});
  ASSERT_EQ(resentCount(), 1u) << "a keyframe packet lives 1.5 s";
  EXPECT_EQ(wire.sent[0].header, rtpHeader(kSsrc, 2, 100));
  EXPECT_EQ(wire.sent[0].payload, keyRest());
  clock.advance(701ms);
  nack({1});
  EXPECT_EQ(resentCount(), 1u);
  EXPECT_EQ(totals().tooOld, 2);
}

TEST_F(RtxFixture, NotResentTwiceWithin40ms) {
  send(1, 100, delta());
  nack({1});
  clock.advance(20ms);
  nack({1});
  EXPECT_EQ(wire.count(), 2u) << "first send and one resend";
  EXPECT_EQ(totals().tooSoon, 1);
  clock.advance(21ms);
  nack({1});
  EXPECT_EQ(wire.count(), 3u);
  EXPECT_EQ(totals().resent, 2);
  EXPECT_EQ(nacks, 3);
  EXPECT_EQ(lost, 0);
}

TEST_F(RtxFixture, KeyframeRepairBeyondTheBudgetUpToItsOwnSize) {
  // A keyframe of 20 packets (24,000 bytes); the budget holds 16384 bytes: 13 resends.
  for (uint16_t i = 0; i < 20; ++i) send(100 + i, 900, i == 0 ? keyStart() : keyRest());
  clearWire();
  std::vector<uint16_t> all;
  for (uint16_t i = 0; i < 20; ++i) all.push_back(100 + i);
  nack(all);
  EXPECT_EQ(resentCount(), 20u) << "13 from the budget, 7 as keyframe repair";
  EXPECT_EQ(lost, 0);
  // Beyond the budget, repairs may add up to the keyframe's own 24,000 bytes: 7 already
  // used, 13 more fit, then the loss is over budget and the picture is broken.
  clock.advance(41ms);
  clearWire();
  nack(all);
  EXPECT_EQ(resentCount(), 13u);
  EXPECT_EQ(totals().overBudget, 7);
  EXPECT_EQ(lost, 1);
}

TEST_F(RtxFixture, ALossBeforeTheCurrentKeyframeIsNotNeeded) {
  for (uint16_t i = 0; i < 30; ++i) send(i, 100, delta());  // 36,000 bytes at one instant
  send(30, 200, keyStart());
  clearWire();
  std::vector<uint16_t> before;
  for (uint16_t i = 0; i < 30; ++i) before.push_back(i);
  nack(before);
  EXPECT_EQ(resentCount(), 13u) << "the budget covers 13";
  EXPECT_EQ(totals().overBudget, 17);
  EXPECT_EQ(lost, 0) << "a packet from before the keyframe is no longer needed";
}

TEST_F(RtxFixture, OnLostAtMostEvery300ms) {
  for (uint16_t i = 0; i < 10; ++i) send(i, 100 + i, delta());
  clock.advance(800ms);  // every packet too old
  for (int k = 0; k < 10; ++k) {
    nack({static_cast<uint16_t>(k)});
    clock.advance(50ms);
  }
  EXPECT_EQ(lost, 2) << "at 0 ms and at 300 ms";
  clock.advance(300ms);
  nack({9});
  EXPECT_EQ(lost, 3);
}

TEST_F(RtxFixture, HistoryIsIndexedBySequenceModulo1024) {
  for (uint16_t s = 0; s <= 1030; ++s) send(s, s, delta(100));
  clearWire();
  nack({6});
  EXPECT_EQ(resentCount(), 0u);
  EXPECT_EQ(totals().gone, 1);
  EXPECT_EQ(lost, 0) << "a packet no longer held does not mark the loss as needed";
  nack({1030});
  ASSERT_EQ(resentCount(), 1u);
  EXPECT_EQ(wire.sent[0].header.sequenceNumber, 1030);
}

TEST_F(RtxFixture, NewestRequestsGetTheBudgetFirst) {
  // Budget for two of these packets; no keyframe is known, so nothing goes beyond it.
  Bytes big = delta(8000);  // 8012 bytes on the wire: two fit 16384, three do not
  send(1, 10, big);
  send(2, 10, big);
  send(3, 10, big);
  clearWire();
  nack({1, 2, 3});
  EXPECT_EQ(wire.seqs(), (std::vector<uint16_t>{3, 2}));
  EXPECT_EQ(totals().overBudget, 1);
  EXPECT_EQ(totals().asked, 3);
}

TEST_F(RtxFixture, BudgetRefillsWithTheSendRate) {
  // 100 packets/s of 1200 bytes for 5 s: the rate reaches about 119,800 bytes/s, the
  // budget is held to at most max(0.15 x rate, 16384) = 17,968 bytes.
  uint16_t seq = 0;
  for (int i = 0; i < 500; ++i, ++seq) {
    send(seq, seq, delta());
    clock.advance(10ms);
  }
  std::vector<uint16_t> last20;
  for (uint16_t s = seq - 20; s != seq; ++s) last20.push_back(s);
  clearWire();
  nack(last20);
  EXPECT_EQ(resentCount(), 14u) << "17,968 bytes of budget";
  clock.advance(100ms);  // 1168 left, and 0.1 s x 0.3 x the rate: 3 packets' worth
  clearWire();
  std::vector<uint16_t> older;
  for (uint16_t s = seq - 40; s != seq - 20; ++s) older.push_back(s);
  nack(older);
  EXPECT_EQ(resentCount(), 3u);
}

// Sequence numbers across the wrap at 65535, the wrap falling before, inside and after
// the keyframe and in the part no longer held: the newest 1024 packets are held, older
// ones are gone, and whether a packet lies before the keyframe is judged across the wrap.
TEST_F(RtxFixture, WrapSweep) {
  for (int startInt : {0, 64000, 65535 - 1499, 65535 - 1200, 65535 - 1000, 65535 - 700, 65535}) {
    auto start = static_cast<uint16_t>(startInt);
    SCOPED_TRACE(start);
    SetUp();
    lost = 0;
    // 1000 ordinary pictures' packets, then a keyframe of 500 packets (112 bytes each).
    uint16_t s = start;
    for (int i = 0; i < 1500; ++i, ++s) {
      bool key = i >= 1000;
      send(s, key ? 9000 : 7000 + static_cast<uint32_t>(i), i == 1000 ? keyStart(100) : key ? keyRest(100) : delta(100));
    }
    clearWire();
    std::vector<uint16_t> held;
    for (uint16_t k = 1024; k > 0; --k) held.push_back(static_cast<uint16_t>(s - k));
    clock.advance(1ms);
    nack(held);
    // The budget (16384 bytes: 146 packets) goes to the newest; the rest of the keyframe is
    // repaired from its own size; the 524 held packets before it are over budget and no
    // longer needed.
    auto seqs = wire.seqs();
    ASSERT_EQ(seqs.size(), 500u);
    EXPECT_EQ(seqs.front(), static_cast<uint16_t>(s - 1));
    EXPECT_EQ(seqs.back(), static_cast<uint16_t>(start + 1000));
    EXPECT_EQ(totals().gone, 0);
    EXPECT_EQ(totals().overBudget, 524);
    EXPECT_EQ(lost, 0);
    clearWire();
    nack({static_cast<uint16_t>(s - 1025), start});
    EXPECT_EQ(resentCount(), 0u);
    EXPECT_EQ(totals().gone, 2);
    // Long after: a keyframe packet is needed (broken), an older one is not.
    clock.advance(2s);
    nack({static_cast<uint16_t>(start + 1001)});
    EXPECT_EQ(lost, 1);
    clock.advance(1s);
    nack({static_cast<uint16_t>(start + 999)});
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(totals().tooOld, 2);
  }
}

TEST_F(RtxFixture, UnknownStreamsAndBadInputAreIgnored) {
  send(1, 1, delta());
  clearWire();
  nack({1}, 0xBAD);
  EXPECT_EQ(resentCount(), 0u);
  EXPECT_EQ(nacks, 0) << "a NACK for another stream is no loss report";
  EXPECT_EQ(r->unknownNacks(), 1);
  EXPECT_EQ(readerPassed, 1) << "the compound still goes on";
  // A compound that does not parse is the read's error, and goes no further.
  Bytes junk = {0x81, 205, 0x00, 0x09, 1, 2, 3};
  rtc::Attributes a;
  EXPECT_FALSE(reader(junk, a));
  EXPECT_EQ(readerPassed, 1);
  // Every bitmask bit set on a number never sent: 17 asked, all gone, nothing resent.
  rtc::GenericNack n{1, kSsrc, {{500, 0xFFFF}}};
  EXPECT_FALSE(r->answer(n));
  EXPECT_EQ(totals().gone, 17);
  EXPECT_EQ(resentCount(), 0u);
}

TEST_F(RtxFixture, SummaryIsLoggedAtMostEvery10s) {
  LogCapture logs;
  send(1, 1, delta());
  nack({1});
  clock.advance(5s);
  nack({1});
  nack({2});
  auto lines = logs.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "rtx: phone asked for 1 packets; resent 1, over budget 0, too old 0, repeated too soon 0, "
                      "no longer held 0");
  clock.advance(6s);
  nack({1});
  lines = logs.messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "rtx: phone asked for 3 packets; resent 0, over budget 0, too old 2, repeated too soon 0, "
                      "no longer held 1");
  EXPECT_EQ(rtxSummary(rtxCounts{}), "");
}

TEST(RtxStreams, H265KeyframesAndUnbinding) {
  ManualClock clock;
  Wire wire(&clock);
  rtxOptions o;
  o.now = clock.fn();
  int lost = 0;
  o.onLost = [&] { ++lost; };
  auto r = std::make_shared<rtxResponder>(o);
  auto info = videoInfo(7, "video/h265");
  auto w = r->bindLocalStream(info, wire.writer());
  Bytes idr(100, 0);
  idr[0] = 19 << 1;  // IDR_W_RADL
  idr[1] = 1;
  Bytes trail(100, 0);
  trail[0] = 1 << 1;
  trail[1] = 1;
  (void)w(rtpHeader(7, 1, 10), trail, rtc::Attributes{});
  (void)w(rtpHeader(7, 2, 20), idr, rtc::Attributes{});
  (void)w(rtpHeader(7, 3, 20), trail, rtc::Attributes{});
  clock.advance(1s);
  EXPECT_FALSE(r->answer(rtc::GenericNack{1, 7, {{1, 0}}})) << "before the keyframe";
  EXPECT_EQ(wire.count(), 3u);
  EXPECT_EQ(r->answer(rtc::GenericNack{1, 7, {{3, 0}}}), false) << "part of the keyframe, 1 s old: resent";
  EXPECT_EQ(wire.count(), 4u);
  r->unbindLocalStream(info);
  EXPECT_FALSE(r->totals(7));
  EXPECT_FALSE(r->answer(rtc::GenericNack{1, 7, {{3, 0}}}));
  EXPECT_EQ(wire.count(), 4u);
}

}  // namespace
}  // namespace quor::transport
