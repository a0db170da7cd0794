/*
 * Gives the caller the certificate stored beside the configuration, or makes and stores a new one
 * when it is absent, unusable or close to its end. A file that is being replaced is first renamed,
 * and a failed rename ends the load with its error instead of writing over it.
 */
#include "host/config/identity.h"

#include <ctime>

#include "common/gofmt.h"
#include "common/log.h"
#include "platform/fs.h"

namespace quor {
namespace {

constexpr mode_t kIdentityMode = 0600;


// The date is in UTC; ten characters and the NUL fit the buffer.
std::string dateOf(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::filesystem::path withSuffix(const std::filesystem::path& p, std::string_view suffix) {
  std::filesystem::path out = p;
  out += suffix;
  return out;
}

}  // namespace

Result<rtc::Certificate> newIdentity() { return rtc::Certificate::generate("quor-remote"); }

std::string identityFingerprint(const rtc::Certificate& c) {
  std::string fp = c.fingerprintSHA256();
  if (fp.empty()) return "(no sha-256 fingerprint)";
  return gofmt("sha-256 %s", fp);
}

Result<rtc::Certificate> loadIdentity(const std::filesystem::path& configPath,
                                      std::chrono::system_clock::time_point now) {
  std::filesystem::path path = configPath.parent_path() / kIdentityFile;
  auto pem = readFile(path);
  // Only a missing file skips this block; another read error is handled like a PEM that does not
  // parse.
  if (pem || !pem.error().notExist()) {
    auto cert = pem ? rtc::Certificate::fromPEM(*pem) : Result<rtc::Certificate>(fail(pem.error()));
    if (cert) {
      // Exactly 30 days left is still enough; a date already past gives a negative difference and
      // is renewed.
      if (cert->notAfter() - now >= kIdentityRenewBefore) return cert;
      logPrintf("identity: the certificate ends %s; making a new identity", dateOf(cert->notAfter()));
      if (auto r = renameFile(path, withSuffix(path, ".old")); !r) return fail(r.error());
    } else {
      logPrintf("identity: %s is unreadable (%v); keeping it as .bad and making a new identity", path,
                cert.error());
      if (auto r = renameFile(path, withSuffix(path, ".bad")); !r) return fail(r.error());
    }
  }
  auto made = newIdentity();
  if (!made) return made;
  // An identity that could not be stored is not returned, since the next start could not present
  // it again.
  if (auto w = writeFileReplace(path, made->toPEM(), kIdentityMode); !w) return fail(w.error());
  logPrintf("identity: made this machine's DTLS identity, %s", identityFingerprint(*made));
  return made;
}

}  // namespace quor
