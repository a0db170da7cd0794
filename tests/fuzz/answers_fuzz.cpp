// libFuzzer target for the server's answers to the agent's requests: the offered token,
// whether a token opens this machine, the claim of a setup code, and the change a
// "set-config" asks for. Any bytes
// are read or refused; what is read is only ever a well-formed token, a confirmation of
// a 200 answer, or keys of the short list with values they may take.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "host/onboard/claim.h"
#include "host/signaling/answers.h"
#include "host/signaling/remoteconfig.h"

namespace {

bool lowerHex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void checkChange(const quor::Json& change) {
  auto ok = quor::checkConfigChange(change);
  if (!ok) return;
  if (!ok->is_object() || ok->empty() || ok->size() != change.size()) __builtin_trap();
  for (const auto& [key, v] : ok->items()) {
    if (key == "hevc") {
      if (v != "auto" && v != "off") __builtin_trap();
    } else if (key == "maxFps") {
      if (!v.is_number_integer() || (v != 0 && v != 30 && v != 60)) __builtin_trap();
    } else if (key == "consent") {
      if (v != "ask" && v != "auto") __builtin_trap();
    } else if (key == "encoder") {
      if (!v.is_string()) __builtin_trap();
    } else if (key == "mfQuality") {
      if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > 100) __builtin_trap();
    } else if (key == "gpuConvert") {
      if (!v.is_boolean()) __builtin_trap();
    } else {
      __builtin_trap();  // a key off the list
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quor;
  if (size == 0) return 0;
  // The first byte picks the status: even is 200, odd another.
  int status = data[0] % 2 == 0 ? 200 : 400 + data[0];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  auto token = tokenAnswer(status, body);
  if (token && (status != 200 || (!token->empty() && !lowerHex64(*token)))) __builtin_trap();
  auto who = whoamiAnswer(status, body, "front-desk");
  if (who && status != 200) __builtin_trap();
  auto claimed = onboard::claimAnswer(status, body, "https://example.test");
  if (claimed && (status != 200 || !lowerHex64(*claimed))) __builtin_trap();
  if (auto j = parseJson(body); j) checkChange(*j);
  return 0;
}
