/*
 * Translates DATA_CHANNEL_OPEN to and from bytes, encodes the acknowledgement, and turns a channel
 * type into delivery settings. Numbers travel high byte first. decodeDcepOpen() checks the length
 * before it reads a field and refuses channel types that reliability() has no case for.
 */
#include "rtc/dcep.h"

#include "common/gofmt.h"

namespace quor::rtc {
namespace {

// DATA_CHANNEL_OPEN: type, channel type, priority (2), reliability parameter (4),
// label length (2), protocol length (2), then label and protocol.
constexpr size_t kDcepOpenHeader = 12;
constexpr uint8_t kUnorderedBit = 0x80;

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// The caller must have checked that at + 1 is inside b. Bytes 0x01 0x2C give 300.
uint16_t get16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }

uint32_t get32(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

}  // namespace

Reliability DcepOpen::reliability() const {
  Reliability r;
  // 0x81 splits into the unordered bit and 0x01, a limit on retransmissions; 0x00 keeps the
  // defaults of Reliability.
  r.unordered = (channelType & kUnorderedBit) != 0;
  switch (channelType & ~kUnorderedBit) {
    case 0x01:
      r.kind = Reliability::Kind::Retransmits;
      r.value = reliabilityParameter;
      break;
    case 0x02:
      r.kind = Reliability::Kind::Lifetime;
      r.value = reliabilityParameter;
      break;
    default:
      break;
  }
  return r;
}

std::vector<uint8_t> encodeDcepOpen(const DcepOpen& open) {
  std::vector<uint8_t> out{kDcepOpen, open.channelType};
  put16(out, open.priority);
  // The 32-bit parameter goes out as two halves, the high one first, which is the order get32
  // reads.
  put16(out, static_cast<uint16_t>(open.reliabilityParameter >> 16));
  put16(out, static_cast<uint16_t>(open.reliabilityParameter));
  put16(out, static_cast<uint16_t>(open.label.size()));
  put16(out, static_cast<uint16_t>(open.protocol.size()));
  out.insert(out.end(), open.label.begin(), open.label.end());
  out.insert(out.end(), open.protocol.begin(), open.protocol.end());
  return out;
}

Result<DcepOpen> decodeDcepOpen(std::span<const uint8_t> m) {
  if (m.size() < kDcepOpenHeader) return failf("dcep: open message of %d bytes is too short", m.size());
  if (m[0] != kDcepOpen) return failf("dcep: message type %d is not an open", m[0]);
  DcepOpen open;
  open.channelType = m[1];
  uint8_t kind = open.channelType & ~kUnorderedBit;
  // 0x82 leaves 0x02 and passes; 0x83 leaves 0x03 and is refused.
  if (kind > 0x02) return failf("dcep: unknown channel type %#x", open.channelType);
  open.priority = get16(m, 2);
  open.reliabilityParameter = get32(m, 4);
  size_t labelLen = get16(m, 8), protocolLen = get16(m, 10);
  // The sum must match exactly: a 4-byte label with no protocol needs 16 bytes. This keeps the
  // slices below inside m and refuses trailing bytes.
  if (m.size() != kDcepOpenHeader + labelLen + protocolLen) return fail("dcep: open message lengths do not add up");
  open.label.assign(m.begin() + kDcepOpenHeader, m.begin() + kDcepOpenHeader + labelLen);
  open.protocol.assign(m.begin() + kDcepOpenHeader + labelLen, m.end());
  return open;
}

std::vector<uint8_t> encodeDcepAck() { return {kDcepAck}; }

}  // namespace quor::rtc
