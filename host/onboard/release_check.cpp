#include "host/onboard/release_check.h"

#include "host/update/component.h"
#include "host/update/release.h"

namespace quor::onboard {

// The updater's checks under this build's release keys: the release signature, then the
// signed list of ffmpeg builds.
ReleaseCheck systemReleaseCheck() { return releaseCheckWith(update::releaseKeys()); }

ReleaseCheck releaseCheckWith(std::vector<PublicKey> keys) {
  return [keys = std::move(keys)](const nlohmann::json& description) -> Result<void> {
    auto info = update::decodeUpdateInfo(description.dump());
    if (!info) return fail(info.error());
    if (auto bad = update::verifyRelease(*info, keys)) return fail(*bad);
    if (auto bad = update::verifyReleaseList(*info, keys)) return fail(*bad);
    return {};
  };
}

Result<void> fetchReleaseFFmpeg(const nlohmann::json& entry, const std::filesystem::path& into) {
  auto release = update::decodeFFmpegRelease(entry);
  if (!release) return fail(release.error());
  auto exe = update::fetchFFmpeg(*release, into);
  if (!exe) return fail(exe.error());
  return {};
}

}  // namespace quor::onboard
