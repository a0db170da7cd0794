// The release checks setup applies to a release description before it trusts its
// checksums: the release signature and the signed list, as the updater checks them.
#pragma once

#include "host/onboard/onboard.h"

namespace quor::onboard {

ReleaseCheck systemReleaseCheck();

}  // namespace quor::onboard
