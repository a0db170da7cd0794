// libFuzzer target for admin requests as the helper reads them from the pipe: any bytes
// decode or are refused, and what decodes is verified without a fault. A refusal is always
// one of the fixed texts; nothing the fuzzer makes verifies (it holds no private key).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/admin/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quor::admin;
  static const auto keys = parseAdminKeys({"0MomQ23fzJd2OUPAIbD4dTHq33DsVblpBuHfZjJoB1g="});
  static adminNonces nonces;
  auto r = decodeAdminReq(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r) return 0;
  (void)signedMessage(*r);
  auto e = adminVerify(&*r, "front-desk", keys, nonces, Clock::time_point(std::chrono::seconds(1'800'000'000)));
  if (!e) __builtin_trap();
  const std::string& t = e->text();
  if (t != "the signature does not verify" && t.rfind("an argument is not allowed: ", 0) != 0) __builtin_trap();
  return 0;
}
