// libFuzzer target for the RTCP transport feedback parser: any compound parses or is
// refused without reading outside it; every feedback it yields writes back and reads the
// same again.
#include <cstddef>
#include <cstdint>
#include <span>

#include "rtc/twcc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quor::rtc;
  auto fbs = parseTransportFeedback(std::span(data, size));
  if (!fbs) return 0;
  for (const auto& fb : *fbs) {
    if (fb.packets.empty()) continue;
    auto wire = serializeTransportFeedback(fb);
    if (!wire) __builtin_trap();
    auto back = parseTransportFeedback(*wire);
    if (!back || back->size() != 1) __builtin_trap();
    const auto& b = (*back)[0];
    if (b.baseSequence != fb.baseSequence || b.referenceTimeUs != fb.referenceTimeUs ||
        b.packets.size() != fb.packets.size())
      __builtin_trap();
    for (size_t i = 0; i < b.packets.size(); ++i) {
      if (b.packets[i].sequence != fb.packets[i].sequence || b.packets[i].arrivalUs != fb.packets[i].arrivalUs)
        __builtin_trap();
    }
  }
  return 0;
}
