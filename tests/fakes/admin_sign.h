// The test key pair for admin requests, and signing as the administrator's side does.
// The private halves live only here, in the tests; no build of the agent trusts them
// unless its admin keys setting names the public half.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/json.h"

namespace quor::testing {

// Standard Base64 of the raw 32-byte keys.
inline constexpr const char* kAdminTestPublic = "0MomQ23fzJd2OUPAIbD4dTHq33DsVblpBuHfZjJoB1g=";
inline constexpr const char* kAdminTestPrivate = "SvrUwhOR3JJqS1Yxr0ecTutau54S5Kg3QPcMuSok26w=";
// A second administrator's key, which no test server trusts.
inline constexpr const char* kAdminOtherPrivate = "mVkzZjgi9ptv8D5qbDaa+L2sarTjH7AGPaNQRp1+IjM=";

struct AdminAsk {
  std::string device = "front-desk";
  std::string action = "service-state";
  std::map<std::string, std::string> args;
  bool argsPresent = true;  // false: no "args" key at all
  std::string nonce = "0123456789abcdef-nonce";
  int64_t iat = 0;
  int64_t exp = 0;
};

// The request object, signed with the private key (Base64 seed).
Json signAdminRequest(const AdminAsk& a, const std::string& privateKey = kAdminTestPrivate);
// The Base64 Ed25519 signature of the bytes.
std::string ed25519SignB64(const std::string& privateKey, const std::string& message);

}  // namespace quor::testing
