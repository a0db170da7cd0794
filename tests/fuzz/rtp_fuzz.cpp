// libFuzzer target for the RTP parser: any input parses or is refused without reading
// outside it, and what parses writes back to a packet that parses to the same thing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "rtc/rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quor::rtc;
  auto p = parseRtp(std::span(data, size));
  if (!p) return 0;
  auto wire = serializeRtp(p->header, p->payload);
  if (!wire) __builtin_trap();
  auto again = parseRtp(*wire);
  if (!again || again->header != p->header || !std::equal(again->payload.begin(), again->payload.end(),
                                                           p->payload.begin(), p->payload.end())) {
    __builtin_trap();
  }
  // Extension edits keep the header writable.
  RtpHeader h = p->header;
  const uint8_t element[2] = {1, 2};
  if (h.setExtension(static_cast<uint8_t>(size % 16), element)) {
    auto got = h.getExtension(static_cast<uint8_t>(size % 16));
    if (!got || got->size() != 2) __builtin_trap();
  }
  h.removeExtension(static_cast<uint8_t>(size % 16));
  if (!serializeRtp(h, p->payload)) __builtin_trap();
  return 0;
}
