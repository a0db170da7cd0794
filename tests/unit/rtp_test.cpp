/*
 * Checks the RTP code against packets written out byte by byte. A table of good packets is parsed,
 * compared with the expected header and payload, then serialized again and required to give the
 * same bytes; the truncation test cuts up the same table. The extension tests start from header
 * objects and look at which wire form is picked, how elements are replaced or removed, and how
 * large the block becomes. The last tests cover 16-bit sequence arithmetic, first comparing pairs
 * and then unwrapping long and reordered runs from several starting numbers.
 */
#include "rtc/rtp.h"

#include <gtest/gtest.h>

namespace quor::rtc {
namespace {

using Bytes = std::vector<uint8_t>;

// The payload is what remains of the wire bytes once the header, the extension block and the
// padding are taken off.
struct ParseCase {
  const char* name;
  Bytes wire;
  RtpHeader want;
  Bytes payload;
};

// Payload type 96 is the 0x60 seen as the second wire byte while the marker is clear. Marker,
// CSRCs, extension and padding keep their defaults, so a case sets just what it is about.
RtpHeader header(uint16_t seq, uint32_t ts, uint32_t ssrc) {
  RtpHeader h;
  h.payloadType = 96;
  h.sequenceNumber = seq;
  h.timestamp = ts;
  h.ssrc = ssrc;
  return h;
}

std::vector<ParseCase> parseCases() {
  std::vector<ParseCase> cases;
  // 0x80 is version 2 with no other bit set. Multi-byte fields are big-endian, so 0x12, 0x34 reads
  // as 0x1234, and the payload starts after 12 bytes.
  cases.push_back({"plain", {0x80, 0x60, 0x12, 0x34, 0, 0, 0x10, 0, 0xAA, 0xBB, 0xCC, 0xDD, 1, 2, 3},
                   header(0x1234, 0x1000, 0xAABBCCDD), {1, 2, 3}});
  {
    // 0x82 carries a CSRC count of 2 and 0xF0 is the marker bit plus type 112. The header is 12 +
    // 2 x 4 = 20 bytes, which leaves the final 9 as payload.
    RtpHeader h = header(0xFFFF, 0xFFFFFFFF, 1);
    h.marker = true;
    h.payloadType = 112;
    h.csrcs = {0x01020304, 0x05060708};
    cases.push_back({"marker and CSRCs",
                     {0x82, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9},
                     h, {9}});
  }
  {
    // One-byte form: id 1 with 2 bytes, id 3 with 1 byte, padded to 8.
    RtpHeader h = header(7, 9, 2);
    h.extension = true;
    h.extensionProfile = 0xBEDE;
    // The low four bits of an element byte hold the length minus one: 0x11 is id 1 with 2 bytes,
    // 0x30 is id 3 with 1 byte. The elements take 3 + 2 = 5 bytes, and three zeros fill the two
    // 32-bit words.
    h.extensions = {{1, {0xA1, 0xA2}}, {3, {0xC1}}};
    cases.push_back({"one-byte extensions",
                     {0x90, 0x60, 0, 7, 0, 0, 0, 9, 0, 0, 0, 2, 0xBE, 0xDE, 0, 2, 0x11, 0xA1, 0xA2, 0x30, 0xC1, 0, 0,
                      0, 0x55},
                     h, {0x55}});
  }
  {
    // Two-byte form (app bits 0x5): id 200 with 3 bytes, id 4 with none.
    RtpHeader h = header(8, 10, 3);
    h.extension = true;
    // The app bits have to survive in the profile, or writing the packet again would give 0x1000
    // instead of 0x1005. The elements take 5 + 2 = 7 bytes, so one zero pads the block to 8.
    h.extensionProfile = 0x1005;
    h.extensions = {{200, {1, 2, 3}}, {4, {}}};
    cases.push_back({"two-byte extensions",
                     {0x90, 0x60, 0, 8, 0, 0, 0, 10, 0, 0, 0, 3, 0x10, 0x05, 0, 2, 200, 3, 1, 2, 3, 4, 0, 0, 0x66},
                     h, {0x66}});
  }
  {
    RtpHeader h = header(9, 11, 4);
    h.extension = true;
    h.extensionProfile = 0x1234;
    // A profile that is neither form has no element structure to read, so its block becomes one
    // element with id 0 and no element header of its own. The packet ends with the block, hence
    // the empty payload.
    h.extensions = {{0, {1, 2, 3, 4}}};
    cases.push_back({"another profile held whole",
                     {0x90, 0x60, 0, 9, 0, 0, 0, 11, 0, 0, 0, 4, 0x12, 0x34, 0, 1, 1, 2, 3, 4}, h, {}});
  }
  {
    RtpHeader h = header(10, 12, 5);
    // The last byte counts the padding including itself: of 0xEE, 0, 0, 3 the final three are
    // padding and 0xEE is payload.
    h.paddingSize = 3;
    cases.push_back({"padding", {0xA0, 0x60, 0, 10, 0, 0, 0, 12, 0, 0, 0, 5, 0xEE, 0, 0, 3}, h, {0xEE}});
  }
  return cases;
}

TEST(RtpParse, Table) {
  for (const auto& c : parseCases()) {
    SCOPED_TRACE(c.name);
    auto p = parseRtp(c.wire);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->header, c.want);
    EXPECT_EQ(Bytes(p->payload.begin(), p->payload.end()), c.payload);
    // Writing it again gives the same bytes, and the header size agrees with the wire.
    auto again = serializeRtp(p->header, p->payload);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, c.wire);
    // marshalSize leaves out both payload and padding. For the padding case that is 16 - 1 - 3 =
    // 12.
    EXPECT_EQ(p->header.marshalSize(), c.wire.size() - c.payload.size() - c.want.paddingSize);
  }
}

TEST(RtpParse, PaddingBetweenElementsAndTheReservedId) {
  // One-byte form: bytes with id 0 are single padding bytes (even with a length in their
  // low bits); id 15 ends the block.
  Bytes wire{0x90, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0xBE, 0xDE, 0, 2, 0x00, 0x10, 0xA1, 0x02, 0xF0, 0x21, 0, 0, 0x77};
  // 0x00 is skipped, 0x10 0xA1 is the one element, 0x02 is skipped as a single byte, and 0xF0
  // stops the scan, so 0x21 is not taken for id 2. The payload position comes from the block's
  // length of two words, not from where the scan stopped.
  auto p = parseRtp(wire);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->header.extensions, (std::vector<RtpExtension>{{1, {0xA1}}}));
  EXPECT_EQ(Bytes(p->payload.begin(), p->payload.end()), Bytes{0x77});
}

TEST(RtpParse, MalformedRefused) {
  // Lengths here overshoot by little. 0x13 announces 4 bytes where 3 remain in the block, and a
  // padding count of 3 meets 2 bytes after the header. In the element without length, three zeros
  // are skipped and id 5 is the block's last byte.
  struct Case {
    const char* name;
    Bytes wire;
  } cases[] = {
      {"empty", {}},
      {"shorter than a header", {0x80, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0}},
      {"version 1", {0x40, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}},
      {"CSRC list past the end", {0x82, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 2, 3, 4}},
      {"extension header past the end", {0x90, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0xBE, 0xDE}},
      {"extension length past the end", {0x90, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0xBE, 0xDE, 0, 2, 0x10, 1, 0, 0}},
      {"one-byte element past its block", {0x90, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0xBE, 0xDE, 0, 1, 0x13, 1, 2, 3}},
      {"two-byte element past its block", {0x90, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0x10, 0, 0, 1, 5, 3, 1, 2}},
      {"two-byte element without length", {0x90, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0x10, 0, 0, 1, 0, 0, 0, 5}},
      {"padding bit without bytes", {0xA0, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}},
      {"padding count zero", {0xA0, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0}},
      {"padding larger than the payload", {0xA0, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parseRtp(c.wire));
  }
}

// Every prefix of a packet that uses every feature either parses or is refused; under the
// address sanitizer this also proves nothing is read past the end.
TEST(RtpParse, EveryTruncationIsSafe) {
  for (const auto& c : parseCases()) {
    for (size_t n = 0; n < c.wire.size(); ++n) {
      // Copying the prefix into its own vector puts the end of the allocation at the cut; a
      // shorter span over the full packet would hide a read past it.
      Bytes cut(c.wire.begin(), c.wire.begin() + static_cast<ptrdiff_t>(n));
      auto p = parseRtp(cut);
      // A cut may still be a valid packet, as when "plain" loses payload bytes but keeps its
      // 12-byte header, so success is allowed and only the payload size is bounded.
      if (p) {
        EXPECT_LE(p->payload.size(), n);
      }
    }
  }
}

// On a header without extensions, setExtension picks the one-byte form for ids 1 to 14 with 1 to
// 16 bytes, and otherwise the two-byte form up to id 255 and 255 bytes.
TEST(RtpExtensions, FormChosenByTheFirstElement) {
  struct Case {
    const char* name;
    uint8_t id;
    size_t len;
    bool ok;
    uint16_t profile;
  } cases[] = {
      {"fits one-byte", 1, 1, true, 0xBEDE},
      {"largest one-byte", 14, 16, true, 0xBEDE},
      {"id 15 needs two-byte", 15, 1, true, 0x1000},
      {"17 bytes need two-byte", 3, 17, true, 0x1000},
      {"empty needs two-byte", 3, 0, true, 0x1000},
      {"largest two-byte", 255, 255, true, 0x1000},
      {"too long for either", 3, 256, false, 0},
      {"id 0 is never an element", 0, 2, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RtpHeader h = header(1, 1, 1);
    Bytes payload(c.len, 0x5A);
    auto r = h.setExtension(c.id, payload);
    ASSERT_EQ(r.has_value(), c.ok);
    // A refused element must not leave the extension bit on. The profile of 0 in these rows is not
    // compared.
    if (!c.ok) {
      EXPECT_FALSE(h.extension);
      continue;
    }
    EXPECT_EQ(h.extensionProfile, c.profile);
    auto wire = serializeRtp(h, Bytes{7});
    ASSERT_TRUE(wire) << wire.error().text();
    auto back = parseRtp(*wire);
    ASSERT_TRUE(back) << back.error().text();
    auto got = back->header.getExtension(c.id);
    ASSERT_TRUE(got);
    EXPECT_EQ(Bytes(got->begin(), got->end()), payload);
  }
}

TEST(RtpExtensions, SetReplaceRemove) {
  RtpHeader h = header(1, 1, 1);
  const Bytes a{1, 2}, b{3, 4, 5}, c{6};
  // Two bytes under id 5 settle the header on the one-byte form, which is why id 15 and 17 bytes
  // are refused further down although the two-byte form could hold them.
  ASSERT_TRUE(h.setExtension(5, a));
  ASSERT_TRUE(h.setExtension(9, b));
  ASSERT_TRUE(h.setExtension(5, c));  // replaces, keeps its place
  ASSERT_EQ(h.extensions.size(), 2u);
  EXPECT_EQ(h.extensions[0], (RtpExtension{5, c}));
  // An element that does not fit the form the header already has is refused.
  EXPECT_FALSE(h.setExtension(15, a));
  EXPECT_FALSE(h.setExtension(6, Bytes(17, 0)));
  EXPECT_FALSE(h.getExtension(7));
  EXPECT_FALSE(h.removeExtension(7));
  EXPECT_TRUE(h.removeExtension(5));
  // Id 9 is still present, so the bit stays; removing the last element clears it. The packet then
  // shrinks to the bare 12 bytes, with no empty extension block left behind.
  EXPECT_TRUE(h.extension);
  EXPECT_TRUE(h.removeExtension(9));
  EXPECT_FALSE(h.extension);
  auto wire = serializeRtp(h, Bytes{});
  ASSERT_TRUE(wire);
  EXPECT_EQ(wire->size(), 12u);
  EXPECT_EQ((*wire)[0], 0x80);
}

// The expected sizes include the 12-byte fixed header: the first row is 12 + 12 = 24. The
// extension bit alone still costs the 4-byte block header, giving 16.
TEST(RtpExtensions, WireSizeOfTheExtensionBlock) {
  struct Case {
    const char* name;
    uint16_t profile;
    std::vector<RtpExtension> elements;
    size_t want;
  } cases[] = {
      {"two-byte, one 3-byte element: 4 + 2 + 3 rounded to 12", 0x1000, {{1, {1, 2, 3}}}, 24},
      {"one-byte, one 2-byte element: 4 + 3 rounded to 8", 0xBEDE, {{1, {1, 2}}}, 20},
      {"one-byte, 4 + 4 bytes exactly", 0xBEDE, {{1, {1, 2, 3}}}, 20},
      {"another profile counts its block", 0x0100, {{0, {1, 2, 3, 4, 5}}}, 24},
      {"extension bit with no elements", 0xBEDE, {}, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RtpHeader h = header(1, 1, 1);
    h.extension = true;
    h.extensionProfile = c.profile;
    h.extensions = c.elements;
    EXPECT_EQ(h.marshalSize(), c.want);
    auto wire = serializeRtp(h, Bytes{});
    ASSERT_TRUE(wire) << wire.error().text();
    EXPECT_EQ(wire->size(), c.want);
  }
}

TEST(RtpSerialize, InvalidHeaderLeavesOutputAlone) {
  RtpHeader h = header(1, 1, 1);
  h.extension = true;
  h.extensionProfile = 0xBEDE;
  h.extensions = {{15, {1}}};  // 15 is reserved in the one-byte form
  Bytes out{9, 9};
  EXPECT_FALSE(appendRtp(out, h, Bytes{1}));
  EXPECT_EQ(out, (Bytes{9, 9}));
  h.extensions.clear();
  // The CSRC count has four bits, so 15 is the most a header can carry. With the bad element
  // cleared, the extension is valid again and the CSRC list is what gets refused.
  h.csrcs.assign(16, 0);
  EXPECT_FALSE(appendRtp(out, h, Bytes{1}));
  EXPECT_EQ(out, (Bytes{9, 9}));
}

// The difference is taken modulo 65536 and read as signed, so 0 - 65535 is 1. At exactly half the
// range, 0 - 32768 gives -32768, and 0 counts as the earlier number.
TEST(RtpSequence, DiffAndLess) {
  struct Case {
    uint16_t a, b;
    int diff;
  } cases[] = {
      {5, 3, 2}, {3, 5, -2}, {0, 65535, 1}, {65535, 0, -1}, {2, 65534, 4}, {65534, 2, -4}, {32767, 0, 32767},
      {0, 32768, -32768}, {7, 7, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " - " << c.b);
    EXPECT_EQ(seqDiff(c.a, c.b), c.diff);
    EXPECT_EQ(seqLess(c.a, c.b), c.diff < 0);
  }
}

class RtpSequenceSweep : public testing::TestWithParam<uint16_t> {};

// Sequence numbers starting anywhere, 65534 included, keep their order across the wrap.
TEST_P(RtpSequenceSweep, UnwrapsAcrossTheWrap) {
  uint16_t start = GetParam();
  SeqUnwrapper u;
  constexpr int kCount = 140000;  // more than two wraps
  uint16_t prev = start;
  for (int i = 0; i < kCount; ++i) {
    auto seq = static_cast<uint16_t>(start + i);
    ASSERT_EQ(u.unwrap(seq), int64_t{start} + i) << "at " << i;
    // The first round has no predecessor: prev still equals seq, and a number is not less than
    // itself.
    if (i > 0) {
      ASSERT_TRUE(seqLess(prev, seq)) << "at " << i;
    }
    prev = seq;
  }
}

// A late packet must get its lower number back without being counted as another wrap. From 65534,
// the wire numbers 1 then 0 at offsets 3 and 2 must give 65537 then 65536.
TEST_P(RtpSequenceSweep, UnwrapsReorderedPackets) {
  uint16_t start = GetParam();
  SeqUnwrapper u;
  // Arrival order with a late and an early packet around each position.
  const int order[] = {0, 1, 3, 2, 5, 4, 6, 9, 7, 8};
  for (int i : order) {
    auto seq = static_cast<uint16_t>(start + i);
    EXPECT_EQ(u.unwrap(seq), int64_t{start} + i) << "offset " << i;
  }
}

// The starts sit at both ends of the range, around its half, and just below the wrap; from 65530
// the wrap falls between offsets 5 and 6.
INSTANTIATE_TEST_SUITE_P(Starts, RtpSequenceSweep, testing::Values(0, 1, 32767, 32768, 65530, 65534, 65535));

}  // namespace
}  // namespace quor::rtc
