// Release descriptions: what the owner publishes about the agent package and the ffmpeg
// builds, the messages the owner signs over them, and their verification under the
// release keys built into this program.
//
// Threads: everything here is safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.h"
#include "common/error.h"
#include "common/json.h"

namespace quor::update {

// A description is read up to this many bytes; a longer one is refused.
inline constexpr size_t kMaxDescriptionBytes = 8192;

// One ffmpeg build.
struct ffmpegRelease {
  std::string Version;
  std::string URL;
  std::string SHA256;     // of the archive
  std::string Exe;        // path of ffmpeg.exe inside the archive
  std::string ExeSHA256;  // of ffmpeg.exe itself; empty when not given (or not trusted)
  int64_t ExeSize = 0;    // 0 when not given (or not trusted)
};

// The release description.
struct updateInfo {
  std::string Version;
  std::string Build;
  std::string Zip;
  std::string SHA256;
  std::optional<ffmpegRelease> FFmpeg;  // the older single-entry form
  std::string Sig;
  std::vector<ffmpegRelease> FFmpegs;   // best first
  std::string Sig2;
  std::string Sig3;
};

// Decodes a description. Member names match without regard to case, unknown members are
// ignored, a member of the wrong type is an error; more than kMaxDescriptionBytes is refused.
Result<updateInfo> decodeUpdateInfo(std::string_view bytes);
// The JSON object of a description as the owner's release tool publishes it ("exeSha256"
// and "exeSize" omitted when empty, "ffmpeg" when absent, "sig2"/"sig3" when empty).
Json encodeUpdateInfo(const updateInfo& u);
Json encodeFFmpegRelease(const ffmpegRelease& f);
// One entry of "ffmpeg" or "ffmpegs", decoded as the description's own entries are.
Result<ffmpegRelease> decodeFFmpegRelease(const Json& entry);

// The three signed message forms.
std::string releaseMessage(const updateInfo& u);
std::string releaseMessageV2(const updateInfo& u);
std::string releaseMessageV3(const updateInfo& u);

// The release keys of this build: the build setting QUOR_RELEASE_KEYS (empty by default,
// so a build trusts no release until its owner's key is set), held in an object of its own
// (release_keys.cpp) so that a test build of the agent can link the test key in its place.
extern const std::string_view releaseKeySetting;
const std::vector<PublicKey>& releaseKeys();

// Verifies a Base64 signature over the message under the keys; no value when it passes.
std::optional<Error> verifySig(std::string_view sig, std::string_view message,
                               const std::vector<PublicKey>& keys = releaseKeys());
// "sig" over the first form.
std::optional<Error> verifyRelease(const updateInfo& u, const std::vector<PublicKey>& keys = releaseKeys());
// "sig2" over the second form; passes when "ffmpegs" is empty.
std::optional<Error> verifyReleaseList(const updateInfo& u, const std::vector<PublicKey>& keys = releaseKeys());
// "sig3" over the third form.
std::optional<Error> verifyReleaseExes(const updateInfo& u, const std::vector<PublicKey>& keys = releaseKeys());
// Drops the ffmpeg.exe checksums and sizes that "sig3" does not cover: always those of the
// single "ffmpeg" entry, and those of "ffmpegs" unless verifyReleaseExes passes.
void trustReleaseExes(updateInfo& u, const std::vector<PublicKey>& keys = releaseKeys());

}  // namespace quor::update
