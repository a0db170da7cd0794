// libFuzzer target for DATA_CHANNEL_OPEN: any message decodes or is refused without
// reading outside it, and what decodes encodes back to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "rtc/dcep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quor::rtc;
  auto open = decodeDcepOpen(std::span(data, size));
  if (!open) return 0;
  auto again = encodeDcepOpen(*open);
  if (!std::equal(again.begin(), again.end(), data, data + size)) __builtin_trap();
  (void)open->reliability();
  return 0;
}
