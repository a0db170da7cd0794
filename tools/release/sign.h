// The owner's side of release signatures: reading the release key file and signing a
// release description in the three message forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "host/update/release.h"

namespace quor::release {

// The 32-byte Ed25519 private key (seed) of a key file: either one line of standard Base64
// or a PEM "PRIVATE KEY" block as OpenSSL writes it.
Result<std::vector<uint8_t>> readKeyFile(const std::string& path);
// The Base64 public key that goes with a seed.
Result<std::string> publicKeyB64(const std::vector<uint8_t>& seed);
// A new random seed.
Result<std::vector<uint8_t>> newSeed();
// The Base64 Ed25519 signature of the message.
Result<std::string> ed25519SignB64(const std::vector<uint8_t>& seed, std::string_view message);

// Sets "sig" over the first form and, when "ffmpegs" is not empty, "sig2" and "sig3";
// otherwise clears them.
std::optional<Error> signDescription(update::updateInfo& u, const std::vector<uint8_t>& seed);

}  // namespace quor::release
