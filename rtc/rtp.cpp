/*
 * Converts RTP packets between wire bytes and RtpHeader plus payload, and edits the header
 * extensions in between. parseRtp reads the fixed header and CSRCs, hands the extension block to
 * the parser for its profile, then trims the padding, so the payload is whatever lies between.
 * appendRtp runs the same layout forwards, sized by marshalSize. The profile in the header decides
 * how elements are measured, parsed, written and edited, so those paths must agree on each form.
 * SeqUnwrapper stands apart and keeps state from call to call.
 */
#include "rtc/rtp.h"

#include <algorithm>

#include "common/gofmt.h"
#include "rtc/byteio.h"

namespace quor::rtc {
namespace {

using namespace byteio;

constexpr size_t kFixedHeaderSize = 12;
constexpr uint8_t kRtpVersion = 2;
constexpr size_t kExtensionHeaderSize = 4;  // profile and length in 32-bit words
// One-byte form: id 1..14 (15 is reserved and ends the block), 1..16 bytes.
constexpr uint8_t kOneByteMaxId = 14;
constexpr uint8_t kOneByteReservedId = 15;
constexpr size_t kOneByteMaxLen = 16;
// Two-byte form: id 1..255, 0..255 bytes.
constexpr size_t kTwoByteMaxLen = 255;

bool isOneByte(uint16_t profile) { return profile == kOneByteExtensionProfile; }
// The low four bits are masked off, so 0x1005 counts as two-byte form just as 0x1000 does.
bool isTwoByte(uint16_t profile) { return (profile & 0xFFF0) == kTwoByteExtensionProfile; }

// Gives 8 for 5, leaves 8 as it is and keeps 0 at 0.
size_t roundUp4(size_t n) { return (n + 3) / 4 * 4; }

// The wire stores the length minus one in four bits, so 16 bytes is written as 15 and an empty
// payload cannot be expressed.
bool fitsOneByte(uint8_t id, size_t len) {
  return id >= 1 && id <= kOneByteMaxId && len >= 1 && len <= kOneByteMaxLen;
}
// The length has a byte of its own, so an empty payload is allowed. Id 0 is refused because a
// reader takes it for padding.
bool fitsTwoByte(uint8_t id, size_t len) { return id >= 1 && len <= kTwoByteMaxLen; }

// The extension block's element bytes, before rounding to 4.
size_t extensionBodySize(const RtpHeader& h) {
  size_t n = 0;
  if (isOneByte(h.extensionProfile)) {
    for (const auto& e : h.extensions) n += 1 + e.payload.size();
  } else if (isTwoByte(h.extensionProfile)) {
    for (const auto& e : h.extensions) n += 2 + e.payload.size();
  } else if (!h.extensions.empty()) {
    // A block of another profile is one opaque entry with no element header, so its payload length
    // is the whole size.
    n = h.extensions.front().payload.size();
  }
  return n;
}

// Splits a one-byte-form block into elements. The high four bits of each lead byte are the id and
// the low four the length minus one: 0x32 is id 3 followed by 3 bytes. Repeated ids are all kept,
// in wire order.
Result<void> parseOneByteElements(std::span<const uint8_t> b, std::vector<RtpExtension>& out) {
  size_t i = 0;
  while (i < b.size()) {
    uint8_t id = b[i] >> 4;
    size_t len = (b[i] & 0x0F) + 1u;
    if (id == 0) {  // padding between elements: one byte, whatever its low bits say
      ++i;
      continue;
    }
    if (id == kOneByteReservedId) break;
    ++i;
    // Here i is at most b.size(), so the subtraction cannot wrap, whereas i + len would have to be
    // checked after the fact.
    if (len > b.size() - i) return failf("rtp: extension %d runs past its block", id);
    out.push_back(RtpExtension{id, {b.begin() + static_cast<ptrdiff_t>(i), b.begin() + static_cast<ptrdiff_t>(i + len)}});
    i += len;
  }
  return {};
}

Result<void> parseTwoByteElements(std::span<const uint8_t> b, std::vector<RtpExtension>& out) {
  size_t i = 0;
  while (i < b.size()) {
    uint8_t id = b[i];
    if (id == 0) {  // padding between elements
      ++i;
      continue;
    }
    // Id 0 was handled above as a lone byte, so whatever gets here must still have its length byte
    // before b[i + 1] is read.
    if (b.size() - i < 2) return failf("rtp: extension %d has no length", id);
    size_t len = b[i + 1];
    i += 2;
    if (len > b.size() - i) return failf("rtp: extension %d runs past its block", id);
    out.push_back(RtpExtension{id, {b.begin() + static_cast<ptrdiff_t>(i), b.begin() + static_cast<ptrdiff_t>(i + len)}});
    i += len;
  }
  return {};
}

// Parses the extension block at `at`; returns the offset after it.
Result<size_t> parseExtensionBlock(std::span<const uint8_t> data, size_t at, RtpHeader& h) {
  // The caller has already checked that the CSRC list fits, so `at` is not beyond the data and
  // this subtraction cannot wrap.
  if (data.size() - at < kExtensionHeaderSize) return fail("rtp: header extension past the end of the packet");
  h.extension = true;
  h.extensionProfile = get16(data, at);
  size_t len = size_t{get16(data, at + 2)} * 4;
  at += kExtensionHeaderSize;
  if (data.size() - at < len) return fail("rtp: header extension past the end of the packet");
  auto body = data.subspan(at, len);
  if (isOneByte(h.extensionProfile)) {
    if (auto r = parseOneByteElements(body, h.extensions); !r) return fail(r.error());
  } else if (isTwoByte(h.extensionProfile)) {
    if (auto r = parseTwoByteElements(body, h.extensions); !r) return fail(r.error());
  } else if (len > 0) {
    // An empty block of an unknown profile leaves the list empty, but the extension flag and
    // profile stay set, so writing the header again reproduces the bare four-byte block header.
    h.extensions.push_back(RtpExtension{0, {body.begin(), body.end()}});
  }
  return at + len;
}

// Writes profile, length in words, elements and fill. Element limits are checked while writing, so
// a failure can leave part of the block in `out`; appendRtp cuts it off again.
Result<void> writeExtensionBlock(std::vector<uint8_t>& out, const RtpHeader& h) {
  bool one = isOneByte(h.extensionProfile);
  bool two = isTwoByte(h.extensionProfile);
  if (!one && !two && h.extensions.size() > 1) {
    return failf("rtp: header extension profile %#x holds one block, not %d", h.extensionProfile, h.extensions.size());
  }
  // The length field counts 32-bit words in 16 bits. Elements of 1 and 3 bytes in one-byte form
  // take 2 + 4 = 6 bytes, which rounds up to 8 and is written as 2.
  size_t words = roundUp4(extensionBodySize(h)) / 4;
  if (words > 0xFFFF) return fail("rtp: header extension too long");
  put16(out, h.extensionProfile);
  put16(out, static_cast<uint32_t>(words));
  // The fill is measured from the start of the body, because `out` may already hold bytes of any
  // length before it.
  size_t start = out.size();
  for (const auto& e : h.extensions) {
    size_t len = e.payload.size();
    if (one) {
      if (!fitsOneByte(e.id, len)) return failf("rtp: extension %d of %d bytes does not fit the one-byte form", e.id, len);
      put8(out, (uint32_t{e.id} << 4) | static_cast<uint32_t>(len - 1));
    } else if (two) {
      if (!fitsTwoByte(e.id, len)) return failf("rtp: extension %d of %d bytes does not fit the two-byte form", e.id, len);
      put8(out, e.id);
      put8(out, static_cast<uint32_t>(len));
    }
    append(out, e.payload);
  }
  padTo4(out, start);
  return {};
}

}  // namespace

size_t RtpHeader::marshalSize() const {
  size_t n = kFixedHeaderSize + 4 * csrcs.size();
  if (extension) n += kExtensionHeaderSize + roundUp4(extensionBodySize(*this));
  return n;
}

// With duplicate ids the first match wins. An opaque block has no ids to look up, so it yields
// nothing.
std::optional<std::span<const uint8_t>> RtpHeader::getExtension(uint8_t id) const {
  if (!extension || id == 0 || !(isOneByte(extensionProfile) || isTwoByte(extensionProfile))) return std::nullopt;
  for (const auto& e : extensions) {
    if (e.id == id) return std::span<const uint8_t>(e.payload);
  }
  return std::nullopt;
}

Result<void> RtpHeader::setExtension(uint8_t id, std::span<const uint8_t> payload) {
  size_t len = payload.size();
  if (!extension) {
    if (fitsOneByte(id, len)) {
      extensionProfile = kOneByteExtensionProfile;
    } else if (fitsTwoByte(id, len)) {
      extensionProfile = kTwoByteExtensionProfile;
    } else {
      return failf("rtp: extension %d of %d bytes fits neither form", id, len);
    }
    extension = true;
    // Entries left over while the extension flag was off must not come back under the newly chosen
    // profile.
    extensions.clear();
  } else if (isOneByte(extensionProfile)) {
    if (!fitsOneByte(id, len)) return failf("rtp: extension %d of %d bytes does not fit the one-byte form", id, len);
  } else if (isTwoByte(extensionProfile)) {
    if (!fitsTwoByte(id, len)) return failf("rtp: extension %d of %d bytes does not fit the two-byte form", id, len);
  } else {
    return failf("rtp: header extension profile %#x holds no elements", extensionProfile);
  }
  // Replacing in place keeps the element's position, and with it the order on the wire.
  for (auto& e : extensions) {
    if (e.id == id) {
      e.payload.assign(payload.begin(), payload.end());
      return {};
    }
  }
  extensions.push_back(RtpExtension{id, {payload.begin(), payload.end()}});
  return {};
}

bool RtpHeader::removeExtension(uint8_t id) {
  if (!extension || id == 0 || !(isOneByte(extensionProfile) || isTwoByte(extensionProfile))) return false;
  auto it = std::find_if(extensions.begin(), extensions.end(), [id](const RtpExtension& e) { return e.id == id; });
  if (it == extensions.end()) return false;
  extensions.erase(it);
  // Removing the last element also clears the profile, so a later setExtension is free to choose
  // either form again.
  if (extensions.empty()) {
    extension = false;
    extensionProfile = 0;
  }
  return true;
}

Result<RtpPacketView> parseRtp(std::span<const uint8_t> data) {
  if (data.size() < kFixedHeaderSize) return failf("rtp: packet of %d bytes is shorter than a header", data.size());
  uint8_t version = data[0] >> 6;
  if (version != kRtpVersion) return failf("rtp: version %d, want 2", version);
  RtpPacketView p;
  RtpHeader& h = p.header;
  bool padded = (data[0] & 0x20) != 0;
  bool hasExtension = (data[0] & 0x10) != 0;
  size_t csrcCount = data[0] & 0x0F;
  h.marker = (data[1] & 0x80) != 0;
  h.payloadType = data[1] & 0x7F;
  h.sequenceNumber = get16(data, 2);
  h.timestamp = get32(data, 4);
  h.ssrc = get32(data, 8);
  size_t at = kFixedHeaderSize;
  if (data.size() - at < 4 * csrcCount) return fail("rtp: CSRC list past the end of the packet");
  for (size_t i = 0; i < csrcCount; ++i, at += 4) h.csrcs.push_back(get32(data, at));
  if (hasExtension) {
    auto next = parseExtensionBlock(data, at, h);
    if (!next) return fail(next.error());
    at = *next;
  }
  size_t end = data.size();
  if (padded) {
    // Without this check the count byte would be read from the header itself when nothing follows
    // it.
    if (end == at) return fail("rtp: padding bit set but no padding");
    uint8_t pad = data[end - 1];
    // The count includes its own byte, so 0 is invalid. In a 20-byte packet with a 12-byte header,
    // a last byte of 4 leaves 4 payload bytes, and 8 leaves an empty payload.
    if (pad == 0 || pad > end - at) return failf("rtp: padding of %d bytes does not fit the packet", pad);
    h.paddingSize = pad;
    end -= pad;
  }
  p.payload = data.subspan(at, end - at);
  return p;
}

Result<void> appendRtp(std::vector<uint8_t>& out, const RtpHeader& h, std::span<const uint8_t> payload) {
  // The CSRC count has four bits in the first byte; a 16th entry would spill into the extension
  // bit.
  if (h.csrcs.size() > 15) return failf("rtp: %d CSRCs, at most 15", h.csrcs.size());
  if (h.payloadType > 0x7F) return failf("rtp: payload type %d above 127", h.payloadType);
  size_t start = out.size();
  out.reserve(start + h.marshalSize() + payload.size() + h.paddingSize);
  uint32_t b0 = (uint32_t{kRtpVersion} << 6) | static_cast<uint32_t>(h.csrcs.size());
  if (h.paddingSize > 0) b0 |= 0x20;
  if (h.extension) b0 |= 0x10;
  put8(out, b0);
  put8(out, (h.marker ? 0x80u : 0u) | h.payloadType);
  put16(out, h.sequenceNumber);
  put32(out, h.timestamp);
  put32(out, h.ssrc);
  for (uint32_t c : h.csrcs) put32(out, c);
  if (h.extension) {
    if (auto r = writeExtensionBlock(out, h); !r) {
      // Drops the fixed header and CSRCs along with the partial block, leaving bytes that were in
      // `out` before the call.
      out.resize(start);
      return r;
    }
  }
  append(out, payload);
  if (h.paddingSize > 0) {
    // The count byte is the last padding octet, so one fewer zero goes before it: padding of 4 is
    // 0 0 0 4.
    out.insert(out.end(), h.paddingSize - 1u, uint8_t{0});
    put8(out, h.paddingSize);
  }
  return {};
}

Result<std::vector<uint8_t>> serializeRtp(const RtpHeader& header, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  if (auto r = appendRtp(out, header, payload); !r) return fail(r.error());
  return out;
}

// The first number is returned unchanged and becomes the reference. After 65534, the number 2 is 4
// ahead and gives 65538. If 2 comes first, 65534 is 4 behind and gives -2, so results can be
// negative.
int64_t SeqUnwrapper::unwrap(uint16_t seq) {
  if (!last_) {
    last_ = seq;
    return seq;
  }
  int64_t v = *last_ + seqDiff(seq, static_cast<uint16_t>(*last_ & 0xFFFF));
  // The reference follows the latest arrival, even when that one is older than the number before
  // it.
  last_ = v;
  return v;
}

}  // namespace quor::rtc
