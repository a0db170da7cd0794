#include "host/onboard/release_check.h"

namespace quor::onboard {

// Until the updater's release signatures are part of this build, no release is trusted.
ReleaseCheck systemReleaseCheck() {
  return [](const nlohmann::json&) -> Result<void> { return fail("the release is not signed by the owner's release key"); };
}

}  // namespace quor::onboard
