/*
 * Builds FlexFEC repair packets and, on the receiving side, parses one and rebuilds a lost media
 * packet from it. encode() serialises every media packet first, deals them out among the repair
 * packets, and XORs header fields and bodies while marking each sequence number in a mask.
 * parseFlexfec() turns the mask back into sequence numbers, and recoverFlexfec() XORs the
 * surviving packets out again so that the lost one is left. Both directions rely on the same bit
 * layout, so setMaskBit() and maskBit() must change together.
 */
#include "rtc/flexfec.h"

#include <algorithm>

#include "common/gofmt.h"
#include "rtc/byteio.h"

namespace quor::rtc {
namespace {

using namespace byteio;

// Sequence number, timestamp and SSRC in these 12 bytes are recovered by other means; CSRCs,
// extensions and payload after them go through the XOR as plain bytes.
constexpr size_t kFixedRtpHeader = 12;
// The FlexFEC header before its mask: recovery fields, SSRC count, reserved, one SSRC
// and the SN base.
constexpr size_t kFecHeaderBeforeMask = 18;
// The three mask lengths in bits, each ending with its own k bit set.
constexpr size_t kMaskBits[] = {15, 46, 109};
// Bytes per mask length, k bits included: 15 + 1 = 16 bits, 46 + 2 = 48 bits, 109 + 3 = 112 bits.
constexpr size_t kMaskBytes[] = {2, 6, 14};

// Sets mask bit `i` (0: the SN base itself) in the k-bit-interleaved mask bytes.
void setMaskBit(std::vector<uint8_t>& mask, size_t i) {
  // Bits 0-14 follow the first k bit, 15-45 the second, 46-108 the third.
  size_t pos = i < 15 ? i + 1 : i < 46 ? i + 2 : i + 3;
  // Offset 14 lands on position 15, the last bit of byte 1; offset 15 skips the k bit at 16 and
  // lands on position 17, which is 0x40 in byte 2.
  mask[pos / 8] |= static_cast<uint8_t>(0x80 >> (pos % 8));
}

// Must use the same positions as setMaskBit(). The caller keeps i below the bit count of the mask
// it passes, since nothing is checked here.
bool maskBit(std::span<const uint8_t> mask, size_t i) {
  size_t pos = i < 15 ? i + 1 : i < 46 ? i + 2 : i + 3;
  return (mask[pos / 8] & (0x80 >> (pos % 8))) != 0;
}

// Grows the accumulator to the longest input, so shorter packets count as if padded with zeros at
// the end.
void xorInto(std::vector<uint8_t>& acc, size_t at, std::span<const uint8_t> b) {
  if (acc.size() < at + b.size()) acc.resize(at + b.size(), 0);
  for (size_t i = 0; i < b.size(); ++i) acc[at + i] ^= b[i];
}

}  // namespace

FlexfecEncoder::FlexfecEncoder(uint8_t payloadType, uint32_t ssrc, uint16_t firstSequence)
    : payloadType_(payloadType), ssrc_(ssrc), seq_(firstSequence) {}

Result<std::vector<FlexfecPacket>> FlexfecEncoder::encode(std::span<const MediaPacketRef> media, size_t count) {
  if (media.empty()) return fail("flexfec: no packets to protect");
  // With count no larger than the group, each repair packet has at least one media packet, which
  // media[j] and mine.back() below depend on.
  if (count == 0 || count > media.size()) return failf("flexfec: %d repair packets for %d media packets", count, media.size());
  uint32_t mediaSsrc = media[0].header->ssrc;
  std::vector<std::vector<uint8_t>> wire(media.size());
  for (size_t i = 0; i < media.size(); ++i) {
    const RtpHeader& h = *media[i].header;
    if (h.ssrc != mediaSsrc) return fail("flexfec: packets of more than one stream");
    if (auto r = appendRtp(wire[i], h, media[i].payload); !r) return failf("flexfec: %w", r.error());
    // The length recovery field has 16 bits, so a longer body could not be restored.
    if (wire[i].size() - kFixedRtpHeader > 0xFFFF) return fail("flexfec: packet too long");
  }
  std::vector<FlexfecPacket> out;
  for (size_t j = 0; j < count; ++j) {
    // This repair packet's share: every count-th packet from the j-th.
    uint16_t base = media[j].header->sequenceNumber;
    std::vector<size_t> mine;
    size_t maxOffset = 0;
    // Ten packets and a count of 3 give the shares 0, 3, 6, 9 then 1, 4, 7 then 2, 5, 8.
    for (size_t i = j; i < media.size(); i += count) {
      int off = seqDiff(media[i].header->sequenceNumber, base);
      // Offsets run from this share's own base and must be 0 to 108, because the mask cannot name
      // a packet before the base.
      if (off < 0 || static_cast<size_t>(off) >= kFlexfecMaxSpan) return fail("flexfec: sequence numbers span too wide");
      maxOffset = std::max(maxOffset, static_cast<size_t>(off));
      mine.push_back(i);
    }
    // The shortest mask that holds the largest offset: 14 takes 2 bytes, 15 takes 6, 46 takes 14.
    size_t kind = maxOffset < kMaskBits[0] ? 0 : maxOffset < kMaskBits[1] ? 1 : 2;
    std::vector<uint8_t> mask(kMaskBytes[kind], 0);
    mask[kind == 0 ? 0 : kind == 1 ? 2 : 6] |= 0x80;  // k set on the mask's last chunk only
    uint8_t b0 = 0, b1 = 0;
    uint16_t len = 0;
    uint32_t ts = 0;
    std::vector<uint8_t> repair;
    for (size_t i : mine) {
      const std::vector<uint8_t>& w = wire[i];
      b0 ^= w[0];
      b1 ^= w[1];
      // XOR of the lengths after the fixed header. For 100 and 60 it is 88, and 88 XOR 60 gives
      // 100 back.
      len ^= static_cast<uint16_t>(w.size() - kFixedRtpHeader);
      ts ^= media[i].header->timestamp;
      xorInto(repair, 0, std::span<const uint8_t>(w).subspan(kFixedRtpHeader));
      setMaskBit(mask, static_cast<size_t>(seqDiff(media[i].header->sequenceNumber, base)));
    }
    FlexfecPacket p;
    p.header.payloadType = payloadType_;
    p.header.ssrc = ssrc_;
    p.header.sequenceNumber = seq_++;
    p.header.timestamp = media[mine.back()].header->timestamp;
    auto& b = p.payload;
    b.reserve(kFecHeaderBeforeMask + mask.size() + repair.size());
    // The top two bits hold the XOR of the RTP versions, which depends on how many packets are in
    // the share; they are cleared because here they mean R and F.
    put8(b, b0 & 0x3F);  // R = 0 and F = 0: a flexible mask follows
    put8(b, b1);
    put16(b, len);
    put32(b, ts);
    put8(b, 1);  // SSRCCount
    put24(b, 0);
    put32(b, mediaSsrc);
    put16(b, base);
    b.insert(b.end(), mask.begin(), mask.end());
    b.insert(b.end(), repair.begin(), repair.end());
    out.push_back(std::move(p));
  }
  return out;
}

Result<FlexfecHeader> parseFlexfec(std::span<const uint8_t> p) {
  // The shortest mask has 2 bytes, so its first k bit can be read after this check.
  if (p.size() < kFecHeaderBeforeMask + 2) return fail("flexfec: header too short");
  FlexfecHeader h;
  h.byte0 = p[0];
  h.byte1 = p[1];
  if ((p[0] & 0xC0) != 0) return fail("flexfec: R or F bit set");
  if (p[8] != 1) return failf("flexfec: %d SSRCs", p[8]);
  h.lengthRecovery = get16(p, 2);
  h.timestampRecovery = get32(p, 4);
  h.protectedSsrc = get32(p, 12);
  h.base = get16(p, 16);
  std::span<const uint8_t> rest = p.subspan(kFecHeaderBeforeMask);
  size_t kind = 0;
  // A clear k bit means another chunk follows, so the length is checked before each later k bit is
  // read.
  if ((rest[0] & 0x80) == 0) {
    if (rest.size() < kMaskBytes[1]) return fail("flexfec: mask too short");
    kind = 1;
    if ((rest[2] & 0x80) == 0) {
      if (rest.size() < kMaskBytes[2]) return fail("flexfec: mask too short");
      if ((rest[6] & 0x80) == 0) return fail("flexfec: mask without an end");
      kind = 2;
    }
  }
  std::span<const uint8_t> mask = rest.first(kMaskBytes[kind]);
  for (size_t i = 0; i < kMaskBits[kind]; ++i) {
    if (maskBit(mask, i)) h.protectedSeqs.push_back(static_cast<uint16_t>(h.base + i));
  }
  // A view into the caller's buffer, which must outlive the returned header.
  h.repair = rest.subspan(kMaskBytes[kind]);
  return h;
}

Result<std::vector<uint8_t>> recoverFlexfec(const FlexfecHeader& fec, std::span<const std::vector<uint8_t>> others) {
  // XOR can restore a single unknown, so all but one of the protected packets must be given.
  if (others.size() + 1 != fec.protectedSeqs.size()) return fail("flexfec: not exactly one packet missing");
  uint8_t b0 = fec.byte0, b1 = fec.byte1;
  uint16_t len = fec.lengthRecovery;
  uint32_t ts = fec.timestampRecovery;
  std::vector<uint8_t> body(fec.repair.begin(), fec.repair.end());
  for (const auto& o : others) {
    if (o.size() < kFixedRtpHeader) return fail("flexfec: packet too short");
    b0 ^= o[0];
    b1 ^= o[1];
    len ^= static_cast<uint16_t>(o.size() - kFixedRtpHeader);
    ts ^= get32(o, 4);
    xorInto(body, 0, std::span<const uint8_t>(o).subspan(kFixedRtpHeader));
  }
  // The body is as long as the longest packet XORed, and the recovered length cuts off the zero
  // padding; a larger value shows that the inputs do not belong together.
  if (len > body.size()) return fail("flexfec: recovered length past the repair bytes");
  std::vector<uint16_t> have;
  for (const auto& o : others) have.push_back(get16(o, 2));
  uint16_t seq = 0;
  size_t missing = 0;
  // The count alone does not prove a match: a packet from outside the set leaves two numbers
  // missing and is refused below.
  for (uint16_t s : fec.protectedSeqs) {
    if (std::find(have.begin(), have.end(), s) == have.end()) {
      seq = s;
      ++missing;
    }
  }
  if (missing != 1) return fail("flexfec: the packets given are not the protected ones");
  std::vector<uint8_t> out;
  // The encoder cleared the version bits, so they are put back here.
  put8(out, 0x80 | (b0 & 0x3F));  // version 2
  put8(out, b1);
  put16(out, seq);
  put32(out, ts);
  put32(out, fec.protectedSsrc);
  out.insert(out.end(), body.begin(), body.begin() + len);
  return out;
}

}  // namespace quor::rtc
