// libFuzzer target for release descriptions as the agent reads them from its server: any
// bytes decode or are refused, and what decodes gives its three messages and is verified
// without a fault. Nothing the fuzzer makes verifies (it holds no private key).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/update/release.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quor::update;
  static const auto keys = quor::parseEd25519Keys({"1upDWC4Cen9uRv9xwuwpz8IQn1LQNtcFnL5JJhuHgKU="});
  auto u = decodeUpdateInfo(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!u) return 0;
  if (size > kMaxDescriptionBytes) __builtin_trap();
  (void)releaseMessage(*u);
  (void)releaseMessageV2(*u);
  (void)releaseMessageV3(*u);
  if (!verifyRelease(*u, keys)) __builtin_trap();
  if (!u->FFmpegs.empty() && !verifyReleaseList(*u, keys)) __builtin_trap();
  trustReleaseExes(*u, keys);
  if (u->FFmpeg && (!u->FFmpeg->ExeSHA256.empty() || u->FFmpeg->ExeSize != 0)) __builtin_trap();
  return 0;
}
