/*
 * Makes a P-256 key with a certificate signed by that key, or reads such a pair from PEM text, and
 * gives back its PEM form, fingerprint and expiry time. Both ways in end at the private
 * constructor with two shared pointers, so copies of a Certificate share one key and one X.509
 * object. Creation and loading fail with OpenSSL's queued messages as the error text.
 */
#include "rtc/certificate.h"

#include <chrono>
#include <ctime>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "common/gofmt.h"

namespace quor::rtc {
namespace {

constexpr int kSerialBits = 127;  // serial numbers uniformly below 2^127
constexpr auto kValidBefore = std::chrono::hours(24);
constexpr auto kValidFor = std::chrono::hours(24 * 3650);

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};

std::shared_ptr<EVP_PKEY> ownKey(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }
std::shared_ptr<X509> ownCert(X509* c) { return std::shared_ptr<X509>(c, X509_free); }

// Call it straight after the failing OpenSSL call: it empties the thread's error queue into the
// message, and says "failed" when nothing was queued.
std::unexpected<Error> sslFail(std::string_view what) {
  std::string detail = opensslErrors();
  return failf("%s: %s", what, detail.empty() ? std::string("failed") : detail);
}

bool setTime(ASN1_TIME* t, Certificate::Clock::time_point at) {
  return ASN1_TIME_set(t, Certificate::Clock::to_time_t(at)) != nullptr;
}

}  // namespace

std::string opensslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

Result<Certificate> Certificate::generate(std::string_view commonName) {
  auto now = Clock::now();
  return generate(commonName, now - kValidBefore, now + kValidFor);
}

Result<Certificate> Certificate::generate(std::string_view commonName, Clock::time_point from,
                                          Clock::time_point until) {
  auto key = ownKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return sslFail("generate key");
  auto cert = ownCert(X509_new());
  if (!cert) return sslFail("new certificate");
  std::unique_ptr<BIGNUM, BnFree> serial(BN_new());
  // BN_RAND_TOP_ANY leaves the top bit free, so values run from 0 to 2^127 - 1 and fit 16 bytes
  // with the sign bit clear.
  if (!serial || !BN_rand(serial.get(), kSerialBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    return sslFail("serial number");
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The length of -1 below makes OpenSSL look for a closing NUL, which a string_view does not
  // promise, hence the copy.
  std::string cn(commonName);
  // Version 2 stands for X.509 v3, as the field counts from zero. The issuer is taken from the
  // subject, so the name entry must be added first.
  if (!X509_set_version(cert.get(), 2) ||
      !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                  -1, 0) ||
      !X509_set_issuer_name(cert.get(), name) || !setTime(X509_getm_notBefore(cert.get()), from) ||
      !setTime(X509_getm_notAfter(cert.get()), until) || !X509_set_pubkey(cert.get(), key.get())) {
    return sslFail("certificate fields");
  }
  // Signing comes last because the signature covers the fields set above.
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) return sslFail("sign certificate");
  return Certificate(std::move(key), std::move(cert));
}

Result<Certificate> Certificate::fromPEM(std::string_view pem) {
  ERR_clear_error();
  // A PEM read skips blocks of other types and moves its BIO past them, so the key and the
  // certificate are read through separate BIOs.
  BioPtr keyBio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  BioPtr certBio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!keyBio || !certBio) return sslFail("read PEM");
  auto key = ownKey(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!key) return sslFail("no private key in PEM");
  auto cert = ownCert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!cert) return sslFail("no certificate in PEM");
  if (X509_check_private_key(cert.get(), key.get()) != 1) return sslFail("the key does not belong to the certificate");
  return Certificate(std::move(key), std::move(cert));
}

std::string Certificate::toPEM() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return "";
  PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_X509(bio.get(), cert_.get());
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied out before bio is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string Certificate::fingerprintSHA256() const {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!X509_digest(cert_.get(), EVP_sha256(), md, &n)) return "";
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < n; i++) {
    if (i) out += ':';
    // High half first: 0xA7 gives "A7". The 32 bytes make 64 digits and 31 colons, 95 characters.
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

Certificate::Clock::time_point Certificate::notAfter() const {
  std::tm tm{};
  if (!ASN1_TIME_to_tm(X509_get0_notAfter(cert_.get()), &tm)) return Clock::time_point{};
  // The broken-down time is UTC: days from the civil date, then the time of day.
  using namespace std::chrono;
  // tm_year counts from 1900 and tm_mon from 0, so 130 and 0 mean January 2030. sys_days keeps the
  // local time zone out of the sum.
  const sys_days day = year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                       static_cast<unsigned>(tm.tm_mday);
  return day + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
}

}  // namespace quor::rtc
