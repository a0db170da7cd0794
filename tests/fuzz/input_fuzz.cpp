// libFuzzer target for the phone's input messages: any bytes decode or are refused as
// "bad input"; what decodes is a known kind, with its numbers in range, and describes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/input/inputmsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quor::input;
  auto m = parseInput(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) {
    if (m.error().text() != "bad input") __builtin_trap();
    return 0;
  }
  static constexpr std::string_view kKinds[] = {"m", "b", "k", "w", "tp", "txt", "q", "bye"};
  bool known = false;
  for (auto k : kKinds) known = known || m->T == k;
  if (!known || !std::isfinite(m->X) || !std::isfinite(m->Y) || m->S.size() > kMaxInputText) __builtin_trap();
  if (m->DX > kMaxWheel || m->DX < -kMaxWheel || m->DY > kMaxWheel || m->DY < -kMaxWheel) __builtin_trap();
  (void)describe(*m);
  return 0;
}
