// libFuzzer target for the signaling message: any frame is read or refused; a frame that
// is read is written back as a frame that reads again, and writing that one gives the
// same text (nothing is lost or changes its meaning on the way through the agent).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/signaling/sigmsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quor;
  auto m = parseSigMsg(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  std::string once = encodeSigMsg(*m);
  auto back = parseSigMsg(once);
  if (!back) __builtin_trap();
  if (encodeSigMsg(*back) != once) __builtin_trap();
  (void)fromOffer(*back, PeerNote{clipName(back->Who), back->View});
  if (clipName(back->Who).size() > 40) __builtin_trap();
  return 0;
}
