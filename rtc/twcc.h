// Transport-wide congestion control: the header extension that numbers every packet a
// connection sends ("transport-wide-cc-01", a 16-bit sequence number), and the RTCP
// transport feedback (RTPFB, FMT 15) in which the receiver reports when each numbered
// packet arrived.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"

namespace quor::rtc {

inline constexpr char kTransportWideCcURI[] =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr char kTransportCcFeedback[] = "transport-cc";

struct TransportFeedback {
  uint32_t senderSsrc = 0;
  uint32_t mediaSsrc = 0;
  uint16_t baseSequence = 0;
  int64_t referenceTimeUs = 0;  // 24-bit signed count of 64 ms on the wire
  uint8_t feedbackCount = 0;
  struct Packet {
    uint16_t sequence = 0;
    std::optional<int64_t> arrivalUs;  // nothing: not received
  };
  std::vector<Packet> packets;  // base, base + 1, … in order
};

// A feedback packet can describe at most this many packets (its count is 16 bits).
inline constexpr size_t kMaxFeedbackStatus = 0xFFFF;

// The transport feedback packets of an RTCP compound; other packets are skipped.
// A malformed feedback packet (counts or deltas past its end, a reserved symbol) is an
// error; a compound that does not even frame is one too. Of each feedback only the first
// maxPackets statuses are read (a reader that can match only so many sent packets need
// not hold 65,535 entries for a packet of a few bytes); the rest of it is not looked at.
Result<std::vector<TransportFeedback>> parseTransportFeedback(std::span<const uint8_t> compound,
                                                              size_t maxPackets = kMaxFeedbackStatus);

// One feedback packet on the wire (tests and the fuzz target check the parser with it):
// status vector chunks of two-bit symbols, deltas of 250 µs.
Result<std::vector<uint8_t>> serializeTransportFeedback(const TransportFeedback& fb);

}  // namespace quor::rtc
