// RTP packets: the fixed header, CSRCs, header extensions in the one-byte (0xBEDE) and
// two-byte (0x100X) forms, padding and payload; and wrap-safe sequence-number arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"

namespace quor::rtc {

inline constexpr uint16_t kOneByteExtensionProfile = 0xBEDE;
inline constexpr uint16_t kTwoByteExtensionProfile = 0x1000;  // the low 4 bits are app bits

struct RtpExtension {
  uint8_t id = 0;  // 0 for an extension block of another profile, held whole
  std::vector<uint8_t> payload;
  bool operator==(const RtpExtension&) const = default;
};

// A header owns everything it holds, so copying it is a deep copy.
struct RtpHeader {
  bool marker = false;
  uint8_t payloadType = 0;
  uint16_t sequenceNumber = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::vector<uint32_t> csrcs;
  bool extension = false;
  uint16_t extensionProfile = 0;
  std::vector<RtpExtension> extensions;
  uint8_t paddingSize = 0;  // padding octets after the payload, the count byte included; 0 = none

  // The header's size on the wire: 12, the CSRCs and the extension block rounded up to
  // a multiple of 4 (padding, a trailer, not counted).
  size_t marshalSize() const;

  // The payload of extension `id`, or nothing. Valid until the header changes.
  std::optional<std::span<const uint8_t>> getExtension(uint8_t id) const;
  // Adds or replaces extension `id`. A header without extensions takes the one-byte form
  // when the element fits it (id 1..14, 1..16 bytes) and the two-byte form otherwise;
  // an element that does not fit the header's form is an error.
  Result<void> setExtension(uint8_t id, std::span<const uint8_t> payload);
  // True when the extension was there; the header keeps the extension bit only while
  // elements remain.
  bool removeExtension(uint8_t id);

  bool operator==(const RtpHeader&) const = default;
};

struct RtpPacketView {
  RtpHeader header;
  std::span<const uint8_t> payload;  // into the parsed bytes, padding excluded
};

// Parses one RTP packet. Malformed input (short, wrong version, lengths past the end,
// bad padding) is an error; nothing is read outside `data`.
Result<RtpPacketView> parseRtp(std::span<const uint8_t> data);

// Appends header, payload and padding to `out`. An extension element that does not fit
// the header's form is an error (and `out` is left as it was).
Result<void> appendRtp(std::vector<uint8_t>& out, const RtpHeader& header, std::span<const uint8_t> payload);
Result<std::vector<uint8_t>> serializeRtp(const RtpHeader& header, std::span<const uint8_t> payload);

// Sequence numbers compared across the wrap at 65535 (RFC 1982 serial arithmetic).
// `a - b` as the shortest signed distance: seqDiff(2, 65534) == 4, seqDiff(65534, 2) == -4.
constexpr int seqDiff(uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)); }
constexpr bool seqLess(uint16_t a, uint16_t b) { return seqDiff(a, b) < 0; }

// Extends 16-bit sequence numbers to 64 bits: each value is placed nearest the previous
// one, so packets that arrive out of order, before or after a wrap, unwrap correctly.
class SeqUnwrapper {
 public:
  int64_t unwrap(uint16_t seq);

 private:
  std::optional<int64_t> last_;
};

}  // namespace quor::rtc
