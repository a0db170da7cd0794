// Digests, Base64, Ed25519 verification and random bytes (OpenSSL underneath).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quor {

std::array<uint8_t, 32> sha256(std::string_view data);
// Lower-case hex of bytes.
std::string hexLower(const uint8_t* data, size_t n);
std::string sha256Hex(std::string_view data);

// SHA-256 over data that arrives in pieces (a download streamed to disk).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(const void* data, size_t n);
  // Lower-case hex of the digest; the stream must not be updated afterwards.
  std::string hexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Standard Base64 with padding; nothing else is accepted.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view s);
std::string base64Encode(const uint8_t* data, size_t n);

// A raw Ed25519 public key (32 bytes).
using PublicKey = std::vector<uint8_t>;
inline constexpr size_t kEd25519KeyBytes = 32;
inline constexpr size_t kEd25519SigBytes = 64;

// The usable entries of a key list: trimmed, decoded, exactly 32 bytes, in list order.
std::vector<PublicKey> parseEd25519Keys(const std::vector<std::string>& entries);
// The entries of a key build setting: one text, entries separated by commas or white space.
std::vector<PublicKey> parseKeySetting(std::string_view setting);

// Plain Ed25519 verification (no pre-hash, no context).
bool ed25519Verify(const PublicKey& key, std::string_view message, const uint8_t* sig, size_t sigLen);

}  // namespace quor
