// A DTLS certificate: an ECDSA P-256 key and its self-signed X.509 certificate.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/error.h"

namespace quor::rtc {

class Certificate {
 public:
  using Clock = std::chrono::system_clock;

  // A new key from the system's random source; serial random below 2^127; valid from
  // 24 h ago for 3650 days.
  static Result<Certificate> generate(std::string_view commonName = "quor-remote");
  // The same with the validity given (tests make certificates that end soon).
  static Result<Certificate> generate(std::string_view commonName, Clock::time_point from, Clock::time_point until);
  // The key and the certificate from one PEM text (either order).
  static Result<Certificate> fromPEM(std::string_view pem);

  // The private key ("PRIVATE KEY", PKCS #8) followed by the certificate.
  std::string toPEM() const;
  // The SHA-256 fingerprint as SDP writes it: upper-case hex pairs joined by ":".
  std::string fingerprintSHA256() const;
  Clock::time_point notAfter() const;

  // Borrowed; valid while any copy of this certificate lives.
  EVP_PKEY* key() const { return key_.get(); }
  X509* x509() const { return cert_.get(); }

 private:
  Certificate(std::shared_ptr<EVP_PKEY> key, std::shared_ptr<X509> cert)
      : key_(std::move(key)), cert_(std::move(cert)) {}
  std::shared_ptr<EVP_PKEY> key_;
  std::shared_ptr<X509> cert_;
};

// The text of OpenSSL's error queue (emptied), for error messages.
std::string opensslErrors();

}  // namespace quor::rtc
