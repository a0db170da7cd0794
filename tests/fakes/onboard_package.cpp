/*
 * Produces a release in memory for the setup tests. The package entries are read from the build
 * and source trees, makeZip packs them, releaseFor describes the resulting bytes by hash, and
 * signRelease signs that description. Signing comes last, because it works from the description as
 * it stands.
 */
#include "tests/fakes/onboard_package.h"

#include <zip.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/crypto.h"
#include "tests/fakes/subprocess.h"
#include "tests/fakes/xvfb.h"

#include <unistd.h>

namespace quor::testing {

std::string makeZip(const ZipEntries& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open_from_source failed");
  // The archive takes over src and releases it on closing. This extra reference keeps the buffer
  // readable afterwards, until the zip_source_free below.
  zip_source_keep(src);
  for (const auto& [name, data] : entries) {
    // The archive copies the bytes when it is closed: keep them until then.
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    // A successful add hands s to the archive; after a failure it still belongs to the caller and
    // must be freed here.
    if (zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(s);
      throw std::runtime_error("zip_file_add " + name + ": " + zip_strerror(z));
    }
  }
  // Closing is what writes the archive into src, so the bytes can be read back only after this.
  if (zip_close(z) < 0) throw std::runtime_error("zip_close failed");
  std::string out;
  zip_source_open(src);
  zip_source_seek(src, 0, SEEK_END);
  // The position at the end is the size; the source is then rewound for reading.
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

// The agent as a package carries it: without its debugging information (a tenth of the
// size, so the tests zip and check it quickly).
std::string strippedAgent() {
  auto objcopy = findProgram("objcopy");
  // The process id keeps test programs running side by side from overwriting each other's copy.
  std::filesystem::path out = std::filesystem::temp_directory_path() / ("quor-host-stripped-" + std::to_string(::getpid()));
  // Without objcopy, or when it fails, the unstripped program is packed instead: larger and
  // slower, but the tests can still run.
  if (!objcopy || runProgram({*objcopy, "--strip-debug", (binDir() / "quor-host").string(), out.string()}, {}, std::chrono::minutes(2)).status != 0) {
    return slurp(binDir() / "quor-host");
  }
  std::string bytes = slurp(out);
  std::filesystem::remove(out);
  return bytes;
}

ZipEntries linuxPackageEntries(const std::filesystem::path& sourceDir) {
  // Read once, since both program names carry the same bytes.
  std::string agent = strippedAgent();
  return {{"host/quor-host", agent},
          {"host/quor-host-console", agent},
          {"scripts/install-quor.sh", slurp(sourceDir / "host/onboard/linux/install.sh")},
          {"THIRD-PARTY-NOTICES.txt", "notices\n"}};
}

nlohmann::json releaseFor(const std::string& zipBytes, const std::string& version, const std::string& zipPath) {
  // The hash covers exactly zipBytes, so the test must serve those same bytes at zipPath.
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

// ---- Signing with the test release key ----

#include "tests/fakes/release_sign.h"

namespace quor::testing {

void signRelease(nlohmann::json& d) {
  // The JSON is decoded with the update code's own parser and the signature is made from the
  // decoded result; a description it rejects throws.
  auto info = update::decodeUpdateInfo(d.dump());
  if (!info) throw std::runtime_error("signRelease: " + info.error().text());
  signReleaseForTest(*info);
  d["sig"] = info->Sig;
  // The extra signatures are written only when present, so a description without them gains no
  // empty keys.
  if (!info->Sig2.empty()) d["sig2"] = info->Sig2;
  if (!info->Sig3.empty()) d["sig3"] = info->Sig3;
}

}  // namespace quor::testing
