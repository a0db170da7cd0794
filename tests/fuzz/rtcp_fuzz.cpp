// libFuzzer target for the RTCP compound parser: any input parses or is refused without
// reading outside it; what parses writes back, and writing is stable from then on.
#include <cstddef>
#include <cstdint>
#include <span>

#include "rtc/rtcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quor::rtc;
  auto first = parseRtcp(std::span(data, size));
  if (!first || first->empty()) return 0;
  auto wire = serializeRtcp(*first);
  if (!wire) __builtin_trap();
  auto second = parseRtcp(*wire);
  if (!second || second->size() != first->size()) __builtin_trap();
  // A REMB bitrate beyond 64 bits comes back rounded once; after that nothing changes.
  auto wire2 = serializeRtcp(*second);
  if (!wire2) __builtin_trap();
  auto third = parseRtcp(*wire2);
  if (!third || *third != *second) __builtin_trap();
  for (const auto& p : *first) (void)destinationSsrcs(p);
  return 0;
}
