// The build values of the agent programs the update tests make: the real agent's code,
// linked with a version of its own and the test release key in place of the build's.
#include <string_view>

#include "host/config/version.h"
#include "host/update/release.h"

namespace quor {
extern const std::string_view agentVersion = QUOR_TEST_AGENT_VERSION;
}  // namespace quor

namespace quor::update {
extern const std::string_view releaseKeySetting = QUOR_TEST_RELEASE_KEYS;
}  // namespace quor::update
