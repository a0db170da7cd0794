// The small wire formats of the stack: the first-byte sorting of incoming datagrams and
// the data channel establishment messages.
#include <gtest/gtest.h>

#include <vector>

#include "rtc/datachannel.h"
#include "rtc/demux.h"

namespace quor::rtc {
namespace {

// The cases sit on both sides of the range edges: 0x00-0x03 is STUN, 0x10-0x13 ZRTP, 0x14-0x3f
// DTLS, 0x40-0x4f TURN channels and 0x80-0xbf RTP or RTCP. In that last range the second byte
// decides: 192 to 223 is RTCP, while 0xe0 is 224, the marker bit 128 plus payload type 96, and so
// RTP. A header cut short, 11 bytes for RTP or 4 for RTCP, gives Unknown.
TEST(Demux, FirstByteRanges) {
  struct Case {
    std::vector<uint8_t> bytes;
    PacketKind kind;
  } cases[] = {
      {{0x00, 0x01}, PacketKind::Stun},
      {{0x03}, PacketKind::Stun},
      {{0x04}, PacketKind::Unknown},
      {{0x0f}, PacketKind::Unknown},
      {{0x10}, PacketKind::Zrtp},
      {{0x13}, PacketKind::Zrtp},
      {{0x14, 0xfe, 0xfd}, PacketKind::Dtls},  // change cipher spec
      {{0x16, 0xfe, 0xfd}, PacketKind::Dtls},  // handshake
      {{0x3f}, PacketKind::Dtls},
      {{0x40}, PacketKind::TurnChannel},
      {{0x4f}, PacketKind::TurnChannel},
      {{0x50}, PacketKind::Unknown},
      {{0x7f}, PacketKind::Unknown},
      {{0x80, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}, PacketKind::Rtp},       // payload type 96
      {{0x80, 0xe0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}, PacketKind::Rtp},       // marker + 96
      {{0x80, 0xc8, 0, 6, 0, 0, 0, 1}, PacketKind::Rtcp},                  // sender report (200)
      {{0x81, 0xcd, 0, 3, 0, 0, 0, 1}, PacketKind::Rtcp},                  // feedback (205)
      {{0x80, 0xc0, 0, 1, 0, 0, 0, 1}, PacketKind::Rtcp},                  // 192: the range's start
      {{0x80, 0xdf, 0, 1, 0, 0, 0, 1}, PacketKind::Rtcp},                  // 223: its end
      {{0x80, 0xe0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, PacketKind::Unknown},      // RTP header cut short
      {{0x80, 0xc8, 0, 1}, PacketKind::Unknown},                           // RTCP header cut short
      {{0xbf, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}, PacketKind::Rtp},
      {{0xc0, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}, PacketKind::Unknown},
      {{0xff}, PacketKind::Unknown},
      {{}, PacketKind::Unknown},
  };
  for (const auto& c : cases) {
    // An empty datagram has no first byte, so -1 is printed. The int in the conditional also makes
    // the byte print as a number, not a character.
    EXPECT_EQ(classifyPacket(c.bytes), c.kind)
        << "first byte " << (c.bytes.empty() ? -1 : c.bytes[0]) << " size " << c.bytes.size();
  }
}

TEST(Demux, OneHandlerPerProtocolAndDropsTheRest) {
  // RTP gets no handler, so its datagram must be counted as dropped and must not reach the other
  // two. The handlers have run by the time dispatch returns, which is why `seen` can be compared
  // directly.
  Demuxer d;
  std::vector<PacketKind> seen;
  d.setHandler(PacketKind::Dtls, [&](std::span<const uint8_t>) { seen.push_back(PacketKind::Dtls); });
  d.setHandler(PacketKind::Rtcp, [&](std::span<const uint8_t>) { seen.push_back(PacketKind::Rtcp); });
  std::vector<uint8_t> dtls{0x17, 0xfe, 0xfd}, rtcp{0x80, 0xc9, 0, 1, 0, 0, 0, 1},
      rtp{0x80, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
  d.dispatch(dtls);
  d.dispatch(rtp);
  d.dispatch(rtcp);
  EXPECT_EQ(seen, (std::vector<PacketKind>{PacketKind::Dtls, PacketKind::Rtcp}));
  EXPECT_EQ(d.dropped(), 1u);
}

// In the channel type, bit 0x80 means unordered and the low bits give the kind: 0 reliable, 1
// limited retransmits, 2 limited lifetime. So 0x82 with 150 is an unordered channel with a
// lifetime of 150.
TEST(Dcep, OpenRoundTrip) {
  struct Case {
    DcepOpen open;
    Reliability::Kind kind;
    bool unordered;
  } cases[] = {
      {{0x00, 256, 0, "input", ""}, Reliability::Kind::Reliable, false},
      {{0x80, 0, 0, "files", "chunks"}, Reliability::Kind::Reliable, true},
      {{0x01, 0, 3, "lossy", ""}, Reliability::Kind::Retransmits, false},
      {{0x82, 0, 150, "", ""}, Reliability::Kind::Lifetime, true},
      {{0x00, 0, 0, std::string("\xc3\xa9t\xc3\xa9", 5), ""}, Reliability::Kind::Reliable, false},  // UTF-8
  };
  for (const auto& c : cases) {
    auto bytes = encodeDcepOpen(c.open);
    // A fixed header of 12 bytes, then label and protocol without terminators. Lengths count
    // bytes, not characters: the UTF-8 label has three characters but five bytes, giving 17.
    ASSERT_EQ(bytes.size(), 12 + c.open.label.size() + c.open.protocol.size());
    EXPECT_EQ(bytes[0], kDcepOpen);
    auto back = decodeDcepOpen(bytes);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->channelType, c.open.channelType);
    EXPECT_EQ(back->priority, c.open.priority);
    EXPECT_EQ(back->reliabilityParameter, c.open.reliabilityParameter);
    EXPECT_EQ(back->label, c.open.label);
    EXPECT_EQ(back->protocol, c.open.protocol);
    Reliability r = back->reliability();
    EXPECT_EQ(r.kind, c.kind) << c.open.label;
    EXPECT_EQ(r.unordered, c.unordered) << c.open.label;
    EXPECT_EQ(r.value, c.open.reliabilityParameter);
  }
}

// The open message Chromium sends for createDataChannel("input"), byte for byte.
TEST(Dcep, DecodesChromiumsOpen) {
  // Message type 3, channel type 0, priority 0x0100 or 256, four bytes of reliability parameter,
  // label length 5, protocol length 0, then the label. Numbers are big-endian.
  std::vector<uint8_t> wire{0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00,
                            'i',  'n',  'p',  'u',  't'};
  auto open = decodeDcepOpen(wire);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->label, "input");
  EXPECT_EQ(open->priority, 256);
  EXPECT_EQ(open->reliability().kind, Reliability::Kind::Reliable);
  EXPECT_EQ(encodeDcepAck(), std::vector<uint8_t>{0x02});
}

// The ack is padded to 12 bytes so that it passes the length check and fails on its type. The two
// lengths must account for the message exactly: a label of 1 needs 13 bytes, so 14 is refused as
// well. Two lengths of 0xffff add up to 131070, which a 16-bit sum would wrap.
TEST(Dcep, MalformedOpens) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* error;
  } cases[] = {
      {"empty", {}, "too short"},
      {"short header", {0x03, 0x00, 0x00}, "too short"},
      {"an ack", {0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "not an open"},
      {"unknown type", {0x03, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "unknown channel type"},
      {"label longer than message", {0x03, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 'a'}, "do not add up"},
      {"trailing bytes", {0x03, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 'a', 'b'}, "do not add up"},
      {"huge lengths", {0x03, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}, "do not add up"},
  };
  for (const auto& c : cases) {
    auto r = decodeDcepOpen(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.name << ": " << r.error().text();
  }
}

}  // namespace
}  // namespace quor::rtc
