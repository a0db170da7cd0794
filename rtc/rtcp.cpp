/*
 * Converts RTCP compound packets between their wire form and typed packet structs. When reading,
 * parseRtcp has nextChunk cut off one packet at a time, without header and padding, and parseChunk
 * picks a parser by packet type; kinds it doesn't know are skipped, while a malformed packet fails
 * the whole compound. When writing, appendRtcp visits the variant to reach a write overload, which
 * checks its limits if it has any, opens a Framer for the header, appends the body and must call
 * finish to pad it and fill in the length. No state outlives a call. The remaining helpers turn
 * NACK pairs into sequence numbers and back, and list the SSRCs a packet concerns.
 */
#include "rtc/rtcp.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/gofmt.h"
#include "rtc/byteio.h"

namespace quor::rtc {
namespace {

using namespace byteio;

constexpr uint8_t kRtcpVersion = 2;
constexpr size_t kHeaderSize = 4;
constexpr size_t kReportBlockSize = 24;
constexpr size_t kSenderInfoSize = 24;  // SSRC, NTP time, RTP time, packet and octet counts
constexpr size_t kFeedbackHeaderSize = 8;  // sender and media SSRC
constexpr size_t kFirEntrySize = 8;
constexpr size_t kMaxCount = 31;  // the 5-bit count field
constexpr size_t kMaxText = 255;  // one length byte
constexpr size_t kMaxRembSsrcs = 255;
constexpr int kNackBitmaskBits = 16;
constexpr int kRembMantissaBits = 18;
constexpr int kRembMaxShift = 64 - kRembMantissaBits;  // larger exponents overflow 64 bits

enum PacketType : uint8_t { kSR = 200, kRR = 201, kSDES = 202, kBYE = 203, kRTPFB = 205, kPSFB = 206 };
// NACK and PLI share the value 1, so a format means something only together with its packet type:
// kRTPFB for the first, kPSFB for the others.
enum FeedbackFormat : uint8_t { kNackFmt = 1, kPliFmt = 1, kFirFmt = 4, kAppFmt = 15 };
constexpr uint32_t kRembIdentifier = 0x52454D42;  // "REMB"

// One packet of a compound: its count/format field and body (header and padding removed).
struct Chunk {
  // For reports, SDES and BYE this is the number of entries; for the two feedback types the same
  // five bits hold the format.
  uint8_t count = 0;
  uint8_t type = 0;
  // A view into the buffer given to parseRtcp, so it must not outlive that buffer. The parsers
  // copy what they keep.
  std::span<const uint8_t> body;
};

std::unexpected<Error> tooShort(std::string_view what) { return failf("rtcp: %s packet too short", what); }

// `at` is where the blocks start: 24 in a sender report, 4 in a receiver report. Bytes after the
// last counted block are ignored.
Result<std::vector<ReceptionReport>> parseReports(std::span<const uint8_t> b, size_t at, size_t count) {
  // The first test keeps the unsigned subtraction from wrapping; dividing the space left, rather
  // than multiplying the count, leaves nothing to overflow.
  if (b.size() < at || (b.size() - at) / kReportBlockSize < count) return fail("rtcp: report blocks past the end of the packet");
  std::vector<ReceptionReport> out;
  for (size_t i = 0; i < count; ++i, at += kReportBlockSize) {
    ReceptionReport r;
    r.ssrc = get32(b, at);
    r.fractionLost = b[at + 4];
    uint32_t lost = get24(b, at + 5);
    // The loss count is a signed 24-bit number, so bit 23 is copied into the top byte: 0xFFFFFE
    // becomes 0xFFFFFFFE, which is -2. It is negative when duplicates make more packets arrive
    // than were expected.
    r.totalLost = (lost & 0x800000) ? static_cast<int32_t>(lost | 0xFF000000) : static_cast<int32_t>(lost);
    r.lastSequenceNumber = get32(b, at + 8);
    r.jitter = get32(b, at + 12);
    r.lastSenderReport = get32(b, at + 16);
    r.delay = get32(b, at + 20);
    out.push_back(r);
  }
  return out;
}

Result<RtcpPacket> parseSR(const Chunk& c) {
  if (c.body.size() < kSenderInfoSize) return tooShort("sender report");
  SenderReport sr;
  sr.ssrc = get32(c.body, 0);
  sr.ntpTime = get64(c.body, 4);
  sr.rtpTime = get32(c.body, 12);
  sr.packetCount = get32(c.body, 16);
  sr.octetCount = get32(c.body, 20);
  auto reports = parseReports(c.body, kSenderInfoSize, c.count);
  if (!reports) return fail(reports.error());
  sr.reports = std::move(*reports);
  return sr;
}

Result<RtcpPacket> parseRR(const Chunk& c) {
  if (c.body.size() < 4) return tooShort("receiver report");
  ReceiverReport rr;
  rr.ssrc = get32(c.body, 0);
  auto reports = parseReports(c.body, 4, c.count);
  if (!reports) return fail(reports.error());
  rr.reports = std::move(*reports);
  return rr;
}

// One SDES chunk at `at`; returns the offset of the next (chunks are 32-bit aligned).
Result<size_t> parseSdesChunk(std::span<const uint8_t> b, size_t at, SdesChunk& chunk) {
  if (at > b.size() || b.size() - at < 4) return tooShort("source description");
  chunk.ssrc = get32(b, at);
  at += 4;
  // Items are type, length, text, and a zero type byte ends the list. That byte has no length
  // after it, so it is tested before the length is read.
  for (;;) {
    if (at >= b.size()) return fail("rtcp: source description chunk without its end");
    uint8_t type = b[at];
    if (type == 0) break;
    // The first half proves that the length byte exists before the second half reads it.
    if (b.size() - at < 2 || b.size() - at - 2 < b[at + 1]) return fail("rtcp: source description item past the end");
    size_t len = b[at + 1];
    auto text = b.subspan(at + 2, len);
    chunk.items.push_back(SdesItem{type, std::string(text.begin(), text.end())});
    at += 2 + len;
  }
  // `at` is on the terminating zero here. With the zero at 8 or at 11 the next chunk starts at 12.
  // The result can lie past the end when the final padding is missing; the check at the top of the
  // next call catches that if another chunk is due.
  return (at + 4) / 4 * 4;  // the terminating zero, then up to the next 32-bit boundary
}

Result<RtcpPacket> parseSDES(const Chunk& c) {
  SourceDescription sd;
  size_t at = 0;
  for (size_t i = 0; i < c.count; ++i) {
    SdesChunk chunk;
    auto next = parseSdesChunk(c.body, at, chunk);
    if (!next) return fail(next.error());
    at = *next;
    sd.chunks.push_back(std::move(chunk));
  }
  return sd;
}

Result<RtcpPacket> parseBYE(const Chunk& c) {
  // Enough room for every counted SSRC is proved here, so the loop below reads without further
  // checks.
  if (c.body.size() / 4 < c.count) return tooShort("goodbye");
  Goodbye bye;
  size_t at = 0;
  for (; bye.ssrcs.size() < c.count; at += 4) bye.ssrcs.push_back(get32(c.body, at));
  // The reason is optional: whatever follows the SSRCs is read as a length byte and its text, and
  // bytes after the text are ignored.
  if (at < c.body.size()) {
    size_t len = c.body[at];
    if (c.body.size() - at - 1 < len) return fail("rtcp: goodbye reason past the end");
    auto text = c.body.subspan(at + 1, len);
    bye.reason.assign(text.begin(), text.end());
  }
  return bye;
}

// An empty optional means a format that is not read here, which the caller skips; an error means a
// NACK that is broken.
Result<std::optional<RtcpPacket>> parseRTPFB(const Chunk& c) {
  if (c.count != kNackFmt) return std::optional<RtcpPacket>();
  if (c.body.size() < kFeedbackHeaderSize) return tooShort("NACK");
  GenericNack n;
  n.senderSsrc = get32(c.body, 0);
  n.mediaSsrc = get32(c.body, 4);
  // `at` starts at 8, which the size check above covers, and moves only over whole pairs, so the
  // subtraction can't wrap. A partial pair at the end is dropped.
  for (size_t at = kFeedbackHeaderSize; c.body.size() - at >= 4; at += 4) {
    n.pairs.push_back(NackPair{get16(c.body, at), get16(c.body, at + 2)});
  }
  return std::optional<RtcpPacket>(std::move(n));
}

// parsePSFB has already matched the identifier at offset 8. The SSRC count is at 12, the exponent
// and mantissa share the three bytes at 13, and the SSRC list starts at 16. The media SSRC at 4 is
// not kept.
Result<RtcpPacket> parseREMB(const Chunk& c) {
  if (c.body.size() < kFeedbackHeaderSize + 8) return tooShort("REMB");
  Remb r;
  r.senderSsrc = get32(c.body, 0);
  size_t count = c.body[12];
  unsigned exponent = c.body[13] >> 2;
  // The top six of these 24 bits are the exponent, so they are masked off. Bytes 0B D0 90 give
  // exponent 2 and mantissa 250000, a bitrate of 1000000.
  uint64_t mantissa = get24(c.body, 13) & ((1u << kRembMantissaBits) - 1);
  // A rate too large for the field saturates instead of losing its high bits in the shift; a zero
  // mantissa stays zero whatever its exponent.
  if (exponent > kRembMaxShift && mantissa != 0) {
    r.bitrate = std::numeric_limits<uint64_t>::max();
  } else {
    r.bitrate = exponent > kRembMaxShift ? 0 : mantissa << exponent;
  }
  if ((c.body.size() - 16) / 4 < count) return fail("rtcp: REMB SSRC list past the end");
  for (size_t i = 0; i < count; ++i) r.ssrcs.push_back(get32(c.body, 16 + 4 * i));
  return r;
}

Result<std::optional<RtcpPacket>> parsePSFB(const Chunk& c) {
  if (c.count != kPliFmt && c.count != kFirFmt && c.count != kAppFmt) return std::optional<RtcpPacket>();
  if (c.body.size() < kFeedbackHeaderSize) return tooShort("payload-specific feedback");
  uint32_t sender = get32(c.body, 0);
  uint32_t media = get32(c.body, 4);
  if (c.count == kPliFmt) return std::optional<RtcpPacket>(PictureLossIndication{sender, media});
  if (c.count == kFirFmt) {
    FullIntraRequest fir{sender, media, {}};
    // Each entry takes 8 bytes, of which the last three are reserved and not read.
    for (size_t at = kFeedbackHeaderSize; c.body.size() - at >= kFirEntrySize; at += kFirEntrySize) {
      fir.entries.push_back(FirEntry{get32(c.body, at), c.body[at + 4]});
    }
    return std::optional<RtcpPacket>(std::move(fir));
  }
  // The size test has to come first, since a body of only the two SSRCs has no identifier to read.
  if (c.body.size() < kFeedbackHeaderSize + 4 || get32(c.body, kFeedbackHeaderSize) != kRembIdentifier) {
    return std::optional<RtcpPacket>();  // another application-layer feedback
  }
  auto remb = parseREMB(c);
  if (!remb) return fail(remb.error());
  return std::optional<RtcpPacket>(std::move(*remb));
}

// Three outcomes: a packet, an empty optional for a kind to skip, or an error that makes parseRtcp
// give up the whole compound.
Result<std::optional<RtcpPacket>> parseChunk(const Chunk& c) {
  // Lifts the result of a parser that can't skip into the optional form the feedback parsers
  // return.
  auto some = [](Result<RtcpPacket> r) -> Result<std::optional<RtcpPacket>> {
    if (!r) return fail(r.error());
    return std::optional<RtcpPacket>(std::move(*r));
  };
  switch (c.type) {
    case kSR: return some(parseSR(c));
    case kRR: return some(parseRR(c));
    case kSDES: return some(parseSDES(c));
    case kBYE: return some(parseBYE(c));
    case kRTPFB: return parseRTPFB(c);
    case kPSFB: return parsePSFB(c);
    default: return std::optional<RtcpPacket>();  // APP, XR and the rest: not ours to read
  }
}

// Splits off the packet at `at`; returns its chunk and the offset after it.
Result<std::pair<Chunk, size_t>> nextChunk(std::span<const uint8_t> data, size_t at) {
  if (data.size() - at < kHeaderSize) return fail("rtcp: compound ends in a partial header");
  uint8_t version = data[at] >> 6;
  if (version != kRtcpVersion) return failf("rtcp: version %d, want 2", version);
  bool padded = (data[at] & 0x20) != 0;
  // The length field counts 32-bit words less one, so a sender report without blocks carries 6 and
  // takes (6 + 1) * 4 = 28 bytes. The total is at least 4, so parseRtcp always advances.
  size_t total = (size_t{get16(data, at + 2)} + 1) * 4;
  if (data.size() - at < total) return fail("rtcp: packet length past the end of the compound");
  Chunk c;
  c.count = data[at] & 0x1F;
  c.type = data[at + 1];
  size_t bodyLen = total - kHeaderSize;
  if (padded) {
    // The last byte of the packet tells how many bytes of padding there are, itself included, so
    // zero is invalid. With an empty body this reads the low length byte, which is then 0, and the
    // packet is refused.
    uint8_t pad = data[at + total - 1];
    if (pad == 0 || pad > bodyLen) return failf("rtcp: padding of %d bytes does not fit the packet", pad);
    bodyLen -= pad;
  }
  c.body = data.subspan(at + kHeaderSize, bodyLen);
  return std::pair{c, at + total};
}

// Writes a packet header for a body that follows; fixes its length when the body is done.
class Framer {
 public:
  Framer(std::vector<uint8_t>& out, size_t count, uint8_t type) : out_(out), start_(out.size()) {
    // The count is not masked: 32 would set the padding bit, which is why the writers check their
    // counts before they get here.
    put8(out_, (uint32_t{kRtcpVersion} << 6) | static_cast<uint32_t>(count));
    put8(out_, type);
    put16(out_, 0);
  }
  void finish() {
    // Padding comes before the length, which must include it. Alignment is measured from this
    // packet's start, not from the start of the vector.
    padTo4(out_, start_);
    set16(out_, start_ + 2, static_cast<uint32_t>((out_.size() - start_) / 4 - 1));
  }

 private:
  std::vector<uint8_t>& out_;
  size_t start_;
};

void putReports(std::vector<uint8_t>& out, const std::vector<ReceptionReport>& reports) {
  constexpr int32_t kMin = -(1 << 23), kMax = (1 << 23) - 1;
  for (const auto& r : reports) {
    put32(out, r.ssrc);
    put8(out, r.fractionLost);
    // Clamping to the signed 24-bit range comes before the mask, so 10000000 is sent as 8388607
    // instead of turning negative. The mask then keeps the low three bytes of a negative number.
    put24(out, static_cast<uint32_t>(std::clamp(r.totalLost, kMin, kMax)) & 0xFFFFFF);
    put32(out, r.lastSequenceNumber);
    put32(out, r.jitter);
    put32(out, r.lastSenderReport);
    put32(out, r.delay);
  }
}

Result<void> checkCount(size_t n, size_t max, std::string_view what) {
  if (n > max) return failf("rtcp: %d %s, at most %d", n, what, max);
  return {};
}

Result<void> write(std::vector<uint8_t>& out, const SenderReport& sr) {
  if (auto r = checkCount(sr.reports.size(), kMaxCount, "report blocks"); !r) return r;
  Framer f(out, sr.reports.size(), kSR);
  put32(out, sr.ssrc);
  put64(out, sr.ntpTime);
  put32(out, sr.rtpTime);
  put32(out, sr.packetCount);
  put32(out, sr.octetCount);
  putReports(out, sr.reports);
  f.finish();
  return {};
}

Result<void> write(std::vector<uint8_t>& out, const ReceiverReport& rr) {
  if (auto r = checkCount(rr.reports.size(), kMaxCount, "report blocks"); !r) return r;
  Framer f(out, rr.reports.size(), kRR);
  put32(out, rr.ssrc);
  putReports(out, rr.reports);
  f.finish();
  return {};
}

Result<void> write(std::vector<uint8_t>& out, const SourceDescription& sd) {
  if (auto r = checkCount(sd.chunks.size(), kMaxCount, "chunks"); !r) return r;
  for (const auto& chunk : sd.chunks) {
    for (const auto& item : chunk.items) {
      // Type 0 is the end marker, so such an item would cut the list short for the reader.
      if (item.type == 0) return fail("rtcp: source description item of type 0");
      if (auto r = checkCount(item.text.size(), kMaxText, "bytes of item text"); !r) return r;
    }
  }
  Framer f(out, sd.chunks.size(), kSDES);
  for (const auto& chunk : sd.chunks) {
    size_t start = out.size();
    put32(out, chunk.ssrc);
    for (const auto& item : chunk.items) {
      put8(out, item.type);
      put8(out, static_cast<uint32_t>(item.text.size()));
      out.insert(out.end(), item.text.begin(), item.text.end());
    }
    put8(out, 0);  // end of the item list
    // Every chunk is padded by itself, as the next one must start on a 32-bit boundary. When the
    // zero above already lands on the boundary, nothing more is needed.
    padTo4(out, start);
  }
  f.finish();
  return {};
}

Result<void> write(std::vector<uint8_t>& out, const Goodbye& bye) {
  if (auto r = checkCount(bye.ssrcs.size(), kMaxCount, "SSRCs"); !r) return r;
  if (auto r = checkCount(bye.reason.size(), kMaxText, "bytes of reason"); !r) return r;
  Framer f(out, bye.ssrcs.size(), kBYE);
  for (uint32_t s : bye.ssrcs) put32(out, s);
  // An empty reason is left out altogether, length byte included; parseBYE gives an empty string
  // for that too.
  if (!bye.reason.empty()) {
    put8(out, static_cast<uint32_t>(bye.reason.size()));
    out.insert(out.end(), bye.reason.begin(), bye.reason.end());
  }
  f.finish();
  return {};
}

Result<void> write(std::vector<uint8_t>& out, const GenericNack& n) {
  Framer f(out, kNackFmt, kRTPFB);
  put32(out, n.senderSsrc);
  put32(out, n.mediaSsrc);
  for (const auto& p : n.pairs) {
    put16(out, p.packetId);
    put16(out, p.lostBitmask);
  }
  f.finish();
  return {};
}

Result<void> write(std::vector<uint8_t>& out, const PictureLossIndication& pli) {
  Framer f(out, kPliFmt, kPSFB);
  put32(out, pli.senderSsrc);
  put32(out, pli.mediaSsrc);
  f.finish();
  return {};
}

Result<void> write(std::vector<uint8_t>& out, const FullIntraRequest& fir) {
  Framer f(out, kFirFmt, kPSFB);
  put32(out, fir.senderSsrc);
  put32(out, fir.mediaSsrc);
  for (const auto& e : fir.entries) {
    put32(out, e.ssrc);
    put8(out, e.sequenceNumber);
    // Reserved bytes that fill the entry up to kFirEntrySize.
    put24(out, 0);
  }
  f.finish();
  return {};
}

Result<void> write(std::vector<uint8_t>& out, const Remb& r) {
  if (auto c = checkCount(r.ssrcs.size(), kMaxRembSsrcs, "REMB SSRCs"); !c) return c;
  uint64_t mantissa = r.bitrate;
  uint32_t exponent = 0;
  // Halves the rate until it fits 18 bits, rounding down: 1000001 becomes 250000 with exponent 2,
  // which reads back as 1000000. A 64-bit rate needs at most 46 steps, so the exponent fits its
  // six bits.
  while (mantissa >= (uint64_t{1} << kRembMantissaBits)) {
    mantissa >>= 1;
    ++exponent;
  }
  Framer f(out, kAppFmt, kPSFB);
  put32(out, r.senderSsrc);
  put32(out, 0);  // media SSRC: unused by REMB
  put32(out, kRembIdentifier);
  put8(out, static_cast<uint32_t>(r.ssrcs.size()));
  put24(out, (exponent << kRembMantissaBits) | static_cast<uint32_t>(mantissa));
  for (uint32_t s : r.ssrcs) put32(out, s);
  f.finish();
  return {};
}

}  // namespace

// Builds one chunk with one item. The length of the name is checked only when the packet is
// written.
SourceDescription SourceDescription::cname(uint32_t ssrc, std::string name) {
  return SourceDescription{{SdesChunk{ssrc, {SdesItem{kSdesCname, std::move(name)}}}}};
}

// Bit i of the mask stands for packetId + i + 1, so packet 100 with mask 0b101 yields 100, 101 and
// 103. The cast wraps the sum at 16 bits: bit 0 after 65535 is 0.
std::vector<uint16_t> nackSequenceNumbers(std::span<const NackPair> pairs) {
  std::vector<uint16_t> out;
  for (const auto& p : pairs) {
    out.push_back(p.packetId);
    for (int i = 0; i < kNackBitmaskBits; ++i) {
      if (p.lostBitmask & (1u << i)) out.push_back(static_cast<uint16_t>(p.packetId + i + 1));
    }
  }
  return out;
}

// Packs numbers into the last pair while they lie within 16 after its packetId: 100, 101, 103, 117
// gives {100, 0b101} and {117, 0}. Ascending input packs best, as a number behind the current
// packetId opens a new pair.
std::vector<NackPair> nackPairs(std::span<const uint16_t> seqs) {
  std::vector<NackPair> out;
  for (uint16_t s : seqs) {
    if (!out.empty()) {
      // The 16-bit difference carries on across the wrap: 0 after 65535 is a distance of 1.
      auto d = static_cast<uint16_t>(s - out.back().packetId);
      if (d == 0) continue;
      if (d <= kNackBitmaskBits) {
        out.back().lostBitmask = static_cast<uint16_t>(out.back().lostBitmask | (1u << (d - 1)));
        continue;
      }
    }
    out.push_back(NackPair{s, 0});
  }
  return out;
}

// All or nothing: one bad packet discards those already parsed. Success can still give an empty
// list, when the compound holds only kinds that are skipped.
Result<std::vector<RtcpPacket>> parseRtcp(std::span<const uint8_t> data) {
  if (data.empty()) return fail("rtcp: empty packet");
  std::vector<RtcpPacket> out;
  size_t at = 0;
  while (at < data.size()) {
    auto next = nextChunk(data, at);
    if (!next) return fail(next.error());
    auto [chunk, after] = *next;
    auto packet = parseChunk(chunk);
    if (!packet) return fail(packet.error());
    if (*packet) out.push_back(std::move(**packet));
    at = after;
  }
  return out;
}

Result<void> appendRtcp(std::vector<uint8_t>& out, const RtcpPacket& packet) {
  size_t start = out.size();
  // Overload resolution picks the writer, so a type added to the variant needs its own write
  // overload to compile.
  auto r = std::visit([&out](const auto& p) { return write(out, p); }, packet);
  // A failed packet leaves the vector as it was, so packets appended earlier stay usable.
  if (!r) out.resize(start);
  return r;
}

// Stops at the first packet that can't be written and returns its error without the bytes made so
// far. No packets give an empty buffer.
Result<std::vector<uint8_t>> serializeRtcp(std::span<const RtcpPacket> packets) {
  std::vector<uint8_t> out;
  for (const auto& p : packets) {
    if (auto r = appendRtcp(out, p); !r) return fail(r.error());
  }
  return out;
}

// Lists the sources a packet is about, not who sent it: a report gives the SSRCs of its blocks and
// leaves out its own. FIR and REMB carry their targets in a list, so their media SSRC is not used.
// Duplicates are kept, and the result may be empty.
std::vector<uint32_t> destinationSsrcs(const RtcpPacket& packet) {
  struct Visitor {
    std::vector<uint32_t> operator()(const SenderReport& p) const { return reportSsrcs(p.reports); }
    std::vector<uint32_t> operator()(const ReceiverReport& p) const { return reportSsrcs(p.reports); }
    std::vector<uint32_t> operator()(const SourceDescription& p) const {
      std::vector<uint32_t> out;
      for (const auto& c : p.chunks) out.push_back(c.ssrc);
      return out;
    }
    std::vector<uint32_t> operator()(const Goodbye& p) const { return p.ssrcs; }
    std::vector<uint32_t> operator()(const GenericNack& p) const { return {p.mediaSsrc}; }
    std::vector<uint32_t> operator()(const PictureLossIndication& p) const { return {p.mediaSsrc}; }
    std::vector<uint32_t> operator()(const FullIntraRequest& p) const {
      std::vector<uint32_t> out;
      for (const auto& e : p.entries) out.push_back(e.ssrc);
      return out;
    }
    std::vector<uint32_t> operator()(const Remb& p) const { return p.ssrcs; }
    static std::vector<uint32_t> reportSsrcs(const std::vector<ReceptionReport>& reports) {
      std::vector<uint32_t> out;
      for (const auto& r : reports) out.push_back(r.ssrc);
      return out;
    }
  };
  return std::visit(Visitor{}, packet);
}

}  // namespace quor::rtc
