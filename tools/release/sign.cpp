/*
 * Handles the Ed25519 keys and signatures of a release through OpenSSL. Keys travel as raw 32-byte
 * seeds, whether read from a file or newly drawn, and each operation rebuilds an OpenSSL key from
 * the seed. Signing a description stores Base64 signatures in the description itself, over
 * messages built from its other fields.
 */
#include "tools/release/sign.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "common/crypto.h"
#include "common/gofmt.h"
#include "common/strings.h"

namespace quor::release {
namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Gives a null pointer when OpenSSL refuses the seed, for instance for a wrong length; callers
// check for that before using the key.
PkeyPtr keyFromSeed(const std::vector<uint8_t>& seed) {
  return PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
}

}  // namespace

Result<std::vector<uint8_t>> readKeyFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error::fromErrno(errno, "open", path));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // Standard Base64 has no '-', so this marker cannot occur in the one-line form.
  if (text.find("-----BEGIN") != std::string::npos) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                 BIO_free);
    PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
    // PEM can hold other key types, such as RSA, so parsing alone is not enough.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
      return failf("%s: not an Ed25519 private key", path);
    }
    std::vector<uint8_t> seed(kEd25519KeyBytes);
    size_t n = seed.size();
    if (EVP_PKEY_get_raw_private_key(key.get(), seed.data(), &n) != 1 || n != kEd25519KeyBytes) {
      return failf("%s: cannot read the private key", path);
    }
    return seed;
  }
  // Trimming drops the newline that -keygen writes after the Base64 text.
  auto seed = base64Decode(trimSpace(text));
  if (!seed || seed->size() != kEd25519KeyBytes) {
    return failf("%s: not a key file (one line of Base64 of a 32-byte Ed25519 private key)", path);
  }
  return *seed;
}

Result<std::string> publicKeyB64(const std::vector<uint8_t>& seed) {
  PkeyPtr key = keyFromSeed(seed);
  uint8_t pub[kEd25519KeyBytes];
  size_t n = sizeof pub;
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub, &n) != 1) return fail("not an Ed25519 private key");
  return base64Encode(pub, n);
}

Result<std::vector<uint8_t>> newSeed() {
  std::vector<uint8_t> seed(kEd25519KeyBytes);
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) return fail("no random bytes");
  return seed;
}

Result<std::string> ed25519SignB64(const std::vector<uint8_t>& seed, std::string_view message) {
  PkeyPtr key = keyFromSeed(seed);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  uint8_t sig[kEd25519SigBytes];
  size_t n = sizeof sig;
  // The digest stays null because Ed25519 hashes the message itself; it must also be signed in one
  // call, not in pieces.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &n, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return fail("signing failed");
  }
  return base64Encode(sig, n);
}

// The description's signed fields must be final before this call, as a later change would no
// longer match the signatures. Returns nullopt on success.
std::optional<Error> signDescription(update::updateInfo& u, const std::vector<uint8_t>& seed) {
  auto sig = ed25519SignB64(seed, update::releaseMessage(u));
  if (!sig) return sig.error();
  u.Sig = *sig;
  // Clears signatures left from an earlier signing, which would otherwise stay when the ffmpeg
  // list is empty.
  u.Sig2.clear();
  u.Sig3.clear();
  if (u.FFmpegs.empty()) return std::nullopt;
  auto sig2 = ed25519SignB64(seed, update::releaseMessageV2(u));
  auto sig3 = ed25519SignB64(seed, update::releaseMessageV3(u));
  // Both results are checked before either is stored, so a failure never leaves one without the
  // other, though the first signature is already set by then.
  if (!sig2) return sig2.error();
  if (!sig3) return sig3.error();
  u.Sig2 = *sig2;
  u.Sig3 = *sig3;
  return std::nullopt;
}

}  // namespace quor::release
