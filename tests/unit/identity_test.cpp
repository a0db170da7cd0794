/*
 * Checks how loadIdentity keeps a machine's DTLS certificate and key: made on first use in the
 * folder of the given config path, reused afterwards, renewed near its end and replaced when
 * unreadable. Tests plant a PEM file in a temporary folder, call loadIdentity, then look at the
 * returned certificate, the files left behind and the captured log. Fingerprints decide whether
 * two certificates are the same one.
 */
#include "host/config/identity.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/x509.h>

#include "common/log.h"
#include "tests/fakes/temp_dir.h"

namespace quor {
namespace {

using Clock = std::chrono::system_clock;
using std::chrono::hours;
using testing::TempDir;

// Each test gets a new fixture, hence an empty folder and a fresh log. The config file itself is
// never written; its path just tells loadIdentity which folder to use.
class IdentityTest : public ::testing::Test {
 protected:
  std::filesystem::path config() { return dir / "quor-host.json"; }
  std::filesystem::path pem() { return dir / "dtls-identity.pem"; }
  void writeCertEnding(Clock::time_point until) {
    auto c = rtc::Certificate::generate("quor-remote", Clock::now() - hours(24), until);
    // A failed ASSERT leaves this helper only; the calling test carries on.
    ASSERT_TRUE(c) << c.error().text();
    dir.write("dtls-identity.pem", c->toPEM());
  }
  TempDir dir;
  LogCapture log;
};

TEST_F(IdentityTest, MadeOnceThenKept) {
  auto first = loadIdentity(config());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(log.contains("identity: made this machine's DTLS identity, sha-256 "));
  struct stat st{};
  ASSERT_EQ(::stat(pem().c_str(), &st), 0);
  // The mask drops the file type bits. The file holds the private key, so its owner alone may read
  // or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto second = loadIdentity(config());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->fingerprintSHA256(), first->fingerprintSHA256());
  EXPECT_EQ(identityFingerprint(*second), "sha-256 " + first->fingerprintSHA256());
}

TEST_F(IdentityTest, CertificateProperties) {
  auto c = newIdentity();
  ASSERT_TRUE(c);
  X509* x = c->x509();
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "quor-remote");
  EXPECT_EQ(EVP_PKEY_get_base_id(c->key()), EVP_PKEY_EC);
  EXPECT_EQ(EVP_PKEY_get_bits(c->key()), 256);
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get_serialNumber(x), nullptr);
  EXPECT_LE(BN_num_bits(serial), 127);
  BN_free(serial);
  // Some time passes between making the certificate and this reading, so the ten years are checked
  // as a range of one day.
  auto left = c->notAfter() - Clock::now();
  EXPECT_GT(left, hours(24 * 3649));
  EXPECT_LE(left, hours(24 * 3650));
  // The fingerprint is SDP's form: 32 upper-case hex pairs.
  std::string fp = c->fingerprintSHA256();
  // 32 pairs of two digits with 31 colons between them make 95 characters.
  EXPECT_EQ(fp.size(), 32u * 3 - 1);
  EXPECT_EQ(fp.find_first_not_of("0123456789ABCDEF:"), std::string::npos);
  auto again = rtc::Certificate::fromPEM(c->toPEM());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->fingerprintSHA256(), fp);
}

TEST_F(IdentityTest, RenewedWhenLessThanThirtyDaysRemain) {
  struct Case {
    int daysLeft;
    bool renewed;
  } cases[] = {{31, false}, {29, true}, {-1, true}};
  for (const auto& c : cases) {
    // A copy left by an earlier round would make the check for .old below pass or fail wrongly.
    std::filesystem::remove(dir / "dtls-identity.pem.old");
    auto now = Clock::now();
    writeCertEnding(now + hours(24 * c.daysLeft));
    auto before = rtc::Certificate::fromPEM(dir.read("dtls-identity.pem"));
    ASSERT_TRUE(before);
    // The same now sets the certificate's end and judges it, so 31 and 29 days are exact however
    // long the round takes.
    auto got = loadIdentity(config(), now);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->fingerprintSHA256() != before->fingerprintSHA256(), c.renewed) << c.daysLeft;
    EXPECT_EQ(std::filesystem::exists(dir / "dtls-identity.pem.old"), c.renewed) << c.daysLeft;
  }
  EXPECT_TRUE(log.contains("identity: the certificate ends "));
}

TEST_F(IdentityTest, UnreadableFileIsKeptAsBadAndReplaced) {
  dir.write("dtls-identity.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n");
  auto got = loadIdentity(config());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(dir.read("dtls-identity.pem.bad"), "-----BEGIN CERTIFICATE-----\nnot base64\n");
  EXPECT_TRUE(log.contains("identity: " + pem().string() + " is unreadable ("));
  EXPECT_TRUE(log.contains("); keeping it as .bad and making a new identity"));
  EXPECT_TRUE(rtc::Certificate::fromPEM(dir.read("dtls-identity.pem")));
}

TEST_F(IdentityTest, KeyOfAnotherCertificateIsUnreadable) {
  auto a = newIdentity();
  auto b = newIdentity();
  ASSERT_TRUE(a && b);
  std::string pa = a->toPEM(), pb = b->toPEM();
  // The key comes first in the PEM text, so this joins the key of a to the certificate of b. Both
  // halves are well formed, and only their mismatch can make the parse fail.
  std::string mixed = pa.substr(0, pa.find("-----BEGIN CERTIFICATE")) + pb.substr(pb.find("-----BEGIN CERTIFICATE"));
  EXPECT_FALSE(rtc::Certificate::fromPEM(mixed));
}

TEST_F(IdentityTest, FolderThatCannotBeWrittenIsAnError) {
  // The folder is not created on demand, so the system's own error text must come through.
  auto got = loadIdentity(dir / "missing-folder" / "quor-host.json");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find("no such file or directory"), std::string::npos) << got.error().text();
}

}  // namespace
}  // namespace quor
