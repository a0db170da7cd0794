/*
 * Builds signed admin requests for tests. The fields go through the agent's own signedMessage, the
 * bytes it gives are signed with Ed25519, and the Base64 signature joins the JSON under "sig". A
 * bad key or a failed signing throws std::runtime_error.
 */
#include "tests/fakes/admin_sign.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "host/admin/request.h"

namespace quor::testing {

std::string ed25519SignB64(const std::string& privateKey, const std::string& message) {
  auto seed = admin::base64Decode(privateKey);
  if (!seed || seed->size() != 32) throw std::runtime_error("bad test key");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed->data(), seed->size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  uint8_t sig[64];
  size_t n = sizeof sig;
  // Ed25519 does its own hashing, so the digest is null and the whole message is signed in one
  // call.
  if (!key || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &n, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    throw std::runtime_error("signing failed");
  }
  return admin::base64Encode(sig, n);
}

Json signAdminRequest(const AdminAsk& a, const std::string& privateKey) {
  admin::adminReq r{a.device, a.action, a.args, a.nonce, a.iat, a.exp, ""};
  Json j = {{"device", a.device}, {"action", a.action}, {"nonce", a.nonce}, {"iat", a.iat}, {"exp", a.exp}};
  // Without argsPresent only the JSON key is dropped; signedMessage is still given a.args.
  if (a.argsPresent) j["args"] = a.args;
  j["sig"] = ed25519SignB64(privateKey, admin::signedMessage(r));
  return j;
}

}  // namespace quor::testing
