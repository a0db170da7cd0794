// RTCP compound packets: sender and receiver reports, source descriptions, BYE, and the
// feedback messages the send side acts on (generic NACK, PLI, FIR, REMB).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"

namespace quor::rtc {

struct ReceptionReport {
  uint32_t ssrc = 0;
  uint8_t fractionLost = 0;
  int32_t totalLost = 0;  // 24-bit signed on the wire
  uint32_t lastSequenceNumber = 0;  // extended highest sequence number received
  uint32_t jitter = 0;
  uint32_t lastSenderReport = 0;  // middle 32 bits of the last SR's NTP time
  uint32_t delay = 0;  // since that SR, in 1/65536 s
  bool operator==(const ReceptionReport&) const = default;
};

struct SenderReport {
  uint32_t ssrc = 0;
  uint64_t ntpTime = 0;  // seconds since 1900 in the high 32 bits, fraction in the low
  uint32_t rtpTime = 0;
  uint32_t packetCount = 0;
  uint32_t octetCount = 0;
  std::vector<ReceptionReport> reports;
  bool operator==(const SenderReport&) const = default;
};

struct ReceiverReport {
  uint32_t ssrc = 0;
  std::vector<ReceptionReport> reports;
  bool operator==(const ReceiverReport&) const = default;
};

inline constexpr uint8_t kSdesCname = 1;

struct SdesItem {
  uint8_t type = kSdesCname;
  std::string text;
  bool operator==(const SdesItem&) const = default;
};
struct SdesChunk {
  uint32_t ssrc = 0;
  std::vector<SdesItem> items;
  bool operator==(const SdesChunk&) const = default;
};
struct SourceDescription {
  std::vector<SdesChunk> chunks;
  bool operator==(const SourceDescription&) const = default;
  // A description with one chunk holding only the CNAME.
  static SourceDescription cname(uint32_t ssrc, std::string name);
};

struct Goodbye {
  std::vector<uint32_t> ssrcs;
  std::string reason;
  bool operator==(const Goodbye&) const = default;
};

// One NACK field: a lost packet id and a bitmask of the 16 following ones (bit i set:
// id + i + 1 lost too).
struct NackPair {
  uint16_t packetId = 0;
  uint16_t lostBitmask = 0;
  bool operator==(const NackPair&) const = default;
};

struct GenericNack {
  uint32_t senderSsrc = 0;
  uint32_t mediaSsrc = 0;
  std::vector<NackPair> pairs;
  bool operator==(const GenericNack&) const = default;
};

// The lost sequence numbers of the pairs: each pair's id then the ids its bitmask marks,
// ascending; pairs in their order.
std::vector<uint16_t> nackSequenceNumbers(std::span<const NackPair> pairs);
// Pairs that cover the sequence numbers given in sending order (each pair starts at the
// first number not yet covered and takes the 16 after it).
std::vector<NackPair> nackPairs(std::span<const uint16_t> seqs);

struct PictureLossIndication {
  uint32_t senderSsrc = 0;
  uint32_t mediaSsrc = 0;
  bool operator==(const PictureLossIndication&) const = default;
};

struct FirEntry {
  uint32_t ssrc = 0;
  uint8_t sequenceNumber = 0;
  bool operator==(const FirEntry&) const = default;
};
struct FullIntraRequest {
  uint32_t senderSsrc = 0;
  uint32_t mediaSsrc = 0;
  std::vector<FirEntry> entries;
  bool operator==(const FullIntraRequest&) const = default;
};

// Receiver estimated maximum bitrate. On the wire the bitrate is an 18-bit mantissa and a
// 6-bit exponent; a value that does not fit 18 bits is rounded down.
struct Remb {
  uint32_t senderSsrc = 0;
  uint64_t bitrate = 0;  // bits per second
  std::vector<uint32_t> ssrcs;
  bool operator==(const Remb&) const = default;
};

using RtcpPacket = std::variant<SenderReport, ReceiverReport, SourceDescription, Goodbye, GenericNack,
                                PictureLossIndication, FullIntraRequest, Remb>;

// Parses a compound packet. Packet types it does not know are skipped; a wrong version,
// a length that runs past the end, or a known packet too short for its fields rejects the
// whole compound. An empty input is an error.
Result<std::vector<RtcpPacket>> parseRtcp(std::span<const uint8_t> data);

// Serialises packets into one compound. Counts beyond what the wire can hold (31 report
// blocks, 31 chunks or SSRCs, 255 bytes of text, 255 REMB SSRCs) are errors.
Result<std::vector<uint8_t>> serializeRtcp(std::span<const RtcpPacket> packets);
Result<void> appendRtcp(std::vector<uint8_t>& out, const RtcpPacket& packet);

// The media SSRCs a packet is about (the reported or requested streams).
std::vector<uint32_t> destinationSsrcs(const RtcpPacket& packet);

}  // namespace quor::rtc
