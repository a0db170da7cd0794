// The build values of the agent programs the update tests make: the real agent's code,
// linked with a version of its own and the test release key in place of the build's.
// One of them is built to point at a signaling server that is not there, one to fail its
// configuration load at every start.
#include <cstdlib>
#include <string_view>

#include "host/config/version.h"
#include "host/update/release.h"

namespace quor {
QUOR_DEFINE_AGENT_VERSION(QUOR_TEST_AGENT_VERSION);
}  // namespace quor

namespace quor::update {
extern const std::string_view releaseKeySetting = QUOR_TEST_RELEASE_KEYS;
}  // namespace quor::update

#ifdef QUOR_TEST_DEAD_SIGNAL
namespace {
// Before main runs, this build sets the signaling address override that the configuration
// loader honours over the file: whatever the configuration says, it dials a closed port.
[[maybe_unused]] const bool pointedAtADeadServer = ::setenv("QUOR_SIGNAL", QUOR_TEST_DEAD_SIGNAL, 1) == 0;
}  // namespace
#endif

#ifdef QUOR_TEST_BROKEN_CONFIG
namespace {
// The token override that the configuration loader honours over the file is not a token:
// every start of this build ends with "config: ..." and exit status 1.
[[maybe_unused]] const bool brokenToken = ::setenv("QUOR_TOKEN", "not-a-token", 1) == 0;
}  // namespace
#endif
