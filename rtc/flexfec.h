// The FlexFEC encoder (RTP payload format draft-03, as browsers receive it): repair
// packets over a group of media packets of one stream, on a FEC stream of its own. Each
// repair packet carries the XOR of its protected packets' first header bytes, lengths,
// timestamps and everything after their fixed 12-byte headers, and a flexible mask of the
// sequence numbers it protects (15, 46 or 109 bits after a base number). The media
// packets of a group are dealt out in turn among the repair packets (packet i to repair
// packet i mod count), so that a burst of consecutive losses falls on different ones.
//
// Threads: an encoder is not locked; its owner serialises calls.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"
#include "rtc/rtp.h"

namespace quor::rtc {

struct MediaPacketRef {
  const RtpHeader* header = nullptr;
  std::span<const uint8_t> payload;
};

struct FlexfecPacket {
  RtpHeader header;
  std::vector<uint8_t> payload;  // the FlexFEC header and the repair bytes
};

// The most media packets one repair packet can name: SN base plus a 109-bit mask.
inline constexpr size_t kFlexfecMaxSpan = 109;

class FlexfecEncoder {
 public:
  FlexfecEncoder(uint8_t payloadType, uint32_t ssrc, uint16_t firstSequence);

  // `count` repair packets over `media`: packets of one SSRC whose sequence numbers all
  // lie within 109 of the first one's. Errors: nothing to protect, a count of 0 or more
  // than the packets, mixed SSRCs, a span too wide, a packet that does not serialise.
  Result<std::vector<FlexfecPacket>> encode(std::span<const MediaPacketRef> media, size_t count);

  uint16_t nextSequence() const { return seq_; }

 private:
  uint8_t payloadType_;
  uint32_t ssrc_;
  uint16_t seq_;
};

// What a receiver reads from a FlexFEC payload (tests and the fuzzer check the encoder
// with it): the recovery fields, the protected SSRC and sequence numbers, and the repair
// bytes. Malformed input is an error.
struct FlexfecHeader {
  uint8_t byte0 = 0, byte1 = 0;  // P|X|CC and M|PT recovery (R and F bits as sent)
  uint16_t lengthRecovery = 0;
  uint32_t timestampRecovery = 0;
  uint32_t protectedSsrc = 0;
  uint16_t base = 0;
  std::vector<uint16_t> protectedSeqs;
  std::span<const uint8_t> repair;
};
Result<FlexfecHeader> parseFlexfec(std::span<const uint8_t> payload);

// Rebuilds the one missing packet of a repair packet's set from the others (whole RTP
// packets as sent). Used to check the encoder; an error when the set does not fit.
Result<std::vector<uint8_t>> recoverFlexfec(const FlexfecHeader& fec, std::span<const std::vector<uint8_t>> others);

}  // namespace quor::rtc
