// libFuzzer target for what the phone sends the file service: the chunk header on
// "files" and the name an upload asks for. A chunk parses exactly when its size fits and
// carries the header's numbers; a cleaned name is one safe path element.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/extras/chunk.h"
#include "host/extras/files.h"

namespace {

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

void checkChunk(std::span<const uint8_t> msg) {
  using namespace quor::extras;
  auto c = parseChunk(msg);
  bool fits = msg.size() >= kChunkHeader && msg.size() <= kMaxChunkMessage;
  if (c.has_value() != fits) __builtin_trap();
  if (!c) return;
  uint8_t header[kChunkHeader];
  writeChunkHeader(header, c->id, c->n);
  for (size_t i = 0; i < kChunkHeader; ++i) {
    if (header[i] != msg[i]) __builtin_trap();
  }
  if (c->data.size() != msg.size() - kChunkHeader || c->data.size() > kMaxChunkData) __builtin_trap();
}

void checkName(std::string_view raw) {
  auto name = quor::extras::safeName(raw);
  if (!name) {
    if (name.error().text() != "bad file name") __builtin_trap();
    return;
  }
  const std::string& n = *name;
  if (n.empty() || n.size() > 180 || n == "." || n == "..") __builtin_trap();
  for (char c : n) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || c == '/' || c == '\\' || std::string_view("<>:\"|?*").find(c) != std::string_view::npos) {
      __builtin_trap();
    }
  }
  // A name cut to length is never cut inside a character.
  if (validUtf8(raw) && !validUtf8(n)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkChunk(std::span(data, size));
  checkName(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
