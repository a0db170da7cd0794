// libFuzzer target for the UDP failure record and the STUN answer: any input is read or
// refused; what is read never lies after "now", never holds more than the cap of
// strikes, and a record without strikes carries no time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "host/signaling/udprecords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quor;
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1765800000));
  auto r = parseUdpFailRecord(std::string_view(reinterpret_cast<const char*>(data), size), now);
  if (r) {
    if (r->strikes < 0 || r->strikes > kUdpMaxStrikes) __builtin_trap();
    if (r->lastFailAt > now) __builtin_trap();
    if (r->strikes == 0 && r->lastFailAt != std::chrono::system_clock::time_point{}) __builtin_trap();
  }
  auto id = stunSuccessId(std::span(data, size));
  if (id && (size < 20 || data[0] != 0x01 || data[1] != 0x01)) __builtin_trap();
  return 0;
}
