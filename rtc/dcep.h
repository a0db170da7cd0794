// The data channel establishment protocol: the payload protocol ids of data channel
// messages and the DATA_CHANNEL_OPEN and DATA_CHANNEL_ACK messages.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "rtc/sctp.h"

namespace quor::rtc {

// Payload protocol identifiers of WebRTC data channels.
inline constexpr uint32_t kPpidDcep = 50;
inline constexpr uint32_t kPpidString = 51;
inline constexpr uint32_t kPpidBinaryPartial = 52;  // deprecated, read as binary
inline constexpr uint32_t kPpidBinary = 53;
inline constexpr uint32_t kPpidStringPartial = 54;  // deprecated, read as text
inline constexpr uint32_t kPpidStringEmpty = 56;
inline constexpr uint32_t kPpidBinaryEmpty = 57;

// DCEP messages.
inline constexpr uint8_t kDcepOpen = 0x03;
inline constexpr uint8_t kDcepAck = 0x02;

struct DcepOpen {
  uint8_t channelType = 0;  // 0x00 reliable, 0x01 retransmits, 0x02 timed; +0x80 unordered
  uint16_t priority = 0;
  uint32_t reliabilityParameter = 0;
  std::string label;
  std::string protocol;

  Reliability reliability() const;
};

std::vector<uint8_t> encodeDcepOpen(const DcepOpen& open);
Result<DcepOpen> decodeDcepOpen(std::span<const uint8_t> message);
std::vector<uint8_t> encodeDcepAck();

}  // namespace quor::rtc
