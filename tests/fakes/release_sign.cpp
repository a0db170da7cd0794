/*
 * Signs messages and release descriptions for tests by passing the decoded test seed to the
 * release tool's own functions, and turns their errors into exceptions.
 */
#include "tests/fakes/release_sign.h"

#include <stdexcept>

#include "tools/release/sign.h"

namespace quor::testing {
namespace {

std::vector<uint8_t> seedOf(const std::string& privateKey) {
  auto seed = base64Decode(privateKey);
  // Text that does not decode and a key of the wrong length end in the same exception.
  if (!seed || seed->size() != kEd25519KeyBytes) throw std::runtime_error("bad test key");
  return *seed;
}

}  // namespace

std::vector<PublicKey> releaseTestKeys() { return parseEd25519Keys({kReleaseTestPublic}); }

void signReleaseForTest(update::updateInfo& u, const std::string& privateKey) {
  if (auto e = release::signDescription(u, seedOf(privateKey))) throw std::runtime_error(e->text());
}

std::string releaseSigForTest(const std::string& message, const std::string& privateKey) {
  auto sig = release::ed25519SignB64(seedOf(privateKey), message);
  if (!sig) throw std::runtime_error(sig.error().text());
  return *sig;
}

}  // namespace quor::testing
