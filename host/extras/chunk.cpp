/*
 * Reads and writes the chunk header byte by byte, so the result does not depend on the machine's
 * byte order or the buffer's alignment.
 */
#include "host/extras/chunk.h"

namespace quor::extras {
namespace {

uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         static_cast<uint32_t>(p[3]);
}

void putBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

std::optional<Chunk> parseChunk(std::span<const uint8_t> message) {
  // A message of exactly 8 bytes is valid and gives empty data; one of 16393 bytes is refused.
  if (message.size() < kChunkHeader || message.size() > kMaxChunkMessage) return std::nullopt;
  return Chunk{be32(message.data()), be32(message.data() + 4), message.subspan(kChunkHeader)};
}

void writeChunkHeader(std::span<uint8_t, kChunkHeader> out, uint32_t id, uint32_t n) {
  putBe32(out.data(), id);
  putBe32(out.data() + 4, n);
}

}  // namespace quor::extras
