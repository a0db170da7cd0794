#include "tests/fakes/onboard_package.h"

#include <zip.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/crypto.h"
#include "tests/fakes/subprocess.h"

namespace quor::testing {

std::string makeZip(const ZipEntries& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open_from_source failed");
  zip_source_keep(src);
  for (const auto& [name, data] : entries) {
    // The archive copies the bytes when it is closed: keep them until then.
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    if (zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(s);
      throw std::runtime_error("zip_file_add " + name + ": " + zip_strerror(z));
    }
  }
  if (zip_close(z) < 0) throw std::runtime_error("zip_close failed");
  std::string out;
  zip_source_open(src);
  zip_source_seek(src, 0, SEEK_END);
  zip_int64_t size = zip_source_tell(src);
  zip_source_seek(src, 0, SEEK_SET);
  out.resize(static_cast<size_t>(size));
  zip_source_read(src, out.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(src);
  zip_source_free(src);
  zip_error_fini(&err);
  return out;
}

namespace {
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

ZipEntries linuxPackageEntries(const std::filesystem::path& sourceDir) {
  std::string agent = slurp(binDir() / "quor-host");
  return {{"host/quor-host", agent},
          {"host/quor-host-console", agent},
          {"scripts/install-quor.sh", slurp(sourceDir / "host/onboard/linux/install.sh")},
          {"THIRD-PARTY-NOTICES.txt", "notices\n"}};
}

nlohmann::json releaseFor(const std::string& zipBytes, const std::string& version, const std::string& zipPath) {
  return {{"version", version},
          {"sha256", sha256Hex(zipBytes)},
          {"zip", zipPath},
          {"ffmpeg",
           {{"version", "7.1"},
            {"url", "https://downloads.example/ffmpeg-7.1.zip"},
            {"sha256", std::string(64, 'a')},
            {"exe", "ffmpeg-7.1/bin/ffmpeg.exe"}}}};
}

}  // namespace quor::testing

// ---- The test release key ----

#include <openssl/evp.h>

namespace quor::testing {
namespace {

// The seed of the release key the test build trusts (its public half is the build's
// QUOR_RELEASE_KEYS in test builds).
constexpr unsigned char kTestReleaseSeed[32] = {0x51, 0x75, 0x6f, 0x72, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x72,
                                                0x65, 0x6c, 0x65, 0x61, 0x73, 0x65, 0x20, 0x6b, 0x65, 0x79, 0x20,
                                                0x6f, 0x6e, 0x6c, 0x79, 0x20, 0x21, 0x21, 0x21, 0x21, 0x21};

std::string lowerText(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string field(const nlohmann::json& j, const char* k) {
  return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : "";
}

std::string sign(const std::string& message) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kTestReleaseSeed, sizeof kTestReleaseSeed);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t len = sizeof sig;
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  unsigned char out[128];
  int n = EVP_EncodeBlock(out, sig, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

}  // namespace

std::string testReleasePublicKey() {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kTestReleaseSeed, sizeof kTestReleaseSeed);
  unsigned char pub[32];
  size_t len = sizeof pub;
  EVP_PKEY_get_raw_public_key(key, pub, &len);
  EVP_PKEY_free(key);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, pub, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

void signRelease(nlohmann::json& d) {
  nlohmann::json f = d.contains("ffmpeg") && d["ffmpeg"].is_object() ? d["ffmpeg"] : nlohmann::json::object();
  std::string v1 = "quor-remote-release-v1\n" + field(d, "version") + "\n" + lowerText(field(d, "sha256")) + "\n" +
                   field(f, "version") + "\n" + field(f, "url") + "\n" + lowerText(field(f, "sha256")) + "\n" + field(f, "exe");
  d["sig"] = sign(v1);
  nlohmann::json list = d.contains("ffmpegs") && d["ffmpegs"].is_array() ? d["ffmpegs"] : nlohmann::json::array();
  std::string v2 = "quor-remote-release-v2\n" + field(d, "version") + "\n" + lowerText(field(d, "sha256")) + "\n" +
                   std::to_string(list.size());
  for (const auto& e : list) {
    v2 += "\n" + field(e, "version") + "\n" + field(e, "url") + "\n" + lowerText(field(e, "sha256")) + "\n" + field(e, "exe");
  }
  d["sig2"] = sign(v2);
}

}  // namespace quor::testing
