// Signed admin requests: the request record, the bytes the administrator signs, the
// built-in verification keys, the replay store and the verification itself.
//
// Threads: everything here is safe from any thread; the nonce store serialises its users.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.h"
#include "common/error.h"

namespace quor::admin {

using Clock = std::chrono::system_clock;

// One signed request, as the phone sent it.
struct adminReq {
  std::string Device;
  std::string Action;
  std::map<std::string, std::string> Args;  // ascending byte order of the keys
  std::string Nonce;
  int64_t IAT = 0;
  int64_t EXP = 0;
  std::string Sig;
};

// Decodes the JSON object of a request; keys are matched as the encoder matches field
// names (case-insensitively), unknown keys are ignored, "args" may be absent or null.
Result<adminReq> decodeAdminReq(std::string_view bytes);

// The exact bytes that are signed.
std::string signedMessage(const adminReq& r);

// Base64 and Ed25519 live in common/crypto.h; admin's callers name them from here too.
using quor::base64Decode;
using quor::base64Encode;
using quor::ed25519Verify;
using quor::PublicKey;

// The usable entries of a key list: trimmed, decoded, exactly 32 bytes, in list order.
std::vector<PublicKey> parseAdminKeys(const std::vector<std::string>& entries);
// The keys built into this program (the build setting QUOR_ADMIN_KEYS; empty by default).
std::vector<PublicKey> adminKeys();

// The replay store. A nonce is remembered for kNonceMemory after it was first accepted.
class adminNonces {
 public:
  // The service keeps this many nonces at most.
  static constexpr size_t kDefaultMax = 4096;
  // The longest validity (120 s) plus the clock tolerance (60 s): a nonce is kept for as
  // long as its request could still pass the expiry check.
  static constexpr std::chrono::seconds kNonceMemory{180};

  explicit adminNonces(size_t max = kDefaultMax) : max_(max) {}
  // True when the nonce is new and was recorded.
  bool use(const std::string& nonce, Clock::time_point now);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Clock::time_point> seen_;
  size_t max_;
};

// Refuses argument names and values that would make the signed lines ambiguous: a line
// feed anywhere, or "=" in a name. The signed message inserts them without escaping, so
// without this check two different requests could sign the same bytes.
std::optional<Error> checkSignableArgs(const adminReq& r);

// Verifies one request; no value when it is acceptable. The request is refused with the
// first failing check's text.
std::optional<Error> adminVerify(const adminReq* r, std::string_view device, const std::vector<PublicKey>& keys,
                                 adminNonces& nonces, Clock::time_point now);

}  // namespace quor::admin
