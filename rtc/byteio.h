// Big-endian reads and writes for the packet codecs of the media path (RTP, RTCP).
// Callers check lengths first; these never look past the span they are given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quor::rtc::byteio {

// Needs at + 1 inside the span. The first byte is the high one: 0x12, 0x34 gives 0x1234.
inline uint16_t get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}
inline uint32_t get24(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 16) | (uint32_t{b[at + 1]} << 8) | b[at + 2];
}
// Bytes are widened before the shift; as a plain int, a byte of 0x80 or more shifted by 24 would
// reach the sign bit.
inline uint32_t get32(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}
inline uint64_t get64(std::span<const uint8_t> b, size_t at) {
  return (uint64_t{get32(b, at)} << 32) | get32(b, at + 4);
}

// In-place writes over bytes that are already there.
inline void set16(std::span<uint8_t> b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
inline void set32(std::span<uint8_t> b, size_t at, uint32_t v) {
  set16(b, at, static_cast<uint16_t>(v >> 16));
  set16(b, at + 2, static_cast<uint16_t>(v));
}

// Keeps the low 8 bits and drops the rest: 0x1FF is written as 0xFF.
inline void put8(std::vector<uint8_t>& out, uint32_t v) { out.push_back(static_cast<uint8_t>(v)); }
inline void put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
// put16 cuts off the top byte already written: 0x010203 becomes 01, then 02 03.
inline void put24(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 16));
  put16(out, v);
}
inline void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, v >> 16);
  put16(out, v);
}
inline void put64(std::vector<uint8_t>& out, uint64_t v) {
  put32(out, static_cast<uint32_t>(v >> 32));
  put32(out, static_cast<uint32_t>(v));
}
// Overwrites two bytes already in the vector and does not grow it, so at + 1 must be below its
// size.
inline void set16(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  out[at] = static_cast<uint8_t>(v >> 8);
  out[at + 1] = static_cast<uint8_t>(v);
}
// The bytes must not be a view of out itself, as insert may move its storage.
inline void append(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
// Pads relative to from, not to the start of the buffer: with from = 6 and size 13, the 7 bytes
// get one zero. from must not exceed the size, or the unsigned difference wraps.
inline void padTo4(std::vector<uint8_t>& out, size_t from) {
  while ((out.size() - from) % 4 != 0) out.push_back(0);
}

}  // namespace quor::rtc::byteio
