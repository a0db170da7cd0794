// The release checks setup applies to a release description before it trusts its
// checksums: the release signature and the signed list, as the updater checks them; and
// the fetch of the video component such a release names.
#pragma once

#include <vector>

#include "common/crypto.h"
#include "host/onboard/onboard.h"

namespace quor::onboard {

ReleaseCheck systemReleaseCheck();
// The same checks under the keys given (the tests' release key).
ReleaseCheck releaseCheckWith(std::vector<PublicKey> keys);
// The video component of a checked release, fetched as the updater fetches it: the whole
// archive against its signed checksum, its program taken out into the folder.
Result<void> fetchReleaseFFmpeg(const nlohmann::json& entry, const std::filesystem::path& into);

}  // namespace quor::onboard
