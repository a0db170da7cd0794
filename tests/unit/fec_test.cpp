/*
 * Tests Flexfec repair in two layers: the encoder with its parser and recovery, then the
 * interceptor that adds repair packets to an outgoing RTP stream. The encoder tests build packets
 * with media(), pass them on through refs() and rebuild a lost one from a parsed repair packet and
 * the surviving packets. The interceptor tests bind a stream in a chosen mode, write frames
 * through the returned writer and read media and repair mixed from wire.sent, where the SSRC kFec
 * marks repair. bind() has to run before frame(), since it makes both the interceptor and the
 * writer.
 */
#include "host/transport/fec.h"

#include <map>

#include <gtest/gtest.h>

#include "rtc/flexfec.h"
#include "transport_fixture.h"

namespace quor::transport {
namespace {

using namespace testing;
using rtc::FlexfecEncoder;
using rtc::MediaPacketRef;

constexpr uint32_t kMedia = 0x11223344;
constexpr uint32_t kFec = 0x55667788;
constexpr uint8_t kFecPt = 113;

struct Pkt {
  rtc::RtpHeader h;
  Bytes p;
  Bytes wire() const { return *rtc::serializeRtp(h, p); }
};

// Media packets unlike each other: lengths, markers, CSRCs, extensions and padding vary.
std::vector<Pkt> media(size_t n, uint16_t firstSeq) {
  std::vector<Pkt> out;
  for (size_t i = 0; i < n; ++i) {
    Pkt k;
    // The cast wraps the number: 65530 + 6 becomes 0. Three packets in a row share a timestamp,
    // and only the last carries the marker.
    k.h = rtpHeader(kMedia, static_cast<uint16_t>(firstSeq + i), 90000 + static_cast<uint32_t>(i / 3) * 3000,
                    i + 1 == n);
    if (i % 4 == 1) k.h.csrcs = {0xABCD0000u + static_cast<uint32_t>(i)};
    if (i % 3 == 0) {
      const uint8_t ext[3] = {0, 1, static_cast<uint8_t>(i)};
      EXPECT_TRUE(k.h.setExtension(3, ext));
    }
    if (i % 5 == 2) k.h.paddingSize = 4;
    // Lengths differ within a group, 100, 137, 174 and so on, so recovery must also restore the
    // length and drop the zero padding of the XOR.
    k.p.resize(100 + (i * 37) % 1000);
    for (size_t j = 0; j < k.p.size(); ++j) k.p[j] = static_cast<uint8_t>(i * 7 + j);
    out.push_back(std::move(k));
  }
  return out;
}

// Holds pointers to the headers inside v, so v must outlive the result and must not be resized
// meanwhile.
std::vector<MediaPacketRef> refs(const std::vector<Pkt>& v) {
  std::vector<MediaPacketRef> r;
  for (const auto& k : v) r.push_back({&k.h, k.p});
  return r;
}

// Every group size the interceptor makes, every single loss and its start across the
// sequence wrap: the lost packet is rebuilt byte for byte from its repair packet.
TEST(Flexfec, EverySingleLossIsRecovered) {
  // From 65530 a group crosses the wrap once it has seven packets.
  for (uint16_t first : {uint16_t{1}, uint16_t{65530}}) {
    for (size_t n = 1; n <= 16; ++n) {
      auto pk = media(n, first);
      // One repair packet for each four media packets, rounded up: 4 give 1, 5 give 2, 16 give 4.
      size_t count = (n + 3) / 4;
      FlexfecEncoder enc(kFecPt, kFec, 1000);
      auto fec = enc.encode(refs(pk), count);
      ASSERT_TRUE(fec) << fec.error().text();
      ASSERT_EQ(fec->size(), count);
      for (size_t j = 0; j < count; ++j) {
        const auto& f = (*fec)[j];
        EXPECT_EQ(f.header.ssrc, kFec);
        EXPECT_EQ(f.header.payloadType, kFecPt);
        EXPECT_EQ(f.header.sequenceNumber, 1000 + j);
      }
      for (size_t lost = 0; lost < n; ++lost) {
        SCOPED_TRACE("n " + std::to_string(n) + " lost " + std::to_string(lost) + " first " + std::to_string(first));
        // Packet i is covered by repair i % count, so this is the only repair packet that can
        // restore the lost one.
        const auto& f = (*fec)[lost % count];
        auto h = rtc::parseFlexfec(f.payload);
        ASSERT_TRUE(h) << h.error().text();
        EXPECT_EQ(h->protectedSsrc, kMedia);
        std::vector<Bytes> others;
        for (uint16_t s : h->protectedSeqs) {
          // The distance is taken modulo 65536: with first 65530, sequence 2 gives index 8.
          // Without the cast it would be negative and then huge as a size_t.
          size_t i = static_cast<uint16_t>(s - first);
          ASSERT_LT(i, n);
          EXPECT_EQ(i % count, lost % count) << "packets are dealt out in turn";
          if (i != lost) others.push_back(pk[i].wire());
        }
        auto rec = rtc::recoverFlexfec(*h, others);
        ASSERT_TRUE(rec) << rec.error().text();
        EXPECT_EQ(*rec, pk[lost].wire());
      }
    }
  }
}

// The header as a receiver reads it, byte for byte, for two packets under one repair.
TEST(Flexfec, HeaderLayout) {
  rtc::RtpHeader a = rtpHeader(kMedia, 0x0102, 0x0A0B0C0D, false);
  rtc::RtpHeader b = rtpHeader(kMedia, 0x0103, 0x0A0B0C0D, true);
  Bytes pa = {1, 2, 3}, pb = {0xF0, 0x0F};
  std::vector<MediaPacketRef> r = {{&a, pa}, {&b, pb}};
  FlexfecEncoder enc(kFecPt, kFec, 1000);
  auto fec = enc.encode(r, 1);
  ASSERT_TRUE(fec);
  // Only b has the marker, so that bit survives the XOR. The payload bytes are 01^F0=F1, 02^0F=0D
  // and 03 against padding.
  Bytes want = {
      0x00,                    // R=0 F=0, P X CC XORed (0 ^ 0)
      0x80,                    // M|PT: (0x70) ^ (0x80|0x70)
      0x00, 0x01,              // length recovery: 3 ^ 2
      0x00, 0x00, 0x00, 0x00,  // timestamps XOR
      0x01, 0x00, 0x00, 0x00,  // one SSRC, reserved
      0x11, 0x22, 0x33, 0x44,  // the media SSRC
      0x01, 0x02,              // SN base
      0xE0, 0x00,              // k=1, bits 0 and 1
      0xF1, 0x0D, 0x03,        // payload XOR, padded with zeros
  };
  EXPECT_EQ((*fec)[0].payload, want);
  EXPECT_EQ((*fec)[0].header.timestamp, 0x0A0B0C0Du);
}

TEST(Flexfec, LongerMasksAndBadInput) {
  // The span counts both ends. A 2-byte mask reaches 15 packets, 6 bytes reach 46 and 14 bytes
  // reach 109, so the cases sit on both sides of each step.
  struct Case {
    size_t span;
    size_t maskBytes;
  } cases[] = {{15, 2}, {16, 6}, {46, 6}, {47, 14}, {109, 14}};
  for (const auto& c : cases) {
    auto pk = media(2, 100);
    pk[1].h.sequenceNumber = static_cast<uint16_t>(100 + c.span - 1);
    FlexfecEncoder enc(kFecPt, kFec, 1);
    auto fec = enc.encode(refs(pk), 1);
    ASSERT_TRUE(fec) << c.span;
    auto h = rtc::parseFlexfec((*fec)[0].payload);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->protectedSeqs, (std::vector<uint16_t>{100, static_cast<uint16_t>(100 + c.span - 1)})) << c.span;
    // The fixed part of the header is 18 bytes; what lies between it and the repair data is the
    // mask.
    EXPECT_EQ((*fec)[0].payload.size() - h->repair.size(), 18 + c.maskBytes) << c.span;
  }
  FlexfecEncoder enc(kFecPt, kFec, 1);
  auto pk = media(3, 100);
  EXPECT_FALSE(enc.encode({}, 1)) << "nothing to protect";
  EXPECT_FALSE(enc.encode(refs(pk), 0));
  EXPECT_FALSE(enc.encode(refs(pk), 4)) << "more repair packets than media";
  // Offset 109 from the base means a span of 110, one more than the longest mask holds.
  pk[2].h.sequenceNumber = 100 + 109;
  EXPECT_FALSE(enc.encode(refs(pk), 1)) << "span too wide";
  pk[2].h.sequenceNumber = 99;
  EXPECT_FALSE(enc.encode(refs(pk), 1)) << "a packet before the base";
  pk[2].h.sequenceNumber = 102;
  pk[2].h.ssrc = 9;
  EXPECT_FALSE(enc.encode(refs(pk), 1)) << "two streams";
  EXPECT_EQ(enc.nextSequence(), 1) << "failures use no sequence number";
  // One byte short of the smallest header, 18 fixed bytes and a 2-byte mask.
  EXPECT_FALSE(rtc::parseFlexfec(Bytes(19, 0)));
}

TEST(FecMode, FromTheKnobOrTheConfiguration) {
  std::map<std::string, std::string> env;
  // Reads env by reference, so the loop can swap the map under the same function.
  auto get = [&](const std::string& k) { return env.count(k) ? env[k] : std::string(); };
  // The knob beats the configuration and case is ignored. An unknown knob gives lossy, not the
  // configured value: "on" over "off" is lossy.
  struct Case {
    std::string knob, configured, want;
  } cases[] = {{"", "", "lossy"},       {"", "off", "off"},         {"", "ALWAYS", "always"}, {"Off", "always", "off"},
               {"always", "off", "always"}, {"on", "off", "lossy"}, {"", "sometimes", "lossy"}};
  for (const auto& c : cases) {
    env = {{"QUOR_FEC", c.knob}};
    EXPECT_EQ(fecMode(get, c.configured), c.want) << c.knob << "/" << c.configured;
  }
}

struct FecFixture : ::testing::Test {
  Wire wire;
  bool lossy = false;
  rtc::RtpWriter bind(const std::string& mode, bool negotiated = true) {
    fecOptions o;
    o.mode = mode;
    // Reads the fixture's flag at call time, so a test can turn loss on after bind().
    o.lossy = [this] { return lossy; };
    icpt = std::make_shared<fecInterceptor>(o);
    auto info = videoInfo(kMedia);
    if (negotiated) {
      info.fecPayloadType = kFecPt;
      info.fecSsrc = kFec;
    }
    return icpt->bindLocalStream(info, wire.writer());
  }
  // One frame of n packets.
  void frame(const rtc::RtpWriter& w, uint16_t& seq, size_t n, uint32_t ts) {
    // The marker on the last packet ends the frame, and with it a group shorter than 16. seq is a
    // reference, so numbering runs on into the next frame.
    for (size_t i = 0; i < n; ++i) {
      ASSERT_TRUE(w(rtpHeader(kMedia, seq++, ts, i + 1 == n), Bytes(500, 1), rtc::Attributes{}));
    }
  }
  size_t fecCount() {
    size_t n = 0;
    for (const auto& s : wire.sent) n += s.header.ssrc == kFec;
    return n;
  }
  std::shared_ptr<fecInterceptor> icpt;
};

TEST_F(FecFixture, LongFrameIsCutIntoGroupsOf16) {
  auto w = bind("always");
  uint16_t seq = 65530;  // across the wrap
  frame(w, seq, 40, 1);
  // 16 media, 4 repair, 16 media, 4 repair, 8 media, 2 repair.
  std::vector<uint32_t> ssrcs;
  for (const auto& s : wire.sent) ssrcs.push_back(s.header.ssrc);
  std::vector<uint32_t> want;
  for (auto [m, f] : {std::pair{16, 4}, {16, 4}, {8, 2}}) {
    want.insert(want.end(), static_cast<size_t>(m), kMedia);
    want.insert(want.end(), static_cast<size_t>(f), kFec);
  }
  EXPECT_EQ(ssrcs, want);
  EXPECT_EQ(icpt->made(), 10);
  EXPECT_EQ(icpt->covered(), 40);
  // Index 16 is the first repair packet. Repair has its own numbering, 1000 to 1009 for the ten
  // packets, apart from the media numbers.
  EXPECT_EQ(wire.sent[16].header.sequenceNumber, 1000);
  EXPECT_EQ(wire.sent.back().header.sequenceNumber, 1009);
  EXPECT_EQ(wire.sent.back().header.payloadType, kFecPt);
}

TEST_F(FecFixture, LossyStartsWithTheFirstLossReport) {
  auto w = bind("lossy");
  uint16_t seq = 1;
  frame(w, seq, 5, 1);
  EXPECT_EQ(fecCount(), 0u);
  lossy = true;
  frame(w, seq, 5, 2);
  frame(w, seq, 1, 3);
  EXPECT_EQ(fecCount(), 3u) << "5 packets give 2, 1 gives 1";
}

TEST_F(FecFixture, AGapDiscardsTheGroup) {
  auto w = bind("always");
  uint16_t seq = 1;
  // Packets 1 to 3 have no marker, so their group is still open when the gap comes.
  for (int i = 0; i < 3; ++i) (void)w(rtpHeader(kMedia, seq++, 1), Bytes(10, 0), rtc::Attributes{});
  seq += 2;  // two packets never reach us
  (void)w(rtpHeader(kMedia, seq++, 1, true), Bytes(10, 0), rtc::Attributes{});
  ASSERT_EQ(fecCount(), 1u);
  auto h = rtc::parseFlexfec(wire.sent.back().payload);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->protectedSeqs, (std::vector<uint16_t>{6})) << "only the packet after the gap";
  // Packets of other streams (retransmissions of another SSRC, FEC itself) pass untouched.
  (void)w(rtpHeader(777, 50, 1, true), Bytes(10, 0), rtc::Attributes{});
  EXPECT_EQ(fecCount(), 1u);
}

TEST_F(FecFixture, NeverWrappedWithoutFlexfecOrWhenOff) {
  for (auto [mode, negotiated] : {std::pair{"always", false}, {"off", true}}) {
    // Both rounds write to the same wire, so the packets of the first must go before the second is
    // counted.
    wire.sent.clear();
    auto w = bind(mode, negotiated);
    uint16_t seq = 1;
    frame(w, seq, 8, 1);
    EXPECT_EQ(fecCount(), 0u) << mode;
    EXPECT_EQ(wire.sent.size(), 8u);
  }
}

}  // namespace
}  // namespace quor::transport
