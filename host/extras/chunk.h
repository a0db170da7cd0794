// The framing of file contents on the "files" data channel: an 8-byte header (transfer
// id, then chunk number, both unsigned 32-bit big-endian) followed by 0 to 16384 bytes.
// Chunk number FF FF FF FF marks the end of an upload. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace quor::extras {

inline constexpr size_t kChunkHeader = 8;
// The most data one chunk carries.
inline constexpr size_t kMaxChunkData = 16384;
inline constexpr size_t kMaxChunkMessage = kChunkHeader + kMaxChunkData;
// The chunk number that ends an upload.
inline constexpr uint32_t kEndOfUpload = 0xFFFFFFFF;

struct Chunk {
  uint32_t id = 0;
  uint32_t n = 0;
  std::span<const uint8_t> data;  // points into the message
};

// Nothing for a message shorter than the header or longer than header plus 16384 bytes.
std::optional<Chunk> parseChunk(std::span<const uint8_t> message);
// Writes the header into the first 8 bytes of out.
void writeChunkHeader(std::span<uint8_t, kChunkHeader> out, uint32_t id, uint32_t n);

}  // namespace quor::extras
