/*
 * Tests the RTCP serializer and parser against each other and against bytes written out by hand.
 * Packet values are variants compared as a whole, so a round trip passes only if the same packet
 * type comes back with all its fields equal. Fixed wire forms catch mistakes that both directions
 * might share, and further tests cover rounding, NACK packing across sequence number wrap, skipped
 * packet types, refused input and the limits of the count and length fields. The last test checks
 * which SSRCs a packet is aimed at.
 */
#include "rtc/rtcp.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

namespace quor::rtc {
namespace {

using Bytes = std::vector<uint8_t>;

// Values are chosen at the edges of their fields: a negative loss count and 0x7FFFFF, the largest
// in 24 signed bits, empty lists and texts, and sequence number 65535. The REMB rate must be one
// the format can hold exactly, or the equality checks would fail; 1000000 is 250000 << 2.
std::vector<RtcpPacket> oneOfEach() {
  ReceptionReport a{0x11111111, 25, -3, 0x00012345, 77, 0xAABBCCDD, 65536};
  ReceptionReport b{0x22222222, 255, 0x7FFFFF, 1, 0, 0, 0};
  return {
      SenderReport{0x01020304, 0xE1234567'89ABCDEFULL, 90000, 1000, 1200000, {a, b}},
      ReceiverReport{0x05060708, {a}},
      ReceiverReport{0x05060709, {}},
      SourceDescription{{SdesChunk{1, {SdesItem{kSdesCname, "abc"}}}, SdesChunk{2, {SdesItem{kSdesCname, ""}}},
                         SdesChunk{3, {SdesItem{kSdesCname, "quor"}, SdesItem{6, "tool"}}}}},
      Goodbye{{1, 2}, "shutting down"},
      Goodbye{{9}, ""},
      GenericNack{1, 0xCAFEBABE, {{100, 0x0005}, {65535, 0x8000}}},
      PictureLossIndication{1, 0xCAFEBABE},
      FullIntraRequest{1, 0, {{0xCAFEBABE, 7}, {0xDEADBEEF, 255}}},
      Remb{1, 1000000, {0xCAFEBABE, 0xDEADBEEF}},
  };
}

TEST(Rtcp, EachPacketRoundTrips) {
  for (const auto& p : oneOfEach()) {
    // `testing` is gtest's namespace here. Including the offer fixture would bring in
    // quor::testing, which would hide it.
    SCOPED_TRACE(testing::Message() << "variant " << p.index());
    auto wire = serializeRtcp(std::span(&p, 1));
    ASSERT_TRUE(wire) << wire.error().text();
    // The RTCP length field counts 32-bit words, so a packet of any other size couldn't be
    // described.
    EXPECT_EQ(wire->size() % 4, 0u);
    auto back = parseRtcp(*wire);
    ASSERT_TRUE(back) << back.error().text();
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ(back->front(), p);
  }
}

TEST(Rtcp, CompoundRoundTrips) {
  auto all = oneOfEach();
  auto wire = serializeRtcp(all);
  ASSERT_TRUE(wire) << wire.error().text();
  auto back = parseRtcp(*wire);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, all);
}

// The length field is the number of words minus one: PLI has 12 bytes, so 2. In the REMB, the
// bytes 0x0B 0xD0 0x90 hold a 6-bit exponent, 2, and an 18-bit mantissa, 0x3D090 or 250000. The
// SDES chunk is already aligned after "ab" but still needs a zero to end its item list, so a full
// word of zeros follows.
TEST(Rtcp, KnownWireForms) {
  struct Case {
    const char* name;
    RtcpPacket packet;
    Bytes wire;
  } cases[] = {
      {"PLI", PictureLossIndication{0x01020304, 0x05060708},
       {0x81, 206, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"NACK", GenericNack{0x01020304, 0x05060708, {{0x1234, 0x0003}}},
       {0x81, 205, 0, 3, 1, 2, 3, 4, 5, 6, 7, 8, 0x12, 0x34, 0, 3}},
      // 1,000,000 bit/s is 250000 << 2.
      {"REMB", Remb{0x01020304, 1000000, {0x05060708}},
       {0x8F, 206, 0, 5, 1, 2, 3, 4, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 1, 0x0B, 0xD0, 0x90, 5, 6, 7, 8}},
      {"FIR", FullIntraRequest{0x01020304, 0, {{0x05060708, 9}}},
       {0x84, 206, 0, 4, 1, 2, 3, 4, 0, 0, 0, 0, 5, 6, 7, 8, 9, 0, 0, 0}},
      {"SDES CNAME", SourceDescription::cname(0x01020304, "ab"),
       {0x81, 202, 0, 3, 1, 2, 3, 4, 1, 2, 'a', 'b', 0, 0, 0, 0}},
      {"BYE", Goodbye{{0x01020304}, "x"}, {0x81, 203, 0, 2, 1, 2, 3, 4, 1, 'x', 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wire = serializeRtcp(std::span(&c.packet, 1));
    ASSERT_TRUE(wire) << wire.error().text();
    EXPECT_EQ(*wire, c.wire);
    // Parses the handwritten bytes, not the serializer's output, so the parser is tested on its
    // own.
    auto back = parseRtcp(c.wire);
    ASSERT_TRUE(back) << back.error().text();
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ(back->front(), c.packet);
  }
}

// A chunk holds 4 bytes of SSRC, 2 of item header and n of text, then one to four zeros up to the
// next word: n=1 needs one, n=2 needs four. The second chunk is there to show a wrong count, since
// it would be read from the wrong place.
TEST(Rtcp, SdesChunkAlignmentForEveryTextLength) {
  for (size_t n = 0; n <= 9; ++n) {
    RtcpPacket p = SourceDescription{{SdesChunk{7, {SdesItem{kSdesCname, std::string(n, 'c')}}},
                                      SdesChunk{8, {SdesItem{kSdesCname, "next"}}}}};
    auto wire = serializeRtcp(std::span(&p, 1));
    ASSERT_TRUE(wire);
    auto back = parseRtcp(*wire);
    ASSERT_TRUE(back) << "length " << n << ": " << back.error().text();
    EXPECT_EQ(back->front(), p) << "length " << n;
  }
}

TEST(Rtcp, RembBitrateKeepsEighteenSignificantBits) {
  const uint64_t rates[] = {0, 1, 262143, 262144, 262145, 1000000, 30000000, 123456789, (uint64_t{1} << 40) + 12345};
  for (uint64_t rate : rates) {
    RtcpPacket p = Remb{1, rate, {2}};
    auto wire = serializeRtcp(std::span(&p, 1));
    ASSERT_TRUE(wire);
    auto back = parseRtcp(*wire);
    ASSERT_TRUE(back);
    uint64_t got = std::get<Remb>(back->front()).bitrate;
    // Bits that don't fit are cut off, never rounded up, so the receiver's estimate isn't
    // overstated.
    EXPECT_LE(got, rate);
    // Finds the smallest shift that brings the rate under 2^18. For 262145 that is 1, and 131072
    // << 1 gives 262144; 262143 needs no shift and stays exact.
    int shift = 0;
    while ((rate >> shift) >= (uint64_t{1} << 18)) ++shift;
    EXPECT_EQ(got, (rate >> shift) << shift) << rate;
  }
}

// A pair holds a first number and 16 bits, where bit i stands for first + i + 1. So 100, 101, 103
// sets bits 0 and 2, which is 0x0005, and 26 is the last number that fits with 10. The distance is
// taken modulo 65536: from 65530 to 10 it is 16, bit 15.
TEST(Rtcp, NackPairsRoundTrip) {
  struct Case {
    const char* name;
    std::vector<uint16_t> seqs;
    std::vector<NackPair> pairs;
  } cases[] = {
      {"one", {100}, {{100, 0}}},
      {"bitmask", {100, 101, 103}, {{100, 0x0005}}},
      {"seventeen in one pair", {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26}, {{10, 0xFFFF}}},
      {"eighteenth opens a pair", {10, 26, 27}, {{10, 0x8000}, {27, 0}}},
      {"across the wrap", {65534, 65535, 0, 1}, {{65534, 0x0007}}},
      {"wrap at the bitmask's end", {65530, 10}, {{65530, 0x8000}}},
      {"far apart", {5, 40000}, {{5, 0}, {40000, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nackPairs(c.seqs), c.pairs);
    EXPECT_EQ(nackSequenceNumbers(c.pairs), c.seqs);
  }
  // A repeated number is dropped, so expanding the pair wouldn't give the input back; that keeps
  // this case out of the table.
  std::vector<uint16_t> dup{7, 7, 8};
  EXPECT_EQ(nackPairs(dup), (std::vector<NackPair>{{7, 0x0001}}));
}

// Each start around the wrap, each pattern of losses: the pairs expand to the same list.
TEST(Rtcp, NackBitmaskSweepAcrossTheWrap) {
  for (uint16_t start : {uint16_t{0}, uint16_t{65500}, uint16_t{65534}, uint16_t{65535}}) {
    for (uint32_t mask = 0; mask < (1u << 12); mask += 37) {
      std::vector<uint16_t> seqs;
      for (int i = 0; i < 40; ++i) {
        // The first number is always present, so the list is never empty. The 12-bit pattern
        // repeats over 40 numbers, more than two pairs can cover, and the cast wraps them at
        // 65536.
        if (i == 0 || (mask >> (i % 12)) & 1u) seqs.push_back(static_cast<uint16_t>(start + i));
      }
      ASSERT_EQ(nackSequenceNumbers(nackPairs(seqs)), seqs) << "start " << start << " mask " << mask;
    }
  }
}

// A receiver report without blocks. Only the low byte of the SSRC is written, so pass values up to
// 255.
Bytes rr(uint32_t ssrc) { return {0x80, 201, 0, 1, 0, 0, 0, static_cast<uint8_t>(ssrc)}; }

// Each unknown packet has a correct length, which is what lets the parser step over it. The known
// report sits between them, so it is found only if the skip lands exactly.
TEST(Rtcp, UnknownPacketsSkipped) {
  Bytes wire;
  auto add = [&wire](Bytes b) { wire.insert(wire.end(), b.begin(), b.end()); };
  add({0x80, 204, 0, 2, 0, 0, 0, 1, 'n', 'a', 'm', 'e'});                  // APP
  add(rr(5));
  add({0x80, 207, 0, 2, 0, 0, 0, 1, 4, 0, 0, 0});                          // XR
  add({0x8F, 205, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 0, 0});              // transport-wide feedback
  add({0x8F, 206, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 'X', 'Y', 'Z', 'W'});      // another application feedback
  add({0x82, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2});                          // SLI
  add({0x80, 210, 0, 0});                                                  // a type nobody knows
  auto back = parseRtcp(wire);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, (std::vector<RtcpPacket>{ReceiverReport{5, {}}}));
}

// One bad packet refuses the whole compound, even after a good one, as in the case with a second
// packet. In the padding cases 0xA0 is version 2 with the padding bit, and the last byte is the
// count: 0 is invalid and 9 exceeds the 8-byte packet.
TEST(Rtcp, BadCompoundsRefused) {
  struct Case {
    const char* name;
    Bytes wire;
  } cases[] = {
      {"empty", {}},
      {"partial header", {0x80, 201}},
      {"version 1", {0x40, 201, 0, 1, 0, 0, 0, 1}},
      {"length past the end", {0x80, 201, 0, 2, 0, 0, 0, 1}},
      {"second packet's length past the end", {0x80, 201, 0, 1, 0, 0, 0, 1, 0x80, 201, 0, 7, 0, 0, 0, 1}},
      {"trailing bytes", {0x80, 201, 0, 1, 0, 0, 0, 1, 0x80, 201}},
      {"sender report shorter than its info", {0x80, 200, 0, 1, 0, 0, 0, 1}},
      {"report count past the end", {0x81, 201, 0, 1, 0, 0, 0, 1}},
      {"SDES item past the end", {0x81, 202, 0, 2, 0, 0, 0, 1, 1, 9, 'a', 'b'}},
      {"SDES chunk without end", {0x81, 202, 0, 2, 0, 0, 0, 1, 1, 2, 'a', 'b'}},
      {"SDES count beyond its chunks", {0x82, 202, 0, 2, 0, 0, 0, 1, 1, 1, 'a', 0}},
      {"BYE count beyond its SSRCs", {0x82, 203, 0, 1, 0, 0, 0, 1}},
      {"BYE reason past the end", {0x81, 203, 0, 2, 0, 0, 0, 1, 5, 'a', 'b', 'c'}},
      {"NACK without SSRCs", {0x81, 205, 0, 1, 0, 0, 0, 1}},
      {"PLI without media SSRC", {0x81, 206, 0, 1, 0, 0, 0, 1}},
      {"REMB without bitrate", {0x8F, 206, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B'}},
      {"REMB SSRC list past the end", {0x8F, 206, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 2, 0, 0, 1}},
      {"padding count zero", {0xA0, 201, 0, 1, 0, 0, 0, 0}},
      {"padding larger than the packet", {0xA0, 201, 0, 1, 0, 0, 0, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parseRtcp(c.wire));
  }
}

// The last byte, 4, is the size of the padding including itself, which leaves the 8 bytes of an
// empty report.
TEST(Rtcp, PaddingIsStripped) {
  // A receiver report with 4 bytes of padding after its SSRC.
  Bytes wire{0xA0, 201, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4};
  auto back = parseRtcp(wire);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, (std::vector<RtcpPacket>{ReceiverReport{3, {}}}));
}

TEST(Rtcp, EveryTruncationIsSafe) {
  auto wire = serializeRtcp(oneOfEach());
  ASSERT_TRUE(wire);
  // Results are ignored because a cut at a packet boundary is still a valid compound. The test
  // only asks that the parser return for every shorter length, zero included.
  for (size_t n = 0; n < wire->size(); ++n) {
    (void)parseRtcp(std::span(wire->data(), n));
  }
}

// Each packet is just past what its field can hold: report and BYE counts have 5 bits, so at most
// 31, and the CNAME length and REMB count have 8, so at most 255. An SDES type of 0 would read as
// the end of the item list.
TEST(Rtcp, LimitsOfTheWireRefused) {
  ReceptionReport r{};
  struct Case {
    const char* name;
    RtcpPacket packet;
  } cases[] = {
      {"32 report blocks", ReceiverReport{1, std::vector<ReceptionReport>(32, r)}},
      {"CNAME of 256 bytes", SourceDescription::cname(1, std::string(256, 'x'))},
      {"SDES item of type 0", SourceDescription{{SdesChunk{1, {SdesItem{0, "x"}}}}}},
      {"32 BYE SSRCs", Goodbye{std::vector<uint32_t>(32, 1), ""}},
      {"256 REMB SSRCs", Remb{1, 1, std::vector<uint32_t>(256, 1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bytes already in the buffer must survive a refusal unchanged, so packets appended
    // earlier stay intact.
    Bytes out{1, 2, 3, 4};
    EXPECT_FALSE(appendRtcp(out, c.packet));
    EXPECT_EQ(out, (Bytes{1, 2, 3, 4}));
  }
}

TEST(Rtcp, DestinationSsrcs) {
  EXPECT_EQ(destinationSsrcs(GenericNack{1, 2, {}}), std::vector<uint32_t>{2});
  EXPECT_EQ(destinationSsrcs(PictureLossIndication{1, 3}), std::vector<uint32_t>{3});
  // A FIR names its targets in its entries; the media SSRC field, 0 here, isn't reported.
  EXPECT_EQ(destinationSsrcs(FullIntraRequest{1, 0, {{4, 1}, {5, 2}}}), (std::vector<uint32_t>{4, 5}));
  EXPECT_EQ(destinationSsrcs(Remb{1, 5, {6, 7}}), (std::vector<uint32_t>{6, 7}));
  EXPECT_EQ(destinationSsrcs(ReceiverReport{1, {ReceptionReport{8}}}), std::vector<uint32_t>{8});
}

}  // namespace
}  // namespace quor::rtc
