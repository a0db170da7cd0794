/*
 * Reads and writes the RTCP packets that report when numbered packets arrived.
 * parseTransportFeedback() walks a compound by length fields and gives each transport feedback
 * packet to parseOne(), which expands status chunks into symbols and then turns deltas into
 * arrival times. serializeTransportFeedback() does the reverse. In both, a delta counts from the
 * previous received packet, or from the reference time for the first.
 */
#include "rtc/twcc.h"

#include <algorithm>

#include "rtc/byteio.h"

namespace quor::rtc {
namespace {

using namespace byteio;

constexpr uint8_t kRtpfb = 205;
constexpr uint8_t kTransportFeedbackFmt = 15;
constexpr int64_t kReferenceUnitUs = 64000;
constexpr int64_t kDeltaUnitUs = 250;

enum Symbol : uint8_t { kNotReceived = 0, kSmallDelta = 1, kLargeDelta = 2, kReserved = 3 };

Result<TransportFeedback> parseOne(std::span<const uint8_t> p, size_t maxPackets) {
  // p: the whole RTCP packet, header included.
  if (p.size() < 20) return fail("transport feedback: too short");
  TransportFeedback fb;
  fb.senderSsrc = get32(p, 4);
  fb.mediaSsrc = get32(p, 8);
  fb.baseSequence = get16(p, 12);
  size_t count = std::min<size_t>(get16(p, 14), maxPackets);
  // The shift up puts the 24-bit sign into bit 31 and the shift down spreads it: 0xFFFFFF becomes
  // -1, a reference time of -64000 us.
  int32_t ref = static_cast<int32_t>(get24(p, 16) << 8) >> 8;  // sign-extend 24 bits
  fb.referenceTimeUs = int64_t{ref} * kReferenceUnitUs;
  fb.feedbackCount = p[19];
  std::vector<uint8_t> symbols;
  symbols.reserve(count);
  size_t at = 20;
  while (symbols.size() < count) {
    if (at + 2 > p.size()) return fail("transport feedback: chunks past the end");
    uint16_t c = get16(p, at);
    at += 2;
    // Example: 0x2005 has symbol 1 and run 5, so five packets with small deltas. A run may reach
    // past count; the surplus is ignored.
    if ((c & 0x8000) == 0) {  // run length
      uint8_t sym = (c >> 13) & 3;
      size_t run = c & 0x1FFF;
      if (run == 0) return fail("transport feedback: empty run");
      for (size_t i = 0; i < run && symbols.size() < count; ++i) symbols.push_back(sym);
    } else if ((c & 0x4000) == 0) {  // 14 one-bit symbols
      for (int i = 13; i >= 0 && symbols.size() < count; --i) symbols.push_back((c >> i) & 1);
    } else {  // 7 two-bit symbols
      // The first packet sits in the highest bits: 0xE400 gives symbols 2, 1, then five zeros.
      for (int i = 6; i >= 0 && symbols.size() < count; --i) symbols.push_back((c >> (2 * i)) & 3);
    }
  }
  int64_t t = fb.referenceTimeUs;
  for (size_t i = 0; i < count; ++i) {
    TransportFeedback::Packet pk;
    // The cast wraps the sequence: after 65535 comes 0.
    pk.sequence = static_cast<uint16_t>(fb.baseSequence + i);
    switch (symbols[i]) {
      case kNotReceived: break;
      case kSmallDelta:
        if (at + 1 > p.size()) return fail("transport feedback: deltas past the end");
        t += int64_t{p[at]} * kDeltaUnitUs;
        at += 1;
        pk.arrivalUs = t;
        break;
      case kLargeDelta:
        if (at + 2 > p.size()) return fail("transport feedback: deltas past the end");
        // Large deltas are signed, so an arrival may lie before the previous one: 0xFFFC is -4
        // units, or -1000 us.
        t += int64_t{static_cast<int16_t>(get16(p, at))} * kDeltaUnitUs;
        at += 2;
        pk.arrivalUs = t;
        break;
      default: return fail("transport feedback: reserved status symbol");
    }
    fb.packets.push_back(pk);
  }
  return fb;
}

}  // namespace

Result<std::vector<TransportFeedback>> parseTransportFeedback(std::span<const uint8_t> compound, size_t maxPackets) {
  std::vector<TransportFeedback> out;
  size_t at = 0;
  while (at < compound.size()) {
    if (compound.size() - at < 4) return fail("rtcp: truncated header");
    if ((compound[at] >> 6) != 2) return fail("rtcp: bad version");
    // The field counts 32-bit words less one, so 5 means 24 bytes. The result is at least 4, so
    // the loop moves on each time.
    size_t len = (size_t{get16(compound, at + 2)} + 1) * 4;
    if (len > compound.size() - at) return fail("rtcp: length past the end");
    std::span<const uint8_t> p = compound.subspan(at, len);
    at += len;
    if (p[1] != kRtpfb || (p[0] & 0x1F) != kTransportFeedbackFmt) continue;
    auto fb = parseOne(p, maxPackets);
    // One malformed feedback packet fails the whole compound, including those already parsed.
    if (!fb) return fail(fb.error());
    out.push_back(std::move(*fb));
  }
  return out;
}

Result<std::vector<uint8_t>> serializeTransportFeedback(const TransportFeedback& fb) {
  if (fb.packets.empty() || fb.packets.size() > kMaxFeedbackStatus) return fail("transport feedback: packet count");
  std::vector<uint8_t> b;
  put8(b, 0x80 | kTransportFeedbackFmt);
  put8(b, kRtpfb);
  put16(b, 0);  // length, set below
  put32(b, fb.senderSsrc);
  put32(b, fb.mediaSsrc);
  put16(b, fb.baseSequence);
  put16(b, static_cast<uint32_t>(fb.packets.size()));
  if (fb.referenceTimeUs % kReferenceUnitUs != 0) return fail("transport feedback: reference time not in 64 ms");
  // A negative count is stored in two's complement: -64000 us becomes 0xFFFFFF, which parseOne()
  // reads back as -1.
  put24(b, static_cast<uint32_t>(fb.referenceTimeUs / kReferenceUnitUs) & 0xFFFFFF);
  put8(b, fb.feedbackCount);
  std::vector<uint8_t> symbols;
  std::vector<uint8_t> deltas;
  int64_t t = fb.referenceTimeUs;
  for (const auto& pk : fb.packets) {
    if (!pk.arrivalUs) {
      symbols.push_back(kNotReceived);
      continue;
    }
    int64_t d = *pk.arrivalUs - t;
    if (d % kDeltaUnitUs != 0) return fail("transport feedback: delta not in 250 us");
    int64_t units = d / kDeltaUnitUs;
    // One unsigned byte reaches 63.75 ms; a longer gap or a step back needs the two-byte form. 75
    // ms is 300 units, so it goes out as 0x012C.
    if (units >= 0 && units <= 255) {
      symbols.push_back(kSmallDelta);
      put8(deltas, static_cast<uint32_t>(units));
    } else if (units >= -32768 && units <= 32767) {
      symbols.push_back(kLargeDelta);
      put16(deltas, static_cast<uint32_t>(units) & 0xFFFF);
    } else {
      return fail("transport feedback: delta too large");
    }
    t = *pk.arrivalUs;
  }
  for (size_t i = 0; i < symbols.size(); i += 7) {
    uint32_t c = 0xC000;
    // Unused slots in the last chunk stay 0. Nine packets fill two chunks and leave five such
    // slots, which the parser skips because it stops at the packet count.
    for (size_t k = 0; k < 7; ++k) c |= uint32_t{i + k < symbols.size() ? symbols[i + k] : uint8_t{0}} << (2 * (6 - k));
    put16(b, c);
  }
  // Deltas were gathered apart because all the chunks must come before them.
  b.insert(b.end(), deltas.begin(), deltas.end());
  while (b.size() % 4 != 0) b.push_back(0);
  // Set last, since the length includes the padding. Even 65,535 large deltas make 149,816 bytes,
  // so the value 37,453 fits the 16-bit field.
  set16(b, 2, static_cast<uint32_t>(b.size() / 4 - 1));
  return b;
}

}  // namespace quor::rtc
