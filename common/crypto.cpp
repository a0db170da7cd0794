/*
 * Hashes bytes, converts them to and from Base64, and checks Ed25519 signatures through OpenSSL.
 * Key text flows from parseKeySetting, which splits it, to parseEd25519Keys, which decodes the
 * pieces; the keys that result fit ed25519Verify, which takes their parsed form from a
 * mutex-guarded cache shared by all callers in the process. For data in pieces, update may be
 * called repeatedly before one final hexDigest.
 */
#include "common/crypto.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <map>
#include <memory>
#include <mutex>

#include "common/strings.h"

namespace quor {

std::array<uint8_t, 32> sha256(std::string_view data) {
  std::array<uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

std::string hexLower(const uint8_t* data, size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; i++) {
    out += hex[data[i] >> 4];
    out += hex[data[i] & 15];
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  auto d = sha256(data);
  return hexLower(d.data(), d.size());
}

// Holding the context here keeps OpenSSL's headers out of crypto.h; the unique_ptr frees it with
// EVP_MD_CTX_free.
struct Sha256Stream::Impl {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Sha256Stream::Sha256Stream() : impl_(new Impl) { EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr); }
// Defined here because destroying impl_ needs the complete Impl, which the header only declares.
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(const void* data, size_t n) { EVP_DigestUpdate(impl_->ctx.get(), data, n); }

std::string Sha256Stream::hexDigest() {
  uint8_t d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Sets n to the digest's real length, 32 for SHA-256, so the unused rest of the buffer is not
  // printed.
  EVP_DigestFinal_ex(impl_->ctx.get(), d, &n);
  return hexLower(d, n);
}

namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Each group of four characters fills 24 bits, six per character. "TWE=" has the values 19, 22, 4
// and one pad, so acc is 0x4D6100; the bytes 4D and 61 come out and the pad drops the third. Empty
// input gives an empty vector, not nullopt.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int pad = 0;
    uint32_t acc = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = s[i + k];
      if (c == '=' && last && k >= 2) {
        ++pad;
        acc <<= 6;
        continue;
      }
      int v = base64Value(c);
      // Also refuses a character after padding, as in "TQ=A", and a '=' in any other place, since
      // base64Value gives -1 for it.
      if (v < 0 || pad > 0) return std::nullopt;
      acc = acc << 6 | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<uint8_t>(acc >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(acc >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(acc));
  }
  return out;
}

std::string base64Encode(const uint8_t* data, size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t acc = uint32_t(data[i]) << 16;
    if (i + 1 < n) acc |= uint32_t(data[i + 1]) << 8;
    if (i + 2 < n) acc |= data[i + 2];
    out += kAlphabet[acc >> 18 & 63];
    out += kAlphabet[acc >> 12 & 63];
    // One leftover byte gives two characters and "==", two give three characters and "=".
    out += i + 1 < n ? kAlphabet[acc >> 6 & 63] : '=';
    out += i + 2 < n ? kAlphabet[acc & 63] : '=';
  }
  return out;
}

std::vector<PublicKey> parseEd25519Keys(const std::vector<std::string>& entries) {
  std::vector<PublicKey> keys;
  for (const auto& e : entries) {
    // Entries that do not decode or have another length are skipped without an error, so the
    // result may be empty.
    auto k = base64Decode(trimSpace(e));
    if (k && k->size() == kEd25519KeyBytes) keys.push_back(std::move(*k));
  }
  return keys;
}

std::vector<PublicKey> parseKeySetting(std::string_view setting) {
  std::vector<std::string> entries;
  for (auto piece : splitFields(setting, ',')) {
    for (auto word : splitFields(piece, ' ')) entries.emplace_back(word);
  }
  return parseEd25519Keys(entries);
}

namespace {

using PkeyPtr = std::shared_ptr<EVP_PKEY>;

// Decoding a public key costs about as much as a verification, and callers check against
// the same few built-in keys again and again: each key's decoded form is kept.
PkeyPtr decodedKey(const PublicKey& key) {
  static std::mutex mu;
  static std::map<PublicKey, PkeyPtr> cache;
  // Keys come from the build, so the cache stays small; a bound keeps it so regardless.
  constexpr size_t kMaxCachedKeys = 64;
  // Held through lookup and insertion; the returned shared_ptr keeps the key alive after the lock
  // is released.
  std::lock_guard lk(mu);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  PkeyPtr p(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  // Failed parses are not stored, and once the cache is full further keys still work but are
  // parsed on every call.
  if (p && cache.size() < kMaxCachedKeys) cache.emplace(key, p);
  return p;
}

}  // namespace

bool ed25519Verify(const PublicKey& key, std::string_view message, const uint8_t* sig, size_t sigLen) {
  if (key.size() != kEd25519KeyBytes || sigLen != kEd25519SigBytes) return false;
  PkeyPtr pkey = decodedKey(key);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest type is null because Ed25519 does its own hashing.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // OpenSSL may return 0 or a negative value on failure, so only 1 counts as valid.
  return EVP_DigestVerify(ctx.get(), sig, sigLen, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace quor
